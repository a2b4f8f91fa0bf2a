// Where the event loop stands in the event stream of one connection.
#ifndef ZVT_EVENT_CURSOR_H
#define ZVT_EVENT_CURSOR_H

#include <stdint.h>

namespace zvt {

// Kept with the published connection, not with a run of the loop, because the stream has no
// frame markers: a run that ends inside an event (cancelled, a signal, a failed read, a byte
// array that cannot be made) leaves the cursor where that event stopped, and the next run on the
// same connection reads and drops the rest of it before it waits for a new event word. Between
// events it is empty. Only the thread that runs the loop uses it.
struct EventCursor {
    // Bytes of the event word read: 0 between events, 1 to 3 inside the word, 4 once it is whole.
    uint32_t word_have = 0;
    uint8_t word[4] = {};
    // Once the word is whole: the index of the payload item in progress, and how many of its
    // bytes have moved (a block's length word counts as its first four; for the injection
    // answer, the bytes sent).
    uint32_t item = 0;
    uint64_t done = 0;
    // The length word of the block in progress, as far as it has been read.
    uint8_t length_word[4] = {};
    // The injection answer in progress is the empty one, whose rest can be sent again.
    bool empty_answer = false;
    // Why nothing can bring the event channel back in step, if so: an image answer cut after
    // part of it went out, or a block refused for its declared length (its bytes are not read).
    // Every later run refuses the channel.
    enum class OutOfStep : uint8_t { kNo, kCutAnswer, kRefusedBlock };
    OutOfStep out_of_step = OutOfStep::kNo;

    bool insideEvent() const { return word_have != 0; }
    // Back to between events (out_of_step stays).
    void clear() {
        const OutOfStep refused = out_of_step;
        *this = EventCursor();
        out_of_step = refused;
    }
};

}  // namespace zvt

#endif  // ZVT_EVENT_CURSOR_H
