// The events group's streams (a subscription started and stopped, an injection request answered
// with an image of the sensor's size) and the robustness group (clients that go mid-frame or with
// events pending, a second client while one is connected).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "kit.h"

namespace zvtctl {
namespace {

// Subscription frames that come this long after the stop was answered were on their way.
constexpr double kInFlightSeconds = 0.1;
// Frames taken before the subscription counts as running.
constexpr size_t kFrames = 2;

}  // namespace

// Sends the command that starts a stream; false when it got no OK, with both checks reported.
bool Kit::start_stream(uint32_t word, Check &first, Check &second, const char *unsupported,
                       Clock::time_point *begun, double *ms) {
    if (connection("events") == nullptr) {
        add(first, Result::kSkip, no_connection());
        add(second, Result::kSkip, no_connection());
        return false;
    }
    *begun = Clock::now();
    const Sent sent = send(word);
    *ms = sent.ms;
    if (sent.ok()) return true;
    first.timings = {{"response_ms", sent.ms}};
    if (sent.status() == -EOPNOTSUPP && !sent.timed_out) {
        add(first, Result::kSkip, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        add(second, Result::kSkip, unsupported);
    } else {
        sent_ok(first, zvt_tools::find_command(word)->name, sent);
        add(second, Result::kSkip,
            word == ZVTE_CMD_START_IMAGEINJECTION ? "no injection request came"
                                                  : "the subscription did not start");
    }
    return false;
}

void Kit::subscription() {
    const Command &command = *zvt_tools::find_command(ZVTE_CMD_START_IMAGESUBSCRIPTION);
    Check start =
        check("events", command.name,
              "OK, then " + std::to_string(kFrames) + " frames " +
                  describe_event(*zvt_tools::event_of(command)) + " within " + seconds(timeout_));
    Check stop =
        check("events", "stop-imagesubscription",
              "OK, then no frame later than " + seconds(kInFlightSeconds) + " after the answer");
    Clock::time_point begun;
    double ms = 0;
    if (!start_stream(command.word, start, stop, "the subscription is not supported", &begun, &ms))
        return;
    std::vector<double> arrivals;
    std::string trouble;
    while (arrivals.size() < kFrames && trouble.empty()) {
        const EventRead r = read_event(std::max(timeout_ - elapsed_ms(begun) / 1000, 0.001));
        if (r.complete() && r.frame.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
            arrivals.push_back(elapsed_ms(begun));
        } else if (!r.complete() && r.missing == "the event word" && arrivals.empty()) {
            trouble = "no frame: " + wait_end(r.status, r.timed_out, timeout_);
        } else {
            trouble = (arrivals.empty() ? "no frame: "
                                        : "frame " + std::to_string(arrivals.size() + 1) + ": ") +
                      (r.complete() ? "came " : "") + r.describe(timeout_);
        }
    }
    start.timings = {{"response_ms", ms}};
    if (trouble.empty())
        start.timings.insert(start.timings.begin(), {"first_frame_ms", arrivals.front()});
    add(start, trouble.empty() ? Result::kPass : Result::kFail, trouble);
    if (arrivals.empty()) {
        add(stop, Result::kSkip, "no frame came, so none could stop");
        if (!dirty_) send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
        dirty_ = true;
    } else if (dirty_) {
        add(stop, Result::kSkip, "the frames could not be read");
    } else {
        stop_subscription(stop, arrivals);
    }
}

// The stop, then a watch for frames that come too late: three frame periods, at least half a
// second, at most the timeout.
void Kit::stop_subscription(Check &stop, const std::vector<double> &arrivals) {
    const Sent stopped = send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
    stop.timings = {{"response_ms", stopped.ms}};
    if (!sent_ok(stop, "stop-imagesubscription", stopped)) return;
    const Clock::time_point answered = Clock::now();
    const double watch = std::min(
        std::max(0.5, arrivals.size() >= 2 ? 3 * (arrivals[1] - arrivals[0]) / 1000 : 0), timeout_);
    int late = 0;
    double first_late_ms = 0;
    for (double left = watch; left > 0 && !interrupted();
         left = watch - elapsed_ms(answered) / 1000) {
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const double at = elapsed_ms(answered);
        const EventRead r = read_event(timeout_);
        if (!r.complete())
            return add(stop, Result::kFail, "after the stop: " + r.describe(timeout_));
        if (r.frame.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT && at > kInFlightSeconds * 1000 &&
            late++ == 0) {
            first_late_ms = at;
        }
    }
    if (late > 0) {
        char text[96];
        snprintf(text, sizeof(text),
                 "%d frame%s after the stop, the first %.0f ms after the answer", late,
                 late == 1 ? "" : "s", first_late_ms);
        return add(stop, Result::kFail, text);
    }
    stop.expected += " (watched " + seconds(watch) + ")";
    add(stop, Result::kPass);
}

void Kit::injection() {
    Check request =
        check("events", "start-imageinjection",
              "OK, then ZVTE_CB_INJECTIMAGE (12) with no payload within " + seconds(timeout_));
    Check answer = check(
        "events", "inject-answer",
        "an answer of the sensor's size (width x height bytes) is read by the daemon within " +
            seconds(timeout_) + ", and get-sensor-info then gets a response");
    Clock::time_point begun;
    double ms = 0;
    if (!start_stream(ZVTE_CMD_START_IMAGEINJECTION, request, answer, "injection is not supported",
                      &begun, &ms)) {
        return;
    }
    const EventRead r = read_event(timeout_);
    if (!r.complete() || r.frame.word != ZVTE_CB_INJECTIMAGE) {
        request.timings = {{"response_ms", ms}};
        add(request, Result::kFail, r.describe(timeout_));
        add(answer, Result::kSkip, "no injection request came");
        dirty_ = dirty_ || r.complete();  // the daemon may still wait for an answer
        return;
    }
    request.timings = {{"event_ms", elapsed_ms(begun)}, {"response_ms", ms}};
    add(request, Result::kPass);
    answer_injection(answer);
}

// An image of the sensor's size, which the daemon must read before it serves the next command.
void Kit::answer_injection(Check &answer) {
    bool timed_out = false;
    const uint32_t size = width_ * height_;
    Bytes image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7) & 0xff);
    zvte_socket_t *endpoint = connection_->event_endpoint;
    const int written = bounded(endpoint, timeout_, &timed_out, [&] {
        return zvte_send_inject_image(connection_, image.data(), size);
    });
    dirty_ = true;  // the connection has served: the next check starts afresh
    if (size == 0)
        return add(answer, Result::kSkip,
                   "the sensor's size is unknown (events.get-sensor-dimensions did not pass)");
    answer.expected = "an answer of " + std::to_string(width_) + " x " + std::to_string(height_) +
                      " = " + std::to_string(size) +
                      " bytes (the sensor's size) is read by the daemon within " +
                      seconds(timeout_) + ", and get-sensor-info then gets a response";
    const Clock::time_point sent = Clock::now();
    if (written != 0 || timed_out) {
        return add(answer, Result::kFail,
                   "sending the answer: " + wait_end(written, timed_out, timeout_));
    }
    // The daemon has read the answer once nothing of it is left in the channel.
    bool unread = outgoing_unread(endpoint->socket_fd);
    for (; unread && elapsed_ms(sent) < timeout_ * 1000 && !interrupted();
         unread = outgoing_unread(endpoint->socket_fd)) {
        usleep(2000);
    }
    const double read_ms = elapsed_ms(sent);
    if (unread) {
        return add(answer, Result::kFail,
                   "the daemon had not read the whole answer (" + std::to_string(size + 4) +
                       " bytes) after " + seconds(timeout_));
    }
    dirty_ = false;
    const Sent next = send(ZVTE_CMD_GET_SENSOR_INFO);
    answer.timings = {{"answer_read_ms", read_ms}, {"next_response_ms", next.ms}};
    dirty_ = dirty_ || !next.answered();
    if (!next.answered())
        return add(answer, Result::kFail,
                   "the answer was read; then get-sensor-info: " + outcome(next));
    add(answer, Result::kPass);
    send(ZVTE_CMD_STOP_IMAGEINJECTION);
    dirty_ = true;
}

void Kit::robustness() {
    Check mid = check("robustness", "mid-frame-disconnect",
                      "after a client leaves in the middle of a command frame, a new client is "
                      "served (get-sensor-info gets a response)");
    Check pending =
        check("robustness", "pending-event-disconnect",
              "after a client leaves with events pending (dimensions, an injection request), a new "
              "client is served (get-sensor-info gets a response)");
    Check second = check("robustness", "second-client",
                         "a second client gets no event channel while the first is connected, and "
                         "is served once the first leaves");
    if (connect_failed_) {
        for (Check *c : {&mid, &pending, &second}) add(*c, Result::kSkip, no_connection());
        return;
    }
    mid_frame_disconnect(mid);
    if (connection("robustness") == nullptr) {
        add(pending, Result::kSkip, no_connection());
        return add(second, Result::kSkip, no_connection());
    }
    pending_event_disconnect(pending);
    if (connection("robustness") == nullptr) return add(second, Result::kSkip, no_connection());
    second_client(second);
}

// A new client connects, and its get-sensor-info gets a response.
void Kit::served(Check &c, Clock::time_point since) {
    std::string why;
    double connect_ms = 0;
    connection_ = connect_library(&why, &connect_ms);
    if (connection_ == nullptr) return add(c, Result::kFail, "a new client: " + why);
    const Sent sent = send(ZVTE_CMD_GET_SENSOR_INFO);
    c.timings = {{"served_ms", elapsed_ms(since)}, {"response_ms", sent.ms}};
    add(c, sent.answered() ? Result::kPass : Result::kFail,
        sent.answered() ? "" : "a new client's get-sensor-info: " + outcome(sent));
    drop();
}

// A verify-user frame cut after its first few bytes.
void Kit::mid_frame_disconnect(Check &c) {
    drop();
    int error = 0;
    UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
    const Handshake h = fd ? receive_handshake(fd.get(), timeout_) : Handshake();
    if (!h.got_descriptor()) {
        return add(c, Result::kFail,
                   !fd ? std::string("cannot connect: ") + strerror(error)
                       : "no event channel: " + describe_handshake(h, timeout_));
    }
    Bytes part;
    zvt_tools::append_number(&part, ZVTE_CMD_VERIFY_USER, 4);
    zvt_tools::append_number(&part, 32, 4);
    part.insert(part.end(), {'c', 'o', 'n', 'f'});
    send_all(fd.get(), part);
    fd.reset();
    served(c, Clock::now());
}

// Events left unread and an injection request left unanswered, on the current connection.
void Kit::pending_event_disconnect(Check &c) {
    const bool sent = !send(ZVTE_CMD_GET_SENSOR_DIMENSIONS).timed_out &&
                      !send(ZVTE_CMD_START_IMAGEINJECTION).timed_out;
    // Let the daemon send what it has before the client goes.
    if (sent) usleep(static_cast<useconds_t>(settle_ms_ * 1000));
    drop();
    served(c, Clock::now());
}

// A second client while the current connection is the first.
void Kit::second_client(Check &c) {
    int error = 0;
    const UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
    Handshake h = fd ? receive_handshake(fd.get(), std::min(0.5, timeout_)) : Handshake();
    const Sent first = fd && !h.got_descriptor() ? send(ZVTE_CMD_GET_SENSOR_INFO) : Sent();
    drop();
    if (!fd)
        return add(c, Result::kFail,
                   std::string("the second client cannot connect: ") + strerror(error));
    if (h.got_descriptor())
        return add(c, Result::kFail,
                   "the second client got its event channel while the first was connected");
    if (!first.answered()) {
        return add(c, Result::kFail,
                   "the first client, while the second waited: get-sensor-info: " + outcome(first));
    }
    const Clock::time_point left_at = Clock::now();
    h = receive_handshake(fd.get(), timeout_);
    if (!h.got_descriptor())
        return add(
            c, Result::kFail,
            "after the first client left, the second got " + describe_handshake(h, timeout_));
    // The second client was connected before the first left, so it speaks on its raw socket.
    const double handshake_ms = elapsed_ms(left_at);
    const RawExchange x =
        exchange(fd.get(), *zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO), {}, timeout_, 0);
    c.timings = {{"served_ms", handshake_ms}, {"response_ms", x.ms}};
    const bool ok = x.end == RawExchange::End::kAnswered;
    add(c, ok ? Result::kPass : Result::kFail,
        ok ? "" : "the second client's get-sensor-info: " + describe_exchange(x, timeout_));
}

}  // namespace zvtctl
