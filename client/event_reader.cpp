// The event reader's cold paths: blocks, the injection answer, the drop of a cut event and the
// refusals of a channel out of step.

#include <string.h>

#include "zvte_event_reader.h"
#include "zvte_internal.h"

using zvt_protocol::Kind;
using OutOfStep = zvte_event_place::OutOfStep;

namespace {

constexpr uint32_t kLengthWord = sizeof(uint32_t);
// The rest of a cut event is dropped through a buffer of this size.
constexpr size_t kDropChunk = 4096;

}  // namespace

EventReader::EventReader(zvte_connection *connection, const EventReport &report)
    : endpoint_(connection != nullptr ? connection->event_endpoint : nullptr),
      place_(connection != nullptr ? &zvte_state_of(connection)->events : &unpublished_),
      report_(report) {}

int32_t EventReader::place_word() const {
    int32_t word;
    memcpy(&word, place_->word, sizeof(word));
    return word;
}

uint32_t EventReader::length_word() const {
    uint32_t length;
    memcpy(&length, place_->length_word, sizeof(length));
    return length;
}

void EventReader::finish() {
    const OutOfStep refused = place_->out_of_step;
    *place_ = zvte_event_place{};
    place_->out_of_step = refused;
}

int EventReader::read_word() {
    if (endpoint_ == nullptr) return zvte_disconnected("zvte_wait_event");
    size_t moved;
    const int status = zvte_socket_detail::transfer<false>(
        endpoint_, place_->word + place_->word_have, sizeof(place_->word) - place_->word_have,
        &moved);
    place_->word_have += static_cast<uint32_t>(moved);
    return status;
}

int EventReader::next() {
    event_ = nullptr;
    if (place_->word_have != 0) {
        const int status = drop_cut_event();
        if (status != 0) return status;
    }
    const int status = read_word();
    if (status != 0) return status;
    word_ = place_word();
    event_ = zvt_protocol::find_event(static_cast<uint32_t>(word_));
    // A word that is no event has no payload: the next word follows it.
    if (event_ == nullptr) finish();
    return 0;
}

// Reads and drops what the daemon still sends of the event an earlier run left cut; an
// injection request not yet answered gets no image.
int EventReader::drop_cut_event() {
    if (place_->out_of_step != OutOfStep::kNo) {
        report_.out_of_step(place_->out_of_step);
        return -EIO;
    }
    int status = read_word();
    if (status != 0) return status;
    const zvt_protocol::Event *cut = zvt_protocol::find_event(static_cast<uint32_t>(place_word()));
    if (cut == nullptr) {
        report_.unknown(place_word());
        finish();
        return 0;
    }
    event_ = cut;
    while (!complete()) {
        status = move(nullptr, nullptr);
        if (status != 0) return status;
    }
    report_.dropped(*cut);
    finish();
    event_ = nullptr;
    return 0;
}

// A block: its length word, then its bytes into an allocation of their own (read) or a sink
// (dropped). A declared length over the bound is refused before anything is allocated: its bytes
// are never read, so the channel is out of step from there on. No room for the bytes gives
// -ENOMEM and leaves them on the channel as the rest of this event.
int EventReader::move_block(EventValue *value) {
    if (place_->moved < kLengthWord) {
        const int status =
            receive(place_->length_word + place_->moved, kLengthWord - place_->moved);
        if (status != 0) return status;
    }
    const uint32_t length = length_word();
    if (length > kMaxBlockLength) {
        place_->out_of_step = OutOfStep::kRefusedBlock;
        report_.refused_block(length);
        return -EMSGSIZE;
    }
    if (value == nullptr) {
        uint8_t sink[kDropChunk];
        while (place_->moved < kLengthWord + uint64_t{length}) {
            const uint64_t left = kLengthWord + uint64_t{length} - place_->moved;
            const int status = receive(sink, left < kDropChunk ? left : kDropChunk);
            if (status != 0) return status;
        }
        return 0;
    }
    if (length == 0) return 0;
    auto *data = static_cast<uint8_t *>(malloc(length));
    if (data == nullptr) return -ENOMEM;
    const int status = receive(data, length);
    if (status != 0) {
        free(data);
        return status;
    }
    value->data = data;
    value->length = length;
    return 0;
}

// The answer to an injection request: one length-prefixed block. Dropped, it is no image, or the
// rest of a no-image answer begun; an image answer cut after part of it went out cannot be
// finished, for its bytes are gone.
int EventReader::move_answer(const Answer *answer) {
    if (answer != nullptr) {
        memcpy(place_->length_word, &answer->length, kLengthWord);
        const int status = send(place_->length_word, kLengthWord);
        return status != 0 ? status : send(answer->image, answer->length);
    }
    if (place_->moved != 0 && length_word() != 0) {
        place_->out_of_step = OutOfStep::kCutAnswer;
        report_.out_of_step(place_->out_of_step);
        return -EIO;
    }
    if (place_->moved == 0) memset(place_->length_word, 0, kLengthWord);
    return send(place_->length_word + place_->moved, kLengthWord - place_->moved);
}

int EventReader::send(const void *src, uint64_t n) {
    size_t moved;
    const int status = zvte_socket_detail::transfer<true>(
        endpoint_, static_cast<unsigned char *>(const_cast<void *>(src)), static_cast<size_t>(n),
        &moved);
    place_->moved += moved;
    return status;
}
