// The events group: each command's event and its payload, the subscription's frames and their
// stop, the injection request and its answer.
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "kit.h"

namespace zvtctl {
namespace kit {

namespace {

// Subscription frames that come this long after the stop was answered were on their way.
constexpr double kInFlightSeconds = 0.1;
// Frames taken before the subscription counts as running.
constexpr size_t kFrames = 2;

// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const zvt_protocol::Event &event) {
    std::string out = std::string(event.constant) + " (" + std::to_string(event.word) + ")";
    const Items items = sent_items(event);
    for (uint32_t i = 0; i < items.count; ++i)
        out += (i == 0 ? ": " : ", ") + describe_item(items[i]);
    return items.count == 0 ? out + " with no payload" : out;
}

}  // namespace

void Kit::events() {
    // The dimensions first: the injection's answer takes the sensor's size.
    test_event(*find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS));
    for (const Delivery delivery :
         {Delivery::kTestResult, Delivery::kAuthentication, Delivery::kValidity}) {
        for (const Command *command : zvt_tools::commands()) {
            const zvt_protocol::Event *event = event_of(*command);
            if (event != nullptr && event->delivery == delivery) test_event(*command);
        }
    }
    subscription();
    injection();
    drop();
}

void Kit::test_event(const Command &command) {
    const zvt_protocol::Event &event = *event_of(command);
    const bool verify = event.delivery == Delivery::kAuthentication;
    Check c = Check("events", command.name,
                    "OK, then " + describe_event(event) + " within " + seconds(timeout_) +
                        (verify ? " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)" : ""));
    if (connection("events") == nullptr) return skip(c, no_connection());
    const Clock::time_point start = Clock::now();
    const Sent sent = send(command);
    c.timings = {{"response_ms", sent.ms}};
    if (sent.status() == -EOPNOTSUPP && !sent.timed_out && command.optional)
        return skip(c, kMayLeaveOut);
    if (!sent.ok()) {
        dirty_ = dirty_ || !sent.answered();
        const bool see = sent.timed_out || sent.status() == -EIO;
        return fail(c, std::string(command.name) + ": " + outcome(sent, timeout_) +
                           (see ? " (see commands." + std::string(command.name) + ")" : ""));
    }
    for (int n = 0;; ++n) {
        const EventRead r = read_event(std::max(timeout_ - elapsed_ms(start) / 1000, 0.001));
        const bool info = verify && r.frame.word == ZVTE_CB_AUTHENTICATED_INFO && n < 16;
        if (!r.complete() || (r.frame.word != event.word && !info))
            return fail(c, r.describe(timeout_));
        if (r.frame.word != event.word) continue;
        c.timings.insert(c.timings.begin(), {"event_ms", elapsed_ms(start)});
        if (event.delivery == Delivery::kDimensions) {
            width_ = static_cast<uint32_t>(r.frame.items[0].number);
            height_ = static_cast<uint32_t>(r.frame.items[1].number);
            if (width_ == 0 || height_ == 0) {
                width_ = height_ = 0;
                return fail(c, r.describe(timeout_) + ": a sensor without pixels");
            }
        }
        c.result = Result::kPass;
        settle_events(c);
        return add(c, c.result, c.actual);
    }
}

// Sends the command that starts a stream; false, both checks reported, when it got no OK.
bool Kit::start_stream(uint32_t word, Check &first, Check &second, const char *unsupported,
                       Clock::time_point *begun, double *ms) {
    if (connection("events") == nullptr) {
        skip(first, no_connection());
        skip(second, no_connection());
        return false;
    }
    *begun = Clock::now();
    const Sent sent = send(word);
    *ms = sent.ms;
    if (sent.ok()) return true;
    first.timings = {{"response_ms", sent.ms}};
    if (sent.status() == -EOPNOTSUPP && !sent.timed_out) {
        skip(first, kMayLeaveOut);
        skip(second, unsupported);
    } else {
        sent_ok(first, find_command(word)->name, sent);
        skip(second, word == ZVTE_CMD_START_IMAGEINJECTION ? "no injection request came"
                                                           : "the subscription did not start");
    }
    return false;
}

void Kit::subscription() {
    const Command &command = *find_command(ZVTE_CMD_START_IMAGESUBSCRIPTION);
    Check start = Check("events", command.name,
                        "OK, then " + std::to_string(kFrames) + " frames " +
                            describe_event(*event_of(command)) + " within " + seconds(timeout_));
    Check stop("events", "stop-imagesubscription",
               "OK, then no frame later than " + seconds(kInFlightSeconds) + " after the answer");
    Clock::time_point begun;
    double ms = 0;
    if (!start_stream(command.word, start, stop, "the subscription is not supported", &begun,
                      &ms)) {
        return;
    }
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
    judge(start, trouble);
    if (arrivals.empty()) {
        skip(stop, "no frame came, so none could stop");
        if (!dirty_) send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
        dirty_ = true;
    } else if (dirty_) {
        skip(stop, "the frames could not be read");
    } else {
        stop_subscription(stop, arrivals);
    }
}

// The stop, then a watch for late frames: three frame periods, 0.5 s to the timeout.
void Kit::stop_subscription(Check &stop, const std::vector<double> &arrivals) {
    const Sent stopped = send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION);
    stop.timings = {{"response_ms", stopped.ms}};
    if (!sent_ok(stop, "stop-imagesubscription", stopped)) return;
    const Clock::time_point answered = Clock::now();
    const double period = arrivals.size() >= 2 ? (arrivals[1] - arrivals[0]) / 1000 : 0;
    const double watch = std::min(std::max(0.5, 3 * period), timeout_);
    int late = 0;
    double first_late_ms = 0;
    for (double left = watch; left > 0 && !interrupted();
         left = watch - elapsed_ms(answered) / 1000) {
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const double at = elapsed_ms(answered);
        const EventRead r = read_event(timeout_);
        if (!r.complete()) return fail(stop, "after the stop: " + r.describe(timeout_));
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
        return fail(stop, text);
    }
    stop.expected += " (watched " + seconds(watch) + ")";
    add(stop, Result::kPass);
}

void Kit::injection() {
    Check request =
        Check("events", "start-imageinjection",
              "OK, then ZVTE_CB_INJECTIMAGE (12) with no payload within " + seconds(timeout_));
    Check answer("events", "inject-answer",
                 "an answer of the sensor's size (width x height bytes) is read by the daemon "
                 "within " +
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
        fail(request, r.describe(timeout_));
        skip(answer, "no injection request came");
        dirty_ = dirty_ || r.complete();  // the daemon may still wait for an answer
        return;
    }
    request.timings = {{"event_ms", elapsed_ms(begun)}, {"response_ms", ms}};
    add(request, Result::kPass);
    answer_injection(answer);
}

// An image of the sensor's size, which the daemon must read before the next command.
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
    if (size == 0) {
        return skip(answer,
                    "the sensor's size is unknown (events.get-sensor-dimensions did not pass)");
    }
    answer.expected = "an answer of " + std::to_string(width_) + " x " + std::to_string(height_) +
                      " = " + std::to_string(size) +
                      " bytes (the sensor's size) is read by the daemon within " +
                      seconds(timeout_) + ", and get-sensor-info then gets a response";
    const Clock::time_point sent = Clock::now();
    if (written != 0 || timed_out)
        return fail(answer, "sending the answer: " + wait_end(written, timed_out, timeout_));
    // The daemon has read the answer once nothing of it is left in the channel.
    bool unread = outgoing_unread(endpoint->socket_fd);
    for (; unread && elapsed_ms(sent) < timeout_ * 1000 && !interrupted();
         unread = outgoing_unread(endpoint->socket_fd))
        usleep(2000);
    const double read_ms = elapsed_ms(sent);
    if (unread) {
        return fail(answer, "the daemon had not read the whole answer (" +
                                std::to_string(size + 4) + " bytes) after " + seconds(timeout_));
    }
    dirty_ = false;
    const Sent next = send(ZVTE_CMD_GET_SENSOR_INFO);
    answer.timings = {{"answer_read_ms", read_ms}, {"next_response_ms", next.ms}};
    dirty_ = dirty_ || !next.answered();
    if (!next.answered()) {
        return fail(answer,
                    "the answer was read; then get-sensor-info: " + outcome(next, timeout_));
    }
    add(answer, Result::kPass);
    send(ZVTE_CMD_STOP_IMAGEINJECTION);
    dirty_ = true;
}

}  // namespace kit
}  // namespace zvtctl
