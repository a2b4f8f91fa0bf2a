// One client's event channel: queued events, subscription frames, the random stream and the
// library's answers.
#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "runtime.h"
#include "simulator.h"

namespace zvt_simulator {
namespace {

std::chrono::nanoseconds period_of(double rate) {
    return std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
}

std::string client_text(int client) { return "client " + std::to_string(client) + ": "; }

}  // namespace

EventChannel::EventChannel(int client, const Daemon &daemon) : client_(client), daemon_(daemon) {}

void EventChannel::open(zvte_socket_t *endpoint) {
    endpoint_ = endpoint;
    zvt_tools::watch_endpoint(endpoint_);
    open_ = true;
    thread_ = std::thread(&EventChannel::run, this);
    if (daemon_.options.event_rate > 0) stream_ = std::thread(&EventChannel::run_stream, this);
}

void EventChannel::post(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        log_line(client_text(client_) + "event channel closed; dropped " + event.event->constant);
        return;
    }
    queue_.push_back(std::move(event));
    wake_.notify_all();
}

void EventChannel::start_subscription() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = true;
    next_frame_number_ = 0;
    next_frame_at_ = std::chrono::steady_clock::now();
    wake_.notify_all();
}

void EventChannel::stop_subscription() {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
}

void EventChannel::close(std::chrono::milliseconds grace) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (endpoint_ == nullptr) return;
        stopping_ = true;
        open_ = false;
        wake_.notify_all();
        wake_.wait_for(lock, grace, [this] { return finished_; });
    }
    // Ends a wait on the socket, should the thread still be in one.
    zvte_socket_cancel(endpoint_);
    thread_.join();
    if (stream_.joinable()) stream_.join();
    zvt_tools::leave_endpoint(endpoint_);
    zvte_socket_delete(endpoint_);
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint_ = nullptr;
    queue_.clear();
    streaming_ = false;
}

void EventChannel::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        Event event = {nullptr, {}};
        if (!queue_.empty()) {
            event = std::move(queue_.front());
            queue_.pop_front();
        } else if (streaming_ && now >= next_frame_at_) {
            // A client that reads slowly gets frames as fast as it reads, not a burst later.
            next_frame_at_ = std::max(next_frame_at_ + period_of(daemon_.options.frame_rate), now);
            event = next_frame();
        } else if (streaming_) {
            wake_.wait_until(lock, next_frame_at_);
            continue;
        } else {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        const bool usable = perform(std::move(event));
        lock.lock();
        if (!usable) break;
    }
    open_ = false;
    finished_ = true;
    wake_.notify_all();
}

// A steady stream of random events: a late tick brings no burst after it.
void EventChannel::run_stream() {
    uint64_t state = daemon_.options.seed + static_cast<uint64_t>(client_);
    const auto period = period_of(daemon_.options.event_rate);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        next = std::max(next + period, std::chrono::steady_clock::now());
        if (open_) queue_.push_back(random_event(&state, daemon_));
        wake_.notify_all();
    }
}

Event EventChannel::next_frame() {
    const uint32_t sequence = next_frame_number_++;
    const Bytes frame = render_frame(daemon_.width, daemon_.height, sequence, daemon_.dead_pixels);
    // Image state 1: a finger lies on the sensor and the image is valid.
    return make_event(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, {1, sequence},
                      {images_blob(daemon_.width, daemon_.height, frame),
                       dead_pixel_byte_list(daemon_.dead_pixels)});
}

bool EventChannel::perform(Event event) {
    if (daemon_.options.sequence_events) sequence_event(&event, ++sent_);
    Bytes wire;
    zvt_tools::append_number(&wire, event.event->word, 4);
    const Bytes payload = zvt_tools::encode(event.values);
    wire.insert(wire.end(), payload.begin(), payload.end());
    int status = zvte_socket_write(endpoint_, wire.data(), wire.size());
    if (status == 0) {
        log_line(client_text(client_) + "event " + event.event->constant + " (" +
                 std::to_string(event.event->word) + ")" +
                 (event.values.empty() ? "" : ": " + shown(event.values)));
        if (zvt_tools::answer_items(*event.event).count == 0) return true;
        // The library answers this one (an injection request) with one block.
        uint8_t *image = nullptr;
        uint32_t length = 0;
        status = zvte_socket_get_byte_buffer_msg(endpoint_, &image, &length);
        free(image);
        const size_t expected = static_cast<size_t>(daemon_.width) * daemon_.height;
        const std::string size =
            std::to_string(daemon_.width) + "x" + std::to_string(daemon_.height);
        if (status == 0) {
            log_line(client_text(client_) + "injection answer: " +
                     (length == 0 ? "no image"
                      : length == expected
                          ? std::to_string(length) + " bytes, a " + size + " image"
                          : std::to_string(length) + " bytes, not a " + size + " image (" +
                                std::to_string(expected) + " bytes)"));
            return true;
        }
    }
    fail(status, event.event->constant);
    return false;
}

// From here on, events are dropped and logged, those already queued included.
void EventChannel::fail(int status, const char *name) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    if (stopping_ || zvt_tools::stop_count() > 0) return;
    const bool gone = status == 1 || status == -EPIPE || status == -ECONNRESET;
    log_line(client_text(client_) + "event channel " +
             (gone ? "closed by the client (" : "failed with ") + zvt_tools::status_name(status) +
             (gone ? ")" : "") + " during " + name);
    for (const Event &queued : queue_) {
        log_line(client_text(client_) + "event channel closed; dropped " + queued.event->constant);
    }
    queue_.clear();
}

}  // namespace zvt_simulator
