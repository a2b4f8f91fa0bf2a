// The tools' one reader of frames: the four byte streams between the library and the daemon,
// decoded frame by frame from the protocol table. A stream is fed the bytes as they pass, in
// pieces of any size, and hands every frame to a sink once it is complete, or cut short when the
// stream ends. The tracer feeds it what it relays, the conformance kit what it reads on a raw
// socket; zvtctl, which reads through the library item by item, builds the same DecodedItem.
#ifndef ZVT_TOOLS_FRAMES_H
#define ZVT_TOOLS_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "protocol.h"
#include "text.h"
#include "zvte.h"

namespace zvt_tools {

enum class Stream {
    kCommands,  // command channel, library to daemon
    kReplies,   // command channel, daemon to library
    kEvents,    // event channel, daemon to library
    kAnswers,   // event channel, library to daemon
};

// One item as far as it arrived.
struct DecodedItem {
    const ItemInfo *info = nullptr;
    uint64_t value = 0;      // kByte, kWord, kLong: the value; kBlock: the length; kWordList: n
    Bytes bytes;             // kRecord: the record; kBlock: its first bytes (up to the limit)
    std::vector<uint32_t> words;  // kWordList: the words (up to the limit)
    uint64_t received = 0;   // bytes of this item that arrived, its length word included
    bool complete = false;

    // True once the size is known: a whole fixed item, or the length word or count arrived.
    bool size_known() const {
        const bool variable = info->kind == ItemKind::kBlock || info->kind == ItemKind::kWordList;
        return complete || (variable && received >= 4);
    }
    // Bytes the item has on the wire, as far as its size is known.
    uint64_t wire_size() const {
        if (info->kind == ItemKind::kBlock) return 4 + value;
        if (info->kind == ItemKind::kWordList) return 4 + value * 4;
        return fixed_width(*info);
    }
};

struct Frame {
    uint64_t time_us = 0;  // monotonic clock when the frame was complete (or cut)
    Stream stream = Stream::kCommands;
    bool has_word = false;  // false when not even the command or event word arrived whole
    uint32_t word = 0;      // command or event word; for a reply, the command it answers
    const CommandInfo *command = nullptr;  // kCommands, kReplies: the command, if known
    const EventInfo *event = nullptr;      // kEvents: the event, if known
    std::vector<DecodedItem> items;        // payload, reply items or the answer, in wire order
    bool has_response = false;
    uint32_t response = 0;
    uint32_t word_bytes = 0;  // bytes of the leading word (or of the response code) that arrived
    bool cut = false;         // the stream ended inside this frame
    bool unsolicited = false; // a reply with no command before it, an answer with no request
    bool unknown = false;     // a command or event word that the table does not hold
    // Event stream: bytes that came after an unknown event word, which cannot be framed (its
    // payload is unknown); handed on once, when the stream ends.
    uint64_t undecoded = 0;
};

using FrameSink = std::function<void(const Frame &)>;

// What the command stream tells the reply stream (the commands waiting for their reply) and the
// event stream tells the answer stream (the injection requests waiting for their answer).
struct Expectations {
    std::deque<uint32_t> replies;  // command words, oldest first
    int answers = 0;
};

class StreamDecoder {
public:
    // keep_bytes: how many leading bytes of each buffer to keep for printing.
    StreamDecoder(Stream stream, Expectations *expectations, uint32_t keep_bytes, FrameSink sink);

    void feed(const uint8_t *data, size_t length, uint64_t now_us);
    // Bytes that certainly belong to the frame in progress: a reader that takes no more than
    // this never reads into the next frame (at least 1; 1 also between frames).
    size_t needed() const;
    // The frame in progress, as far as it came.
    const Frame &current() const { return frame_; }
    // The stream has ended: a frame in progress is handed on as cut, and on the reply stream
    // every command still waiting gets a cut reply.
    void end(uint64_t now_us);

private:
    // kLost: after an unknown event word nothing more of the stream can be framed.
    enum class Phase { kIdle, kWord, kItems, kResponse, kLost };

    void begin_frame();
    void after_word();
    void start_items(const ItemList &items);
    // Consumes bytes of the current item; returns how many.
    size_t feed_item(const uint8_t *data, size_t length);
    void next_item();
    void finish(uint64_t now_us);

    Stream stream_;
    Expectations *expectations_;
    uint32_t keep_bytes_;
    FrameSink sink_;

    Phase phase_ = Phase::kIdle;
    Frame frame_;
    uint8_t word_[4] = {0, 0, 0, 0};
    uint32_t word_fill_ = 0;
    ItemList items_ = {nullptr, 0};
    int item_index_ = 0;
    // The current item: its fixed part (value, length word or count) and how much of the
    // variable part is still missing.
    uint8_t head_[8] = {0};
    uint32_t head_fill_ = 0;
    uint64_t body_left_ = 0;
    bool in_body_ = false;
    uint8_t list_word_[4] = {0};
    uint32_t list_word_fill_ = 0;
    bool lost_ = false;
    uint64_t lost_bytes_ = 0;
};

// Runs one library call and returns its status; a caller may bound it with a deadline.
using LibraryCall = std::function<int(const std::function<int()> &call)>;

// Reads one event through the library's client: its word by zvte_wait_event, then each payload
// item of the table by zvte_get_msg or zvte_get_byte_buffer_msg, into the same frame the event
// stream's decoder makes (blocks kept whole). Every library call goes through `each` when it is
// given. Returns the first non-zero status; the frame is then cut, and an item that did not
// come is its last, not complete. A word outside the table ends the read with the frame unknown.
int read_library_event(zvte_connection *connection, Frame *frame,
                       const LibraryCall &each = nullptr);

// Words of a word list kept for printing.
constexpr size_t kMaxListedWords = 256;

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_FRAMES_H
