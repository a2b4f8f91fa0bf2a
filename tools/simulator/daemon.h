// The simulated sensor: its options, what the daemon holds across clients, the answers it gives
// from the protocol description, and the events it makes.
#ifndef ZVT_SIMULATOR_DAEMON_H
#define ZVT_SIMULATOR_DAEMON_H

#include <map>
#include <utility>

#include "wire.h"

namespace zvt_simulator {

using namespace zvt_tools;

// What the simulator does instead of answering a command, for testing.
enum class Fault { kCloseEvent, kCloseCommand, kStall };

struct Options {
    std::string socket_path;  // --socket, else $ZVT_SOCKET, else /data/zvt/socket
    mode_t socket_mode = kDefaultSocketMode;
    std::map<uint32_t, uint32_t> responses;  // command word -> response code
    std::map<uint32_t, Fault> faults;        // command word -> fault
    // Test command word -> its event's qualifier and result words.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> test_results;
    double frame_rate = 10.0;
    uint8_t width = 128, height = 160;
    std::vector<Bytes> enrolled = {{'o', 'w', 'n', 'e', 'r'}};
    std::vector<uint32_t> finger_ids = {7, 8, 9};  // what the legacy database upgrade yields
    bool derived_answers = false;  // response codes and replies derived from the request
    bool sequence_events = false;  // events carry their channel's sequence number
    double event_rate = 0;         // random events per second, 0 for none
    uint64_t seed = 1;
    std::string replay_path;   // --replay: a capture to play instead
    bool replay_asap = false;  // --replay-pace asap
};

struct Event {
    const zvt_protocol::Event *event;
    std::vector<Value> values;
};

// The event of that word with its sent items: the integers from numbers, the blocks, texts and
// records from blocks, each in item order.
Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks = {});

// The simulated sensor and what the daemon holds across clients.
class Daemon {
public:
    explicit Daemon(const Options &options_given);

    // The reply items from what the daemon holds (else zero) or the request's key; the code.
    uint32_t answer(const Command &command, const Bytes &request, std::vector<Value> *reply);
    // A record a client sent is a setting kept, and answered with from then on.
    void keep(const std::vector<Value> &payload);
    // A subscription frame, with image state 1: a finger lies on the sensor, the image is valid.
    Event frame(uint32_t sequence) const;
    // --sequence-events: the payload of an event that can carry its sequence number.
    static void sequence_event(Event *event, uint32_t s);
    // --event-rate: the next event of the seeded stream, of any kind the library does not answer;
    // a byte is 0 or 1 (a validity), but the sensor's dimensions are its own.
    Event random_event(uint64_t *state) const;

    const Options &options;
    const uint8_t width, height;
    const Bytes dead_pixels;  // column, then row, per dead pixel
    uint64_t verifications = 0;

private:
    std::map<std::string, Value> held_;
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_DAEMON_H
