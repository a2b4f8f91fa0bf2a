// The handshake group: the first message on a raw connection, its descriptor, nothing after it,
// and the library's connect.
#include "kit.h"

namespace zvtctl {
namespace kit {

void Kit::handshake(UniqueFd raw) {
    Handshake h = receive_handshake(raw.get(), timeout_);
    Check first("handshake", "first-message",
                "first on the connection: one data byte carrying one descriptor, within " +
                    seconds(timeout_));
    if (h.got_descriptor()) first.timings = {{"handshake_ms", h.ms}};
    const bool one = h.got_descriptor() && h.before.empty() && h.descriptors == 1 && !h.truncated &&
                     !h.other_control;
    const bool waiting = h.end == ReadEnd::kTimedOut && h.before.empty();
    judge(first, one ? ""
                     : describe_handshake(h, timeout_) +
                           (waiting ? " (is the daemon serving another client?)" : ""));
    Check channel("handshake", "event-channel",
                  "the descriptor is a connected Unix-domain stream socket");
    Check after("handshake", "nothing-after",
                "nothing more on the command channel until a command is sent (watched " +
                    seconds(settle_ms_ / 1000) + ")");
    channel.timings = after.timings = first.timings;
    if (!h.fd) {
        skip(channel, "no descriptor came");
        skip(after, "no descriptor came");
    } else {
        judge(channel, not_a_connected_stream(h.fd.get()));
        bool closed = false;
        const Bytes extra = stray_bytes(raw.get(), settle_ms_, &closed);
        judge(after, !extra.empty()
                         ? std::to_string(extra.size()) + " byte" + (extra.size() == 1 ? "" : "s") +
                               " after the descriptor message (" + to_hex(extra) + ")"
                     : closed ? "the daemon closed the command channel"
                              : "");
    }
    h.fd.reset();
    raw.reset();
    Check library("handshake", "library-connect",
                  "zvte_connect() returns a connection within " + seconds(timeout_));
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    library.timings = {{"connect_ms", ms}};
    connect_failed_ = connection_ == nullptr;
    judge(library, connect_failed_ ? connect_failure_ : "");
}

}  // namespace kit
}  // namespace zvtctl
