// zvt_simulator: a simulated sensor HAL daemon on the library's server-side transport. It answers
// from the protocol description: every command's payload is read item by item, its reply items
// come from what the daemon holds (by the items' field keys), and its event from the event's
// items; what stays per command is the sensor's own behaviour (verification, the test results,
// subscription and injection).
#ifndef ZVT_SIMULATOR_H
#define ZVT_SIMULATOR_H

#include <map>
#include <string>
#include <vector>

#include "wire.h"

namespace zvt_simulator {

using namespace zvt_tools;

// What the simulator does instead of answering a command, for testing: close the event channel
// and answer, close the command channel without answering, or never answer.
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
};

// Prints "zvt_simulator: ", the UTC time and the text as one line; a failed write stops the
// simulator.
void log_line(const std::string &text);
// Values as the log shows them: "user id \"owner\", flags 1, switch_xy 0, ...".
std::string shown(const std::vector<Value> &values);

// One event: its description and values, laid out on the wire when it is sent.
struct Event {
    const zvt_protocol::Event *event;
    std::vector<Value> values;
};
// The event with the values given, item by item as it sends them.
Event make_event(uint32_t word, const std::vector<uint64_t> &numbers,
                 const std::vector<Bytes> &blocks = {});

// The simulated sensor and what the daemon holds across clients.
class Daemon {
public:
    explicit Daemon(const Options &options);
    const Options &options;
    const uint8_t width, height;
    const Bytes dead_pixels;  // column, then row, per dead pixel
    uint64_t verifications = 0;

    // The reply items of a command from what the daemon holds by their field keys (an item it
    // holds nothing for is zero), or with --derived-answers from the request's key; the
    // response code. A record a client sent is a setting kept, and answered with from then on.
    uint32_t answer(const Command &command, const Bytes &request, std::vector<Value> *reply);
    void keep(const std::vector<Value> &payload);
    // A subscription frame, with image state 1: a finger lies on the sensor, the image is valid.
    Event frame(uint32_t sequence) const;
    // --sequence-events: the payload of an event that can carry its sequence number.
    static void sequence_event(Event *event, uint32_t sequence);
    // --event-rate: the next event of the seeded stream.
    Event random_event(uint64_t *state) const;

private:
    std::map<std::string, Value> held_;
};

// One client: passes it the event channel, then serves its commands until it goes.
void serve_client(int client, zvte_socket_t *command, Daemon &daemon);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_H
