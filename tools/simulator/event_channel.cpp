/*
 * Sends one client's events from a dedicated thread. Commands append jobs under the mutex and wake
 * run(), which takes queued jobs first and makes subscription frames when the queue is empty;
 * perform() then does the socket work with the mutex released. A failed job retires the channel,
 * after which new events are dropped and logged. Call open() before posting; close() stops the
 * thread, joins it and only then deletes the endpoint.
 */
#include "event_channel.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "checkable.h"
#include "log.h"
#include "protocol.h"

namespace zvt_simulator {

using zvt_tools::event_name;
using zvt_tools::status_name;

namespace {

// Frames per second as the time between two frames.
std::chrono::nanoseconds period_of(double frame_rate) {
    // The rate must be above zero. 30 frames per second gives 33,333,333 ns, the fraction being
    // cut off.
    return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / frame_rate));
}

}  // namespace

EventChannel::EventChannel(int client, const Sensor &sensor, double frame_rate,
                           Shutdown &shutdown)
    : client_(client), sensor_(sensor), frame_period_(period_of(frame_rate)), shutdown_(shutdown) {}

EventChannel::~EventChannel() { close(); }

void EventChannel::open(zvte_socket_t *endpoint) {
    // The endpoint and the state are set before the thread starts, so run() sees both without
    // taking a lock for them.
    endpoint_ = endpoint;
    shutdown_.watch(endpoint_);
    state_ = State::kOpen;
    thread_ = std::thread(&EventChannel::run, this);
}

void EventChannel::post(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kOpen) {
        log_line("client %d: event channel closed; dropped %s", client_, event_name(event.word));
        return;
    }
    jobs_.push_back({std::move(event), false});
    wake_.notify_all();
}

void EventChannel::request_injection() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kOpen) {
        log_line("client %d: event channel closed; dropped ZVTE_CB_INJECTIMAGE", client_);
        return;
    }
    // The true flag makes perform() read the client's answer right after the send. As one thread
    // does both, no other event goes out in between.
    jobs_.push_back({Event(ZVTE_CB_INJECTIMAGE, "image requested"), true});
    wake_.notify_all();
}

void EventChannel::start_subscription() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering restarts at 0 and the first frame is due at once. The notify is needed because
    // run() may be sleeping without a deadline.
    streaming_ = true;
    next_sequence_ = 0;
    next_frame_ = std::chrono::steady_clock::now();
    wake_.notify_all();
}

void EventChannel::stop_subscription() {
    std::lock_guard<std::mutex> lock(mutex_);
    // No wake-up is needed: run() tests the flag again when its frame wait ends. A frame already
    // taken for sending still goes out.
    streaming_ = false;
}

void EventChannel::close(std::chrono::milliseconds grace) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A null endpoint means that the channel was never opened or is already closed, which
        // makes repeated calls harmless.
        if (endpoint_ == nullptr) return;
        stopping_ = true;
        // Closed before the wait, so events posted during the grace period are dropped rather than
        // queued. A channel that has failed stays kFailed until the end of this method.
        if (state_ == State::kOpen) state_ = State::kClosed;
        wake_.notify_all();
        // The wait releases the mutex, which run() needs to finish its job and set finished_. With
        // no grace it returns at once.
        wake_.wait_for(lock, grace, [this] { return finished_; });
    }
    // Ends a wait on the socket, should the thread still be in one.
    zvte_socket_cancel(endpoint_);
    // Joined without the mutex, since run() locks it on the way out. The endpoint may be deleted
    // only after this, and after it is unwatched, so that neither the thread nor the shutdown
    // watcher still holds it.
    thread_.join();
    shutdown_.unwatch(endpoint_);
    zvte_socket_delete(endpoint_);
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint_ = nullptr;
    state_ = State::kClosed;
    jobs_.clear();
    streaming_ = false;
}

void EventChannel::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tested before the queue, so jobs still waiting when close() begins are not sent; close()
    // clears them.
    while (!stopping_) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // The socket can block for as long as the client does not read, so the mutex is
            // released to let commands go on posting.
            lock.unlock();
            const bool usable = perform(job);
            lock.lock();
            if (!usable) break;
            continue;
        }
        if (streaming_) {
            // With a period of 100 ms, a frame due at 100 but reached at 250 sets the next due
            // time to 250, not 200; the one after that is due at 350.
            const auto now = std::chrono::steady_clock::now();
            if (now < next_frame_) {
                wake_.wait_until(lock, next_frame_);
                continue;
            }
            // A client that reads slowly gets frames as fast as it reads, not a burst later.
            next_frame_ = std::max(next_frame_ + frame_period_, now);
            // The frame is built while the mutex is held, because it advances next_sequence_,
            // which start_subscription() resets.
            Job job = {next_frame_event(), false};
            lock.unlock();
            const bool usable = perform(job);
            lock.lock();
            if (!usable) break;
            continue;
        }
        wake_.wait(lock);
    }
    // After close() the state is already kClosed and stays so; finished_ then ends the grace wait.
    if (state_ == State::kOpen) state_ = State::kFailed;
    finished_ = true;
    wake_.notify_all();
}

Event EventChannel::next_frame_event() {
    const uint32_t sequence = next_sequence_++;
    const Bytes frame = render_frame(sensor_.width, sensor_.height, sequence, sensor_.dead_pixels);
    Bytes blob = images_blob(sensor_.width, sensor_.height, frame);
    Bytes dead = dead_pixel_byte_list(sensor_.dead_pixels);
    const uint32_t image_state = 1;  // a finger lies on the sensor and the image is valid
    // The summary is put together before the blobs are moved into the event, as it needs their
    // sizes.
    const std::string summary = "state " + std::to_string(image_state) + ", sequence " +
                                std::to_string(sequence) + ", images_blob " +
                                std::to_string(blob.size()) + " bytes, dead_pixel_byte_list " +
                                std::to_string(dead.size()) + " bytes";
    Event event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, summary);
    event.add(image_state).add(sequence).add(std::move(blob)).add(std::move(dead));
    return event;
}

bool EventChannel::perform(const Job &queued) {
    // A copy only when the payload is rewritten: frames are large.
    std::unique_ptr<Job> sequenced;
    // Numbers start at 1, and an event that cannot carry one still uses one up. Subscription
    // frames are rewritten too, so the rendered image gives way to the derived payload.
    if (sequenced_) {
        sequenced.reset(new Job(queued));
        sequence_event(&sequenced->event, ++events_sent_);
    }
    const Job &job = sequenced_ ? *sequenced : queued;
    const char *name = event_name(job.event.word);
    int status = send_event(job.event);
    if (status == 0) {
        log_line("client %d: event %s (%d): %s", client_, name, job.event.word,
                 job.event.summary.c_str());
    }
    // Later jobs and frames wait until the client has answered or the wait is cancelled.
    if (status == 0 && job.injection) {
        uint8_t *image = nullptr;
        uint32_t length = 0;
        status = zvte_socket_get_byte_buffer_msg(endpoint_, &image, &length);
        if (status == 0) {
            // Widened before multiplying, so the product is formed in size_t. An image has one
            // byte per pixel.
            const size_t expected = static_cast<size_t>(sensor_.width) * sensor_.height;
            const std::string size =
                std::to_string(sensor_.width) + "x" + std::to_string(sensor_.height);
            // An empty answer or one of the wrong size is only logged; the channel stays usable.
            if (length == 0) {
                log_line("client %d: injection answer: no image", client_);
            } else if (length == expected) {
                log_line("client %d: injection answer: %u bytes, a %s image", client_, length,
                         size.c_str());
            } else {
                log_line("client %d: injection answer: %u bytes, not a %s image (%zu bytes)",
                         client_, length, size.c_str(), expected);
            }
        }
        // Also reached when the read failed; freeing a null pointer does nothing.
        free(image);
    }
    if (status == 0) return true;
    // From here on, events are dropped and logged, those already queued included.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kOpen) state_ = State::kFailed;
    // During a stop or shutdown a failed send is expected, so nothing is logged and the queue is
    // left for close() to clear.
    if (stopping_ || shutdown_.requested()) return false;
    if (status == 1 || status == -EPIPE || status == -ECONNRESET) {
        log_line("client %d: event channel closed by the client (%s) during %s", client_,
                 status_name(status).c_str(), name);
    } else {
        log_line("client %d: event channel failed with %s during %s", client_,
                 status_name(status).c_str(), name);
    }
    // The state change and this drain share one lock, so post() cannot slip an event in between.
    // The failed job has already left the queue and is named in the message above.
    for (const Job &queued : jobs_) {
        log_line("client %d: event channel closed; dropped %s", client_,
                 event_name(queued.event.word));
    }
    jobs_.clear();
    return false;
}

int EventChannel::send_event(const Event &event) {
    Bytes wire;
    std::string error;
    // The event is encoded in full before anything is written, so an encoding error puts no
    // partial event on the wire. Its -EINVAL still makes perform() retire the channel.
    if (!zvt_tools::encode_event(event.word, event.values, &wire, &error)) {
        log_line("client %d: cannot send the event: %s", client_, error.c_str());
        return -EINVAL;
    }
    return zvte_socket_write(endpoint_, wire.data(), wire.size());
}

}  // namespace zvt_simulator
