// The event reader: whole events from a connection's event channel, item by item in the shapes of
// the protocol description, resumable across runs. The Java bridge turns the events it reads into
// callbacks. Not exported.
#ifndef ZVTE_EVENT_READER_H
#define ZVTE_EVENT_READER_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zvt_protocol.h"
#include "zvte.h"
#include "zvte_event_place.h"
#include "zvte_socket_internal.h"

// One item as read: an integer (zero-extended), or a block's bytes, which it owns.
struct EventValue {
    uint64_t number = 0;
    uint8_t *data = nullptr;  // null for an empty block
    uint32_t length = 0;

    EventValue() = default;
    // Integers hold no block: no call into the allocator for them.
    ~EventValue() {
        if (data != nullptr) free(data);
    }
    EventValue(const EventValue &) = delete;
    EventValue &operator=(const EventValue &) = delete;
};

// What happens on the way that its user reports, at the moment it happens.
struct EventReport {
    // The rest of an event that an earlier run left cut was read and dropped.
    void (*dropped)(const zvt_protocol::Event &event);
    // A word cut inside by an earlier run turned out to be no event (it has no payload).
    void (*unknown)(int32_t word);
    // The channel is out of step: this run is refused.
    void (*out_of_step)(zvte_event_place::OutOfStep why);
    // A block declared longer than the bound was refused after its length word.
    void (*refused_block)(uint32_t length);
};

class EventReader {
public:
    // Reads connection's event channel from the place kept with it; a null connection fails
    // the first read as disconnected.
    EventReader(zvte_connection *connection, const EventReport &report);

    // Finishes what an earlier run left of a cut event, then reads the next event word. 0 with
    // event() set, or null (and word()) for a word that is no event; otherwise the status that
    // cut it, with the place kept where it stopped.
    int next();
    const zvt_protocol::Event *event() const { return event_; }
    int32_t word() const { return word_; }

    // Reads the event's next items into values, one after another, until one fails.
    template <typename... Values>
    int read(Values *...values) {
        int status = 0;
        ((status = status == 0 ? move(values, nullptr) : status), ...);
        return status;
    }
    // Sends the event's answer: the image, or no image when length is 0.
    int answer(const uint8_t *image, uint32_t length) {
        const Answer given = {image, length};
        return move(nullptr, &given);
    }
    // True once every item of the event has moved.
    bool complete() const { return event_ != nullptr && place_->item == event_->payload.count; }
    // The event is over: between events again.
    void finish();

private:
    struct Answer {
        const uint8_t *image;
        uint32_t length;
    };

    // The one routine that moves the current item: read into value, or dropped when value is
    // null; an answer item sends the answer given (dropped: no image, or the rest of the empty
    // answer begun).
    int move(EventValue *value, const Answer *answer) {
        const zvt_protocol::Item &item = event_->payload[place_->item];
        const uint32_t width = zvt_protocol::fixed_width(item);
        const int status =
            width != 0 ? move_fixed(value, width)
            : item.kind == zvt_protocol::Kind::kAnswer ? move_answer(answer)
                                                        : move_block(value);
        if (status == 0) {
            ++place_->item;
            place_->moved = 0;
        }
        return status;
    }

    // An integer item: into value, or into a sink.
    int move_fixed(EventValue *value, uint32_t width) {
        uint8_t bytes[sizeof(uint64_t)] = {};
        const int status = receive(bytes + place_->moved, width - place_->moved);
        if (status != 0 || value == nullptr) return status;
        // Host byte order, at the item's width.
        uint8_t byte;
        uint32_t word;
        uint64_t wide;
        switch (width) {
            case 1: memcpy(&byte, bytes, 1); value->number = byte; break;
            case 4: memcpy(&word, bytes, 4); value->number = word; break;
            default: memcpy(&wide, bytes, 8); value->number = wide; break;
        }
        return 0;
    }

    int move_block(EventValue *value);
    int move_answer(const Answer *answer);
    int drop_cut_event();
    int read_word();
    uint32_t length_word() const;
    int32_t place_word() const;

    // Reads n bytes into dst, counting what moved into the place.
    int receive(void *dst, uint64_t n) {
        size_t moved;
        const int status = zvte_socket_detail::transfer<false>(
            endpoint_, static_cast<unsigned char *>(dst), static_cast<size_t>(n), &moved);
        place_->moved += moved;
        return status;
    }
    int send(const void *src, uint64_t n);

    zvte_socket_t *endpoint_;
    zvte_event_place *place_;
    zvte_event_place unpublished_ = {};
    const EventReport &report_;
    const zvt_protocol::Event *event_ = nullptr;
    int32_t word_ = 0;  // the last event word read whole
};

#endif  // ZVTE_EVENT_READER_H
