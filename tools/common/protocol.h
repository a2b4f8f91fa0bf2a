// Names and numbers of the HAL protocol as the tools print and accept them: the command table,
// the event names, the response codes and the statuses that the library returns.
#ifndef ZVT_TOOLS_PROTOCOL_H
#define ZVT_TOOLS_PROTOCOL_H

#include <stdint.h>

#include <string>

#include "zvte.h"

namespace zvt_tools {

// One item of a frame on either channel, in the order it travels.
enum class ItemKind {
    kByte,      // 1 byte
    kWord,      // 32-bit word
    kLong,      // 64-bit word
    kRecord,    // a fixed-size record of `size` bytes
    kBlock,     // a length-prefixed byte buffer: a 32-bit length, then that many bytes
    kWordList,  // a 32-bit count n, then n 32-bit words
};

struct ItemInfo {
    const char *name;  // e.g. "flags", "navigation record"
    ItemKind kind;
    uint32_t size;     // the record's size for kRecord; the fixed width otherwise (0 for lists)
    bool terminated = false;  // a kBlock that carries a text with its terminating NUL
};

// A list of items; count 0 for none.
struct ItemList {
    const ItemInfo *items;
    int count;
};

struct CommandInfo {
    uint32_t number;
    const char *name;      // the name the tools use, e.g. "get-sensor-info"
    const char *constant;  // the protocol constant, e.g. "ZVTE_CMD_GET_SENSOR_INFO"
    int32_t event;         // the event that reports the command's result, or 0
    ItemList payload;      // what follows the command word, library to daemon
    ItemList reply;        // what the daemon sends before the response code
    const char *aliases;   // other accepted spellings, comma-separated, or ""
};

struct EventInfo {
    int32_t word;
    const char *name;  // "ZVTE_CB_SELFTESTRESULT"
    ItemList payload;  // what follows the event word, daemon to library
    bool answered;     // true when the library answers it with one byte buffer (injection)
};

// Every command of the protocol, ordered by number.
const CommandInfo *commands(int *count);
// The command with this number, or nullptr.
const CommandInfo *find_command(uint32_t number);
// The command named by its tool name, one of its aliases, its constant or its number
// ("selftest", "ZVTE_CMD_SELFTEST", "8"), or nullptr.
const CommandInfo *find_command(const std::string &name);

// "ZVTE_CB_SELFTESTRESULT" for 6; nullptr for a word that is no event.
const char *event_name(int32_t event);

// The event with this word, or nullptr.
const EventInfo *find_event(int32_t event);

// Bytes of an item of fixed width (kByte, kWord, kLong, kRecord); 0 for the variable kinds.
uint32_t fixed_width(const ItemInfo &item);

// What the library sends back on the event channel for an event with `answered` set: one
// length-prefixed byte buffer, the image.
ItemList answer_items();

// True for the commands that a daemon may leave out (answer NOT_SUPPORTED): the factory image
// tests, the calibration tests, image subscription and injection, the legacy database.
bool may_be_unsupported(const CommandInfo &command);

// True for the test-result events, whose payload is a qualifier word and a result word.
bool is_test_result_event(int32_t event);

// "OK", "FAILURE", "NOT_SUPPORTED", or "code N" for any other response code.
std::string response_name(uint32_t code);

// "OK" for 0, "-EIO" for -5, "-EOPNOTSUPP" for -95, "PEER_CLOSED" for 1 (the peer closed the
// socket), "SOCKET_CONDITION" for 16 (a condition other than readiness), ...
std::string status_name(int status);
// A short explanation of what a status means coming from the library.
std::string status_meaning(int status);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_PROTOCOL_H
