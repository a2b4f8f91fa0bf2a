// The handshake group: what comes first on a connection, and the library's connect.
#include "kit.h"

#include <unistd.h>

namespace zvtctl {

// Takes over raw and closes it. The first three checks judge one raw connection, and the fourth
// opens the library connection that later groups go on using.
void Kit::handshake(int raw) {
    const Handshake h = receive_handshake(raw, timeout_);
    Check first = check("handshake", "first-message");
    first.expected = "first on the connection: one data byte carrying one descriptor, within " +
                     seconds_text(timeout_);
    first.timings = {{"handshake_ms", h.ms}};
    // A descriptor alone is not enough: a data byte ahead of it, a second descriptor or other
    // ancillary data fails the check although the channel itself could be used.
    if (h.got_descriptor && h.bytes_before == 0 && h.descriptor_count == 1 && !h.truncated &&
        !h.other_control) {
        pass(first);
    } else {
        // receive_handshake() sets the time only when a descriptor came, so without one there is
        // nothing to report.
        if (!h.got_descriptor) first.timings.clear();
        std::string what = describe_handshake(h, timeout_);
        if (h.end == ReadEnd::kTimedOut && h.bytes_before == 0) {
            what += " (is the daemon serving another client?)";
        }
        fail(first, what);
    }

    Check channel = check("handshake", "event-channel");
    channel.expected = "the descriptor is a connected Unix-domain stream socket";
    Check after = check("handshake", "nothing-after");
    after.expected = "nothing more on the command channel until a command is sent (watched " +
                     seconds_text(settle_ms_ / 1000) + ")";
    if (h.fd >= 0) {
        channel.timings = first.timings;
        after.timings = first.timings;
    }
    // Both checks depend on the descriptor, so they are skipped and the one failure is not counted
    // three times.
    if (h.fd < 0) {
        skip(channel, "no descriptor came");
        skip(after, "no descriptor came");
    } else {
        const std::string what = not_a_connected_stream(h.fd);
        if (what.empty()) {
            pass(channel);
        } else {
            fail(channel, what);
        }
        bool closed = false;
        const Bytes extra = stray_bytes(raw, settle_ms_, &closed);
        // Bytes are reported ahead of a close, so a daemon that sends something and then closes
        // fails for the bytes.
        if (!extra.empty()) {
            fail(after, std::to_string(extra.size()) + " byte" + (extra.size() == 1 ? "" : "s") +
                            " after the descriptor message (" + zvt_tools::to_hex(extra) + ")");
        } else if (closed) {
            fail(after, "the daemon closed the command channel");
        } else {
            pass(after);
        }
        close(h.fd);
    }
    // The raw connection has to go before the library connects, because the daemon serves one
    // client at a time.
    close(raw);

    Check library = check("handshake", "library-connect");
    library.expected = "zvte_connect() returns a connection within " + seconds_text(timeout_);
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    library.timings = {{"connect_ms", ms}};
    if (connection_ != nullptr) {
        pass(library);
    } else {
        // From here on connection() returns null without another attempt, and later checks give
        // this reason.
        connect_failed_ = true;
        fail(library, connect_failure_);
    }
}

}  // namespace zvtctl
