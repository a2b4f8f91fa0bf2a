// The daemon's side of one client's event channel: a thread that sends the events that commands
// post, streams subscription frames at the set rate, and reads back the answers to image
// injection requests. Commands never wait for it, so a client that is slow to read events never
// holds up the command channel.
#ifndef ZVT_SIMULATOR_EVENT_CHANNEL_H
#define ZVT_SIMULATOR_EVENT_CHANNEL_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor.h"
#include "shutdown.h"
#include "zvte_socket.h"

namespace zvt_simulator {

// One event: its word and its payload items, fixed-width words or length-prefixed buffers.
struct Event {
    struct Item {
        bool buffer;
        Bytes bytes;
    };
    int32_t word = 0;
    std::vector<Item> items;
    std::string summary;  // what the log shows after the event's name

    Event(int32_t event_word, std::string text) : word(event_word), summary(std::move(text)) {}
    Event &u8(uint8_t value);
    Event &u32(uint32_t value);
    Event &u64(uint64_t value);
    Event &buffer(Bytes bytes);
};

class EventChannel {
public:
    EventChannel(int client, const Sensor &sensor, double frame_rate, Shutdown &shutdown);
    ~EventChannel();
    EventChannel(const EventChannel &) = delete;
    EventChannel &operator=(const EventChannel &) = delete;

    // With on, every event sent takes the next sequence number into its payload
    // (sequence_event). Call before open.
    void set_sequenced(bool on) { sequenced_ = on; }
    // Takes the endpoint over and starts sending.
    void open(zvte_socket_t *endpoint);
    // Queues an event; once the channel is closed or has failed, the event is dropped and logged.
    void post(Event event);
    // Queues the injection request event and the read of its answer.
    void request_injection();
    void start_subscription();
    void stop_subscription();
    // Stops the thread and closes the channel; the client sees end of stream. Idempotent.
    // With a grace period, the job in progress may first take what the client already sent
    // (the answer to an injection request, say); a wait that lasts longer is cancelled.
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    enum class State { kIdle, kOpen, kFailed, kClosed };
    struct Job {
        Event event;
        bool injection;
    };

    void run();
    // Sends one job; false when the channel can no longer be used.
    bool perform(const Job &job);
    int send_event(const Event &event);
    Event next_frame_event();

    const int client_;
    const Sensor &sensor_;
    const std::chrono::nanoseconds frame_period_;
    Shutdown &shutdown_;

    std::mutex mutex_;
    std::condition_variable wake_;
    State state_ = State::kIdle;
    bool stopping_ = false;
    bool finished_ = false;  // the thread has left its loop
    std::deque<Job> jobs_;
    bool streaming_ = false;
    uint32_t next_sequence_ = 0;
    bool sequenced_ = false;
    uint32_t events_sent_ = 0;  // the last sequence number given, with sequenced_
    std::chrono::steady_clock::time_point next_frame_;

    zvte_socket_t *endpoint_ = nullptr;
    std::thread thread_;
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_EVENT_CHANNEL_H
