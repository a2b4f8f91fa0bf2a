// Where the event reader stands in one connection's event stream; nothing here is exported.
#ifndef ZVTE_EVENT_PLACE_H
#define ZVTE_EVENT_PLACE_H

#include <stdint.h>

// Kept with the connection, not with a run of the reader, because the stream has no frame
// markers: a run that ends inside an event (cancelled, a signal, a failed read, a block with no
// room for its bytes, a byte array the bridge could not make) leaves the place where that event
// stopped, and the next run reads and drops the rest of it before it reads a new event word.
// Between events it is empty but for out_of_step.
struct zvte_event_place {
    // Why nothing can bring the event channel back in step, if so; every later run refuses it.
    enum class OutOfStep : uint8_t {
        kNo,
        kCutAnswer,     // an image answer was cut after part of it went out
        kRefusedBlock,  // a block was refused for its declared length; its bytes are unread
    };

    // Bytes of the event word read: 0 between events, 1 to 3 inside the word, 4 once it is whole.
    uint32_t word_have;
    uint8_t word[4];
    // Once the word is whole: the payload item in progress, and how many of its bytes have
    // crossed the channel (a block's or an answer's length word is its first four).
    uint32_t item;
    uint64_t moved;
    // The length word of the block or answer in progress, as far as it has crossed.
    uint8_t length_word[4];
    OutOfStep out_of_step;
};

#endif  // ZVTE_EVENT_PLACE_H
