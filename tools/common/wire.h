// The protocol description (protocol/zvt_protocol.h) as every tool names, reads, writes and
// shows it: one Value per item, the one encoder, the one frame reader (fed pieces of any size),
// the same frames read through the library, every command sent through its exported function.
#ifndef ZVT_TOOLS_WIRE_H
#define ZVT_TOOLS_WIRE_H

#include <deque>

#include "tools.h"
#include "zvt_protocol.h"
#include "zvte.h"

namespace zvt_tools {

// --- the description as the tools name it (wire.cpp) ---

using zvt_protocol::Command;
using zvt_protocol::Delivery;
using zvt_protocol::Event;
using zvt_protocol::Item;
using zvt_protocol::Items;
using zvt_protocol::Kind;
using zvt_protocol::Record;
using zvt_protocol::Show;

const std::vector<const Command *> &commands();
inline const Command *find_command(uint32_t word) { return zvt_protocol::find_command(word); }
// The command named by its tool name, zvtctl's subcommand, its constant or its number
// ("verify-user", "verify", "ZVTE_CMD_VERIFY_USER", "2"), or nullptr.
const Command *find_command(const std::string &spelling);
inline const Event *find_event(uint32_t word) { return zvt_protocol::find_event(word); }
inline const Event *event_of(const Command &command) {
    return command.event == 0 ? nullptr : find_event(command.event);
}
// The items of an event the daemon sends, and those the library sends back (an answer).
Items sent_items(const Event &event);
Items answer_items(const Event &event);

// "OK", "FAILURE", "NOT_SUPPORTED", or "code 0x0000002A" for any other code.
std::string response_name(uint32_t code);
// A response code in the one form the tools print it: "0x00C03D06".
std::string response_code(uint32_t code);
// "OK", "-EIO", "PEER_CLOSED" for 1 (the peer closed), "SOCKET_CONDITION" for 16, ...
std::string status_name(int status);
std::string status_meaning(int status);

// --- values and frames (wire.cpp) ---

// One item, as far as it came.
struct Value {
    const Item *item = nullptr;
    uint64_t number = 0;    // the integer; a block's length; counted words' count
    Bytes bytes;            // a record, a block's content, counted words: as far as they were kept
    uint64_t received = 0;  // bytes of it that came, a length word included
    bool complete = false;

    bool size_known() const;     // whole, or its length word came
    uint64_t wire_size() const;  // its bytes on the wire, as far as its size is known
};

Value number_value(const Item &item, uint64_t number);
// A record, block, text (without its NUL) or answer, or counted words as their bytes.
Value bytes_value(const Item &item, Bytes bytes);
// The values on the wire: integers little-endian, blocks after their length word, texts with NUL.
Bytes encode(const std::vector<Value> &values);
constexpr size_t kMaxListedWords = 256;

struct Field {
    enum class Kind { kNumber, kText, kHex, kNumbers };
    std::string name;
    std::string value;  // numbers in decimal, texts as they are, bytes in hex, "7,8,9"
    Kind kind;
};
// The fields of one whole value: a number as its item's Show says, a record by its own fields.
void add_fields(const Value &value, std::vector<Field> *fields);
// A record's fields in order; padding (no Java counterpart, no size) is not shown.
std::vector<Field> record_fields(const Record &record, const uint8_t *bytes);
inline bool shown_field(const zvt_protocol::Field &field) {
    return field.kind != zvt_protocol::FieldKind::kUnsigned || field.java != nullptr;
}
// Sets a 32-bit field by its name; false for no such field.
bool set_record_field(const Record &record, Bytes *bytes, const std::string &name, int64_t value);
// A text field quoted (quoted_text), an empty value of another kind "(none)".
std::string field_text(const Field &field);
std::string field_json(const Field &field);
std::string fields_json(const std::vector<Field> &fields);
std::string join_fields(const std::vector<Field> &fields);

enum class Stream {
    kCommands,  // command channel, library to daemon
    kReplies,   // command channel, daemon to library
    kEvents,    // event channel, daemon to library
    kAnswers,   // event channel, library to daemon
};

struct Frame {
    uint64_t time_us = 0;   // monotonic clock when it was complete (or cut)
    uint64_t start_us = 0;  // when its first byte came
    Stream stream = Stream::kCommands;
    bool has_word = false;             // false when not even the command or event word came whole
    uint32_t word = 0;                 // command or event word; a reply's: the command it answers
    const Command *command = nullptr;  // commands and replies, when known
    const Event *event = nullptr;      // events, and the request an answer is for
    std::vector<Value> items;          // in wire order
    bool has_response = false;
    uint32_t response = 0;
    uint32_t word_bytes = 0;   // bytes of the leading word (a reply's: of its response code)
    bool cut = false;          // the stream ended inside this frame
    bool unsolicited = false;  // a reply with no command before it, an answer with no request
    bool unknown = false;      // a word the description does not hold
    // Events: bytes after an unknown event word, which cannot be framed; handed on at the end.
    uint64_t undecoded = 0;
};

using FrameSink = std::function<void(const Frame &)>;

// The commands waiting for their reply, the requests waiting for their answer.
struct Expectations {
    std::deque<uint32_t> replies;
    std::deque<const Event *> answers;
};

class StreamDecoder {
public:
    // keep_bytes: the leading bytes of each block kept for printing.
    StreamDecoder(Stream stream, Expectations *expectations, uint32_t keep_bytes, FrameSink sink);
    void feed(const uint8_t *data, size_t length, uint64_t now_us);
    // Bytes that certainly belong to the frame in progress (at least 1).
    size_t needed() const;
    const Frame &current() const { return frame_; }
    // The stream ended: the frame in progress and every reply or answer expected are handed on cut.
    void end(uint64_t now_us);

private:
    enum class Phase { kIdle, kWord, kItems, kResponse, kLost };

    void begin();
    void after_word();
    void start(const Items &items);
    void open_items();
    size_t take_word(const uint8_t *data, size_t length, uint64_t now_us);
    size_t take_item(const uint8_t *data, size_t length);
    void finish(uint64_t now_us);

    Stream stream_;
    Expectations *expectations_;
    uint32_t keep_bytes_;
    FrameSink sink_;
    Phase phase_ = Phase::kIdle;
    Frame frame_;
    Items items_ = zvt_protocol::kNoItems;
    uint32_t index_ = 0;
    uint8_t head_[8] = {};  // the word, the response code, or an item's integer or length
    uint32_t fill_ = 0;
    bool in_body_ = false;
    uint64_t body_left_ = 0;
    uint64_t lost_ = 0;
};

using LibraryCall = std::function<int(const std::function<int()> &call)>;

// Reads one event through the library's calls (each through `each` when given) into a frame as
// the event stream's reader makes it; the first non-zero status, with the frame cut.
int read_library_event(zvte_connection *connection, Frame *frame,
                       const LibraryCall &each = nullptr);

// Sends the command through the library's function for it and fills one value per reply item
// (records whatever the status), with room for capacity finger identifiers. What the function
// returns: a status, or the pre-upgrade value.
int64_t library_call(zvte_connection *connection, const Command &command,
                     const std::vector<Value> &payload, std::vector<Value> *reply,
                     uint32_t capacity = zvt_protocol::kFingerIdCapacity);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_WIRE_H
