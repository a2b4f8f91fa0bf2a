// Command-line options of the simulator.
#ifndef ZVT_SIMULATOR_OPTIONS_H
#define ZVT_SIMULATOR_OPTIONS_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "socket_path.h"
#include "text.h"

namespace zvt_simulator {

// What the simulator does instead of answering a command, for testing.
enum class Fault {
    kCloseEvent,    // close the event channel, then answer as usual
    kCloseCommand,  // close the command channel without answering
    kStall,         // never answer; keep the connection until the client goes
};

// The two words of a test-result event.
struct TestResult {
    uint32_t qualifier = 0;
    uint32_t result = 0;
};

struct Options {
    std::string socket_path;  // --socket, else $ZVT_SOCKET, else /data/zvt/socket
    mode_t socket_mode = zvt_tools::kDefaultSocketMode;  // --socket-mode
    std::map<uint32_t, uint32_t> responses;  // command number -> response code other than OK
    std::map<uint32_t, Fault> faults;        // command number -> fault
    std::map<uint32_t, TestResult> test_results;  // test command number -> its event's words
    double frame_rate = 10.0;                // subscription frames per second
    uint8_t width = 128;
    uint8_t height = 160;
    std::vector<zvt_tools::Bytes> enrolled = {{'o', 'w', 'n', 'e', 'r'}};
    std::vector<uint32_t> finger_ids = {7, 8, 9};  // what the legacy database upgrade yields
    bool derived_answers = false;  // response codes and replies derived from the request
    bool sequence_events = false;  // events carry the channel's sequence number
    double event_rate = 0;         // random events per second, 0 for none
    uint64_t seed = 1;             // the random event stream's seed
};

// Fills options from argv; on kUsageError, error holds the reason.
zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error);

void print_usage(FILE *out);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_OPTIONS_H
