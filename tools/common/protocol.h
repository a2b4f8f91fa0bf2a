// Names and numbers of the HAL protocol as the tools print and accept them: the command table,
// the event names, the response codes and the statuses that the library returns.
#ifndef ZVT_TOOLS_PROTOCOL_H
#define ZVT_TOOLS_PROTOCOL_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "text.h"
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

// How zvtctl shows an item's value as a field.
enum class Show {
    kUnsigned,   // a number
    kSigned,     // a number, sign-extended from its width
    kHex,        // 64-bit values as "0x" and 16 digits; blocks as lowercase hex
    kByteCount,  // a block by its length (the bytes are kept for the caller)
};

struct ItemInfo {
    const char *name;  // e.g. "flags", "navigation record"
    ItemKind kind;
    uint32_t size;     // the record's size for kRecord; the fixed width otherwise (0 for lists)
    bool terminated = false;  // a kBlock that carries a text with its terminating NUL
    const char *field = nullptr;  // zvtctl's field name, e.g. "finger_id"; nullptr: the name
    Show show = Show::kUnsigned;
};

// A list of items; count 0 for none.
struct ItemList {
    const ItemInfo *items;
    int count;
};

// Defines the ItemList name over the items given, for the table's rows; kNone has no items.
#define ZVT_ITEMS(name, ...)                      \
    const ItemInfo name##_items[] = {__VA_ARGS__}; \
    constexpr ItemList name = {name##_items, sizeof(name##_items) / sizeof(ItemInfo)}
constexpr ItemList kNone = {nullptr, 0};

// A command's values as the library's functions take and give them: the payload's blocks and
// words in the order they travel, the records, and the room for what the reply brings.
struct CommandValues {
    std::vector<Bytes> blocks;             // a terminated block without its NUL
    std::vector<uint32_t> words;
    zvte_navigation_config navigation{};   // sent by config-navigation, received by the get
    zvte_sensor_info sensor{};             // received by get-sensor-info
    std::vector<uint32_t> finger_ids;      // the room for finger ids (its size), then those come
    uint32_t finger_id_count = 0;          // how many came
    // config-navigation from a command line: the fields to change in the daemon's record.
    std::vector<std::pair<std::string, int32_t>> changes;
};

// How a command is given on a command line: zvtctl's subcommand for it and that one's help.
struct CommandLineForm {
    // The subcommand that sends the command first, also a spelling of the command that every
    // tool takes (e.g. "sensor-info"); nullptr for a command that zvtctl sends only itself.
    const char *subcommand;
    const char *summary;        // one line of zvtctl's help, within 56 columns
    const char *usage = "";     // the arguments, e.g. "USER_ID [LABEL]"
    const char *details = "";   // paragraphs separated by '\n'
    // Fills the payload from the arguments: true, or false with *error set ("expects USER_ID").
    // nullptr: the command takes no arguments.
    bool (*parse)(const std::vector<std::string> &arguments, CommandValues *values,
                  std::string *error) = nullptr;
};

struct CommandInfo {
    uint32_t number;
    const char *name;      // the name the tools use, e.g. "get-sensor-info"
    const char *constant;  // the protocol constant, e.g. "ZVTE_CMD_GET_SENSOR_INFO"
    int32_t event;         // the event that reports the command's result, or 0
    ItemList payload;      // what follows the command word, library to daemon
    ItemList reply;        // what the daemon sends before the response code
    // Sends the command through the library's function for it, with the payload of values, and
    // leaves the reply there. Returns what the function returns: a status, or for
    // legacy-db-pre-upgrade the value with every failure folded in.
    int64_t (*send)(zvte_connection *connection, CommandValues *values);
    CommandLineForm form;
};

struct EventInfo {
    int32_t word;
    const char *name;  // "ZVTE_CB_SELFTESTRESULT"
    ItemList payload;  // what follows the event word, daemon to library
    bool answered;     // true when the library answers it with one byte buffer (injection)
};

// Every command of the protocol, ordered by number.
const CommandInfo *commands(int *count);
// The same commands in the order zvtctl's help lists them: the sensor tests, authentication, the
// sensor, navigation, images, the legacy database.
const std::vector<const CommandInfo *> &listed_commands();
// The command with this number, or nullptr.
const CommandInfo *find_command(uint32_t number);
// The command named by its tool name, its subcommand, its constant or its number
// ("verify-user", "verify", "ZVTE_CMD_VERIFY_USER", "2"), or nullptr.
const CommandInfo *find_command(const std::string &name);

// "ZVTE_CB_SELFTESTRESULT" for 6; nullptr for a word that is no event.
const char *event_name(int32_t event);

// The event with this word, or nullptr.
const EventInfo *find_event(int32_t event);

// The payload bytes that the library sends for these values, item by item.
Bytes payload_bytes(const CommandInfo &command, const CommandValues &values);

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
