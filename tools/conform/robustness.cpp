// The robustness group: a client that leaves mid-frame or with events pending, and a second
// client while the first is connected.
#include <string.h>
#include <unistd.h>

#include "kit.h"

namespace zvtctl {
namespace kit {

void Kit::robustness() {
    Check mid("robustness", "mid-frame-disconnect",
              "after a client leaves in the middle of a command frame, a new client is served "
              "(get-sensor-info gets a response)");
    Check pending("robustness", "pending-event-disconnect",
                  "after a client leaves with events pending (dimensions, an injection "
                  "request), a new client is served (get-sensor-info gets a response)");
    Check second("robustness", "second-client",
                 "a second client gets no event channel while the first is connected, and is "
                 "served once the first leaves");
    if (connect_failed_) {
        for (Check *c : {&mid, &pending, &second}) skip(*c, no_connection());
        return;
    }
    mid_frame_disconnect(mid);
    if (connection("robustness") == nullptr) {
        skip(pending, no_connection());
        return skip(second, no_connection());
    }
    pending_event_disconnect(pending);
    if (connection("robustness") == nullptr) return skip(second, no_connection());
    second_client(second);
}

void Kit::served(Check &c, Clock::time_point since) {
    std::string why;
    double connect_ms = 0;
    connection_ = connect_library(&why, &connect_ms);
    if (connection_ == nullptr) return fail(c, "a new client: " + why);
    const Sent sent = send(ZVTE_CMD_GET_SENSOR_INFO);
    c.timings = {{"served_ms", elapsed_ms(since)}, {"response_ms", sent.ms}};
    judge(c, sent.answered() ? "" : "a new client's get-sensor-info: " + outcome(sent, timeout_));
    drop();
}

void Kit::mid_frame_disconnect(Check &c) {
    drop();
    int error = 0;
    UniqueFd fd = raw_connect(recording_, options_.socket_path, timeout_, &error);
    const Handshake h = fd ? receive_handshake(fd.get(), timeout_) : Handshake();
    if (!h.got_descriptor()) {
        return fail(c, !fd ? std::string("cannot connect: ") + strerror(error)
                           : "no event channel: " + describe_handshake(h, timeout_));
    }
    Bytes part;
    append_number(&part, ZVTE_CMD_VERIFY_USER, 4);
    append_number(&part, 32, 4);
    part.insert(part.end(), {'c', 'o', 'n', 'f'});
    send_all(fd.get(), part);
    fd.reset();
    served(c, Clock::now());
}

// Events left unread and an injection request unanswered.
void Kit::pending_event_disconnect(Check &c) {
    const bool sent = !send(ZVTE_CMD_GET_SENSOR_DIMENSIONS).timed_out &&
                      !send(ZVTE_CMD_START_IMAGEINJECTION).timed_out;
    if (sent) usleep(static_cast<useconds_t>(settle_ms_ * 1000));
    drop();
    served(c, Clock::now());
}

void Kit::second_client(Check &c) {
    int error = 0;
    const UniqueFd fd = raw_connect(recording_, options_.socket_path, timeout_, &error);
    Handshake h = fd ? receive_handshake(fd.get(), std::min(0.5, timeout_)) : Handshake();
    const Sent first = fd && !h.got_descriptor() ? send(ZVTE_CMD_GET_SENSOR_INFO) : Sent();
    drop();
    if (!fd) return fail(c, std::string("the second client cannot connect: ") + strerror(error));
    if (h.got_descriptor())
        return fail(c, "the second client got its event channel while the first was connected");
    if (!first.answered()) {
        return fail(c, "the first client, while the second waited: get-sensor-info: " +
                           outcome(first, timeout_));
    }
    const Clock::time_point left_at = Clock::now();
    h = receive_handshake(fd.get(), timeout_);
    if (!h.got_descriptor()) {
        return add(
            c, Result::kFail,
            "after the first client left, the second got " + describe_handshake(h, timeout_));
    }
    // The second client was connected before the first left, so it speaks on its raw socket.
    const double handshake_ms = elapsed_ms(left_at);
    const RawExchange x =
        exchange(fd.get(), *find_command(ZVTE_CMD_GET_SENSOR_INFO), {}, timeout_, 0);
    c.timings = {{"served_ms", handshake_ms}, {"response_ms", x.ms}};
    judge(c, x.end == ReadEnd::kComplete
                 ? ""
                 : "the second client's get-sensor-info: " + describe_exchange(x, timeout_));
}

}  // namespace kit
}  // namespace zvtctl
