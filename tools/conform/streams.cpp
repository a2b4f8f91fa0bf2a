// The events group's streams: an image subscription started and stopped, and an injection request
// answered with an image of the sensor's size.
#include "kit.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

namespace zvtctl {
namespace {

// Subscription frames that come this long after the stop was answered were already on their way.
constexpr double kInFlightSeconds = 0.1;
// Frames to take before the subscription counts as running.
constexpr int kFrames = 2;

}  // namespace

// Common start of both streams. On false, both checks have already been skipped or failed and the
// caller just returns. *begun is taken before the command is sent, so times measured from it
// include the command's own round trip.
bool Kit::start_stream(const CommandInfo &command, Check &first, Check &second,
                       const char *unsupported, const char *not_started,
                       Clock::time_point *begun, double *ms) {
    if (connection("events") == nullptr) {
        skip(first, no_connection());
        skip(second, no_connection());
        return false;
    }
    bool timed_out = false;
    *begun = Clock::now();
    const int status = static_cast<int>(send(command.number, &timed_out, ms));
    if (status == 0 && !timed_out) return true;
    first.timings = {{"response_ms", *ms}};
    // A clean refusal is a skip, not a failure, and leaves dirty_ as it was.
    if (status == -EOPNOTSUPP && !timed_out) {
        skip(first, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        skip(second, unsupported);
    } else {
        if (status != -EIO) dirty_ = true;
        fail(first, std::string(command.name) + ": " + outcome(status, timed_out));
        skip(second, not_started);
    }
    return false;
}

// Starts the stream, takes kFrames frames and only then judges the start; the stop is a check of
// its own, made whenever at least one frame came and the connection is not dirty.
void Kit::subscription() {
    const CommandInfo &start_command = *zvt_tools::find_command(ZVTE_CMD_START_IMAGESUBSCRIPTION);
    const EventInfo &frame = *zvt_tools::find_event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT);
    Check start = check("events", start_command.name);
    start.expected = "OK, then " + std::to_string(kFrames) + " frames " + describe_event(frame) +
                     " within " + seconds_text(timeout_);
    Check stop = check("events", "stop-imagesubscription");
    stop.expected = "OK, then no frame later than " + seconds_text(kInFlightSeconds) +
                    " after the answer";
    Clock::time_point begun;
    double ms = 0;
    if (!start_stream(start_command, start, stop, "the subscription is not supported",
                      "the subscription did not start", &begun, &ms)) {
        return;
    }
    int frames = 0;
    std::vector<double> arrivals;
    std::string trouble;
    while (frames < kFrames) {
        // All frames share one deadline counted from the start command: with a timeout of 5 s and
        // a first frame at 2 s, the second has 3 s left. The floor of 1 ms keeps the wait positive
        // once the time is used up.
        const double left = timeout_ - elapsed_ms(begun) / 1000;
        const EventRead r = read_event(left > 0.001 ? left : 0.001);
        if (!r.complete() || r.word != ZVTE_CB_IMAGESUBSCRIPTIONRESULT) {
            trouble = (frames == 0 ? "no frame: " : "frame " + std::to_string(frames + 1) + ": ") +
                      (r.complete() ? "came " : "") + r.describe(timeout_);
            // When not even the event word came, the report tells how the wait ended instead of
            // describing an incomplete event.
            if (!r.complete() && r.missing == "the event word" && frames == 0) {
                trouble = "no frame: " + wait_end(r.status, r.timed_out, timeout_);
            }
            break;
        }
        arrivals.push_back(elapsed_ms(begun));
        ++frames;
    }
    if (trouble.empty()) {
        // front() is valid because no trouble means that all kFrames arrivals were stored.
        start.timings = {{"first_frame_ms", arrivals.front()}, {"response_ms", ms}};
        pass(start);
    } else {
        start.timings = {{"response_ms", ms}};
        fail(start, trouble);
    }
    if (frames == 0) {
        skip(stop, "no frame came, so none could stop");
        bool timed_out = false;
        // The stop is still sent, with its result ignored, so that a daemon that did start is told
        // to end the stream. dirty_ is set afterwards whatever the stop returned.
        if (!dirty_) send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, &timed_out, &ms);
        dirty_ = true;
        return;
    }
    if (dirty_) {
        skip(stop, "the frames could not be read");
        return;
    }
    stop_subscription(stop, arrivals);
}

// The stop, sent whatever came, then a watch for frames that come too late.
void Kit::stop_subscription(Check &stop, const std::vector<double> &arrivals) {
    bool timed_out = false;
    double ms = 0;
    // The subscription is still active here, so frames may be arriving while this command waits
    // for its answer.
    const int stopped = static_cast<int>(send(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, &timed_out, &ms));
    stop.timings = {{"response_ms", ms}};
    if (stopped != 0 || timed_out) {
        if (stopped != -EIO) dirty_ = true;
        fail(stop, "stop-imagesubscription: " + outcome(stopped, timed_out));
        return;
    }
    const Clock::time_point answered = Clock::now();
    // Watch for three frame periods, at least half a second, at most the timeout.
    double watch = 0.5;
    // Arrivals are in milliseconds, the watch in seconds. Frames 400 ms apart give 1.2 s; frames
    // 100 ms apart give 0.3 s, which the minimum raises to 0.5 s. With a single arrival there is
    // no period to measure and the minimum stands.
    if (arrivals.size() >= 2) watch = std::max(watch, 3 * (arrivals[1] - arrivals[0]) / 1000);
    watch = std::min(watch, timeout_);
    int late = 0;
    double first_late_ms = 0;
    for (;;) {
        const double left = watch - elapsed_ms(answered) / 1000;
        if (left <= 0) break;
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        // An interrupted run leaves the stop check without a verdict.
        if (interrupted()) return;
        // The cast cuts off fractions, so without the added 1 a remainder of 0.4 ms would become a
        // zero wait and the loop would spin. A timeout or a failed poll goes back to the clock
        // test, which ends the loop.
        if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        // Taken before the read, so the time needed to read a large frame does not make it count
        // as late.
        const double at = elapsed_ms(answered);
        const EventRead r = read_event(timeout_);
        if (!r.complete()) {
            fail(stop, "after the stop: " + r.describe(timeout_));
            return;
        }
        // A frame at 80 ms is read and dropped as still in flight; one at 140 ms is late. Other
        // events are read and ignored.
        if (r.word == ZVTE_CB_IMAGESUBSCRIPTIONRESULT && at > kInFlightSeconds * 1000) {
            if (late++ == 0) first_late_ms = at;
        }
    }
    if (late > 0) {
        char text[96];
        snprintf(text, sizeof(text), "%d frame%s after the stop, the first %.0f ms after the answer",
                 late, late == 1 ? "" : "s", first_late_ms);
        fail(stop, text);
        return;
    }
    // Added only on a pass, since the length of the watch is not known until the frame period has
    // been measured.
    stop.expected += " (watched " + seconds_text(watch) + ")";
    pass(stop);
}

// The request and its answer are two checks: the second can only be made once the daemon has asked
// for an image, so each way the first can go wrong skips it.
void Kit::injection() {
    Check request = check("events", "start-imageinjection");
    request.expected = "OK, then ZVTE_CB_INJECTIMAGE (12) with no payload within " +
                       seconds_text(timeout_);
    Check answer = check("events", "inject-answer");
    answer.expected = "an answer of the sensor's size (width x height bytes) is read by the "
                      "daemon within " + seconds_text(timeout_) +
                      ", and get-sensor-info then gets a response";
    Clock::time_point begun;
    double ms = 0;
    if (!start_stream(*zvt_tools::find_command(ZVTE_CMD_START_IMAGEINJECTION), request, answer,
                      "injection is not supported", "no injection request came", &begun, &ms)) {
        return;
    }
    const EventRead r = read_event(timeout_);
    if (!r.complete() || r.word != ZVTE_CB_INJECTIMAGE) {
        request.timings = {{"response_ms", ms}};
        fail(request, r.describe(timeout_));
        skip(answer, "no injection request came");
        if (r.complete()) dirty_ = true;  // the daemon may still wait for an answer
        return;
    }
    // event_ms runs from before the start command, so it includes response_ms; being first, it is
    // the time used for the group's percentiles.
    request.timings = {{"event_ms", elapsed_ms(begun)}, {"response_ms", ms}};
    pass(request);
    answer_injection(answer);
}

// The answer to the injection request: an image of the sensor's size, which the daemon must
// read before it serves the next command.
void Kit::answer_injection(Check &answer) {
    bool timed_out = false;
    double ms = 0;
    const uint32_t size = width_ * height_;
    Bytes image(size);
    // Gives 0, 7, 14 and so on, wrapping at 256: byte 37 is 259 & 255 = 3. As 7 is odd, all 256
    // values occur before the pattern repeats.
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i * 7) & 0xff);
    if (size == 0) {
        // The request is still answered, with an empty image, although the check itself cannot be
        // made without a size.
        bounded(watchdog_, connection_->event_endpoint, timeout_, &timed_out,
                [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
        skip(answer, "the sensor's size is unknown (events.get-sensor-dimensions did not pass)");
        dirty_ = true;
        return;
    }
    answer.expected = "an answer of " + std::to_string(width_) + " x " + std::to_string(height_) +
                      " = " + std::to_string(size) + " bytes (the sensor's size) is read by the "
                      "daemon within " + seconds_text(timeout_) +
                      ", and get-sensor-info then gets a response";
    const Clock::time_point sent = Clock::now();
    const int written = bounded(watchdog_, connection_->event_endpoint, timeout_, &timed_out,
                                [&] { return zvte_send_inject_image(connection_, image.data(), size); });
    if (written != 0 || timed_out) {
        dirty_ = true;
        fail(answer, "sending the answer: " + wait_end(written, timed_out, timeout_));
        return;
    }
    // The daemon has read the answer once nothing of it is left in the channel.
    const int fd = connection_->event_endpoint->socket_fd;
    // A successful write only shows that the socket took the bytes, so the buffer is watched until
    // it is empty. Where the system cannot tell, this is false at once and the command that
    // follows is the remaining evidence.
    bool unread = outgoing_unread(fd);
    // The deadline counts from before the write, so a slow write leaves less time for the daemon
    // to read. With 2 ms between looks, read_ms is no finer than that.
    while (unread && elapsed_ms(sent) < timeout_ * 1000 && !interrupted()) {
        usleep(2000);
        unread = outgoing_unread(fd);
    }
    const double read_ms = elapsed_ms(sent);
    if (unread) {
        dirty_ = true;
        // The count covers four bytes on top of the image: 100 x 100 pixels are reported as 10004
        // bytes.
        fail(answer, "the daemon had not read the whole answer (" + std::to_string(size + 4) +
                         " bytes) after " + seconds_text(timeout_));
        return;
    }
    Reply reply;
    // An ordinary command shows that the daemon has finished with the image and is back to serving
    // requests.
    const int next = static_cast<int>(
        send(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_INFO), &timed_out, &reply, &ms));
    answer.timings = {{"answer_read_ms", read_ms}, {"next_response_ms", ms}};
    if (!answered(next, timed_out)) {
        if (next != -EIO) dirty_ = true;
        fail(answer, "the answer was read; then get-sensor-info: " + outcome(next, timed_out));
        return;
    }
    pass(answer);
    // The verdict is already given, so the result of the stop is ignored, and dirty_ is set even
    // after a pass.
    send(ZVTE_CMD_STOP_IMAGEINJECTION, &timed_out, &ms);
    dirty_ = true;
}

}  // namespace zvtctl
