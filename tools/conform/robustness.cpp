// The robustness group: a client that leaves mid-frame or with events pending, and a second client
// while one is connected.
#include "kit.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace zvtctl {

void Kit::robustness() {
    Check mid = check("robustness", "mid-frame-disconnect");
    mid.expected = "after a client leaves in the middle of a command frame, a new client is "
                   "served (get-sensor-info gets a response)";
    Check pending = check("robustness", "pending-event-disconnect");
    pending.expected = "after a client leaves with events pending (dimensions, an injection "
                       "request), a new client is served (get-sensor-info gets a response)";
    Check second = check("robustness", "second-client");
    second.expected = "a second client gets no event channel while the first is connected, "
                      "and is served once the first leaves";
    if (connect_failed_) {
        for (Check *c : {&mid, &pending, &second}) skip(*c, no_connection());
        return;
    }
    mid_frame_disconnect(mid);
    if (connection("robustness") == nullptr) {
        skip(pending, no_connection());
        skip(second, no_connection());
        return;
    }
    pending_event_disconnect(pending);
    if (connection("robustness") == nullptr) {
        skip(second, no_connection());
        return;
    }
    second_client(second);
}

void Kit::served(Check &c, Clock::time_point since) {
    std::string why;
    double connect_ms = 0;
    connection_ = connect_library(&why, &connect_ms);
    if (connection_ == nullptr) {
        fail(c, "a new client: " + why);
        return;
    }
    Reply reply;
    bool timed_out = false;
    double ms = 0;
    const int status = static_cast<int>(
        send(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO), &timed_out, &reply, &ms));
    c.timings = {{"served_ms", elapsed_ms(since)}, {"response_ms", ms}};
    if (!answered(status, timed_out)) {
        fail(c, "a new client's get-sensor-info: " + outcome(status, timed_out));
    } else {
        pass(c);
    }
    drop();
}

// A verify-user frame cut after its first few bytes.
void Kit::mid_frame_disconnect(Check &c) {
    drop();
    int error = 0;
    const int fd = raw_connect(options_.socket_path, timeout_, &error);
    Handshake h;
    if (fd >= 0) h = receive_handshake(fd, timeout_);
    if (fd < 0 || !h.got_descriptor) {
        fail(c, fd < 0 ? std::string("cannot connect: ") + strerror(error)
                       : "no event channel: " + describe_handshake(h, timeout_));
        if (fd >= 0) close(fd);
        return;
    }
    Bytes part;
    put_word(&part, ZVTE_CMD_VERIFY_USER);
    put_word(&part, 32);
    part.insert(part.end(), {'c', 'o', 'n', 'f'});
    send_all(fd, part, &error);
    close(h.fd);
    close(fd);
    served(c, Clock::now());
}

// Events left unread and an injection request left unanswered, on the current connection.
void Kit::pending_event_disconnect(Check &c) {
    bool timed_out = false;
    double ms = 0;
    send(ZVTE_CMD_GET_SENSOR_DIMENSIONS, &timed_out, &ms);
    if (!timed_out) send(ZVTE_CMD_START_IMAGEINJECTION, &timed_out, &ms);
    if (!timed_out) {
        // Let the daemon send what it has before the client goes.
        usleep(static_cast<useconds_t>(settle_ms_ * 1000));
    }
    drop();
    served(c, Clock::now());
}

// A second client while the current connection is the first.
void Kit::second_client(Check &c) {
    const CommandInfo &info = *zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO);
    int error = 0;
    const int fd = raw_connect(options_.socket_path, timeout_, &error);
    if (fd < 0) {
        fail(c, std::string("the second client cannot connect: ") + strerror(error));
        drop();
        return;
    }
    const double hold = std::min(0.5, timeout_);
    Handshake h = receive_handshake(fd, hold);
    if (h.got_descriptor) {
        close(h.fd);
        close(fd);
        drop();
        fail(c, "the second client got its event channel while the first was connected");
        return;
    }
    Reply reply;
    bool timed_out = false;
    double ms = 0;
    const int first_status = static_cast<int>(send(info, &timed_out, &reply, &ms));
    drop();
    if (!answered(first_status, timed_out)) {
        close(fd);
        fail(c, "the first client, while the second waited: get-sensor-info: " +
                    outcome(first_status, timed_out));
        return;
    }
    const Clock::time_point left_at = Clock::now();
    h = receive_handshake(fd, timeout_);
    if (!h.got_descriptor) {
        close(fd);
        fail(c, "after the first client left, the second got " + describe_handshake(h, timeout_));
        return;
    }
    // The second client was connected before the first left, so it speaks on its raw socket: a
    // library connection is made only once a daemon is ready to pass the event channel.
    const double handshake_ms = elapsed_ms(left_at);
    const Exchange x = exchange(fd, info, {}, timeout_, 0);
    close(h.fd);
    close(fd);
    c.timings = {{"served_ms", handshake_ms}, {"response_ms", x.ms}};
    if (x.end != Exchange::End::kAnswered) {
        fail(c, "the second client's get-sensor-info: " + describe_exchange(x, timeout_));
    } else {
        pass(c);
    }
}

}  // namespace zvtctl
