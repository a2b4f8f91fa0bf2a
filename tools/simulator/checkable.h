// Answers and events that a client can check: command answers derived from the request, events
// that carry the channel's sequence number, and a steady random event stream. Each is behind an
// option (--derived-answers, --sequence-events, --event-rate/--seed); the rules are those of the
// help text and are stable, so that a test can compute every expected answer on its own.
#ifndef ZVT_SIMULATOR_CHECKABLE_H
#define ZVT_SIMULATOR_CHECKABLE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "event_channel.h"
#include "sensor.h"

namespace zvt_simulator {

// 32-bit FNV-1a of the command word's four bytes, then of every payload byte as it arrived
// (length words included), passed through MurmurHash3's 32-bit finaliser.
uint32_t request_key(uint32_t command, const Bytes &payload);

// OK, FAILURE or NOT_SUPPORTED for key % 3 = 0, 1, 2.
uint32_t derived_response(uint32_t key);

// Replaces the reply items of the commands whose reply is derived (15, 16, 19) with those the
// key gives; false, and nothing changed, for every other command.
bool derive_reply(uint32_t command, uint32_t key, Bytes *reply, std::string *detail);

// Rewrites the payload of an event that can carry a sequence number (3, 4, 6 to 10, 13 to 16)
// from that number; the other events keep theirs.
void sequence_event(Event *event, uint32_t sequence);

// A steady stream of random events (every kind but the injection request, which waits for an
// answer) at a fixed rate, from a seeded generator, posted on one client's event channel.
class EventStream {
public:
    EventStream(EventChannel &events, const Sensor &sensor, double rate, uint64_t seed);
    ~EventStream();
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    void start();
    // Idempotent.
    void stop();

private:
    void run();
    Event next_event();

    EventChannel &events_;
    const Sensor &sensor_;
    const std::chrono::nanoseconds period_;
    uint64_t state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_CHECKABLE_H
