// The protocol description (protocol/zvt_protocol.h) as the tools name it: commands by any of
// their spellings, response codes and the library's statuses.
#ifndef ZVT_TOOLS_PROTOCOL_H
#define ZVT_TOOLS_PROTOCOL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "zvt_protocol.h"

namespace zvt_tools {

using zvt_protocol::Command;
using zvt_protocol::Delivery;
using zvt_protocol::Event;
using zvt_protocol::Item;
using zvt_protocol::Items;
using zvt_protocol::Kind;
using zvt_protocol::Record;
using zvt_protocol::Show;

// Every command, in word order.
const std::vector<const Command *> &commands();
// The command of a word, or nullptr.
inline const Command *find_command(uint32_t word) { return zvt_protocol::find_command(word); }
// The command named by its tool name, zvtctl's subcommand, its constant or its number
// ("verify-user", "verify", "ZVTE_CMD_VERIFY_USER", "2"), or nullptr.
const Command *find_command(const std::string &spelling);
inline const Event *find_event(uint32_t word) { return zvt_protocol::find_event(word); }
// The event a command leads to, or nullptr.
inline const Event *event_of(const Command &command) {
    return command.event == 0 ? nullptr : find_event(command.event);
}
// The items of an event that the daemon sends, and those the library sends back (an answer).
Items sent_items(const Event &event);
Items answer_items(const Event &event);

// "OK", "FAILURE", "NOT_SUPPORTED", or "code 0x0000002A" for any other code.
std::string response_name(uint32_t code);
// A response code in the one form the tools print it: "0x00C03D06".
std::string response_code(uint32_t code);
// "OK" for 0, "-EIO" for -5, "PEER_CLOSED" for 1 (the peer closed the socket),
// "SOCKET_CONDITION" for 16 (a condition other than readiness), ...
std::string status_name(int status);
// What a status from the library means, in a few words.
std::string status_meaning(int status);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_PROTOCOL_H
