// Names and numbers of the HAL protocol as the tools print and accept them: the command table,
// the event names, the response codes and the statuses that the library returns.
#ifndef ZVT_TOOLS_PROTOCOL_H
#define ZVT_TOOLS_PROTOCOL_H

#include <stdint.h>

#include <string>

#include "zvte.h"

namespace zvt_tools {

struct CommandInfo {
    uint32_t number;
    const char *name;      // the name the tools use, e.g. "get-sensor-info"
    const char *constant;  // the protocol constant, e.g. "ZVTE_CMD_GET_SENSOR_INFO"
    int32_t event;         // the event that reports the command's result, or 0
};

// Every command of the protocol, ordered by number.
const CommandInfo *commands(int *count);
// The command with this number, or nullptr.
const CommandInfo *find_command(uint32_t number);
// The command named by its tool name, its constant or its number ("selftest",
// "ZVTE_CMD_SELFTEST", "8"), or nullptr.
const CommandInfo *find_command(const std::string &name);

// "ZVTE_CB_SELFTESTRESULT" for 6; nullptr for a word that is no event.
const char *event_name(int32_t event);

// True for the test-result events, whose payload is a qualifier word and a result word.
bool is_test_result_event(int32_t event);

// "OK", "FAILURE", "NOT_SUPPORTED", or "code N" for any other response code.
std::string response_name(uint32_t code);

// "OK" for 0, "-EIO" for -5, "-EOPNOTSUPP" for -95, "1" for a closed peer, ...
std::string status_name(int status);
// A short explanation of what a status means coming from the library.
std::string status_meaning(int status);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_PROTOCOL_H
