// The one frame reader: a stream fed in pieces, and the same frames read through the library.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "wire.h"

namespace zvt_tools {
namespace {

bool is_block(Kind kind) {
    return kind == Kind::kBlock || kind == Kind::kText || kind == Kind::kAnswer;
}

// Bytes of the integer that opens an item: the value itself, or a block's length word.
uint32_t head_width(const Item &item) {
    if (is_block(item.kind)) return 4;
    return item.kind == Kind::kRecord || item.kind == Kind::kCounted
               ? 0
               : zvt_protocol::fixed_width(item);
}

// The first event that the library answers, for an answer that came without a request.
const Event *answered_event() {
    for (const Event &event : zvt_protocol::kEvents)
        if (answer_items(event).count > 0) return &event;
    return nullptr;
}

}  // namespace

StreamDecoder::StreamDecoder(Stream stream, Expectations *expectations, uint32_t keep_bytes,
                             FrameSink sink)
    : stream_(stream),
      expectations_(expectations),
      keep_bytes_(keep_bytes),
      sink_(std::move(sink)) {}

void StreamDecoder::begin() {
    frame_ = Frame();
    frame_.stream = stream_;
    fill_ = 0;
    if (stream_ == Stream::kCommands || stream_ == Stream::kEvents) {
        phase_ = Phase::kWord;
    } else if (stream_ == Stream::kReplies) {
        frame_.unsolicited = expectations_->replies.empty();
        if (!frame_.unsolicited) {
            frame_.has_word = true;
            frame_.word = expectations_->replies.front();
            expectations_->replies.pop_front();
            frame_.command = find_command(frame_.word);
            frame_.unknown = frame_.command == nullptr;
        }
        start(frame_.command != nullptr ? frame_.command->reply : zvt_protocol::kNoItems);
    } else {
        frame_.unsolicited = expectations_->answers.empty();
        frame_.event = frame_.unsolicited ? answered_event() : expectations_->answers.front();
        if (!frame_.unsolicited) expectations_->answers.pop_front();
        start(answer_items(*frame_.event));
    }
}

void StreamDecoder::after_word() {
    frame_.has_word = true;
    frame_.word = static_cast<uint32_t>(little_endian(head_, 4));
    if (stream_ == Stream::kCommands) {
        // The reply's shape follows from the word alone: a daemon may answer before the payload
        // has come whole.
        expectations_->replies.push_back(frame_.word);
        frame_.command = find_command(frame_.word);
        frame_.unknown = frame_.command == nullptr;
        start(frame_.command != nullptr ? frame_.command->payload : zvt_protocol::kNoItems);
        return;
    }
    frame_.event = find_event(frame_.word);
    frame_.unknown = frame_.event == nullptr;
    if (frame_.event != nullptr && answer_items(*frame_.event).count > 0)
        expectations_->answers.push_back(frame_.event);
    start(frame_.event != nullptr ? sent_items(*frame_.event) : zvt_protocol::kNoItems);
}

void StreamDecoder::start(const Items &items) {
    items_ = items;
    index_ = 0;
    phase_ = Phase::kItems;
    open_items();
}

// Opens the item at index_; one that needs no bytes is whole at once, and the next opens.
void StreamDecoder::open_items() {
    for (; index_ < items_.count; ++index_) {
        Value value;
        value.item = &items_[index_];
        const uint64_t count = frame_.items.empty() ? 0 : frame_.items.back().number;
        fill_ = 0;
        in_body_ = head_width(*value.item) == 0;
        body_left_ = value.item->kind == Kind::kRecord    ? value.item->record->size
                     : value.item->kind == Kind::kCounted ? count * 4
                                                          : 0;
        if (value.item->kind == Kind::kCounted) value.number = count;
        value.complete = in_body_ && body_left_ == 0;
        frame_.items.push_back(std::move(value));
        if (!frame_.items.back().complete) return;
    }
}

size_t StreamDecoder::take_word(const uint8_t *data, size_t length, uint64_t now_us) {
    const size_t used = std::min<size_t>(4 - fill_, length);
    memcpy(head_ + fill_, data, used);
    fill_ += static_cast<uint32_t>(used);
    frame_.word_bytes = fill_;
    if (fill_ < 4) return used;
    if (phase_ == Phase::kWord) {
        after_word();
    } else {
        frame_.has_response = true;
        frame_.response = static_cast<uint32_t>(little_endian(head_, 4));
        finish(now_us);
    }
    return used;
}

size_t StreamDecoder::take_item(const uint8_t *data, size_t length) {
    Value &value = frame_.items.back();
    size_t used = 0;
    if (!in_body_) {
        const uint32_t width = head_width(*value.item);
        used = std::min<size_t>(width - fill_, length);
        memcpy(head_ + fill_, data, used);
        fill_ += static_cast<uint32_t>(used);
        value.received += used;
        if (fill_ < width) return used;
        value.number = little_endian(head_, width);
        in_body_ = true;
        body_left_ = is_block(value.item->kind) ? value.number : 0;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, length - used));
    const size_t limit = value.item->kind == Kind::kRecord    ? value.item->record->size
                         : value.item->kind == Kind::kCounted ? kMaxListedWords * 4
                                                              : keep_bytes_;
    const size_t keep = std::min(take, limit - std::min(limit, value.bytes.size()));
    value.bytes.insert(value.bytes.end(), data + used, data + used + keep);
    body_left_ -= take;
    value.received += take;
    if (body_left_ == 0) {
        value.complete = true;
        ++index_;
        open_items();
    }
    return used + take;
}

void StreamDecoder::feed(const uint8_t *data, size_t length, uint64_t now_us) {
    for (;;) {
        if (phase_ == Phase::kLost) {
            lost_ += length;
            return;
        }
        if (phase_ == Phase::kItems && index_ == items_.count) {
            if (stream_ != Stream::kReplies) {
                finish(now_us);
                continue;
            }
            phase_ = Phase::kResponse;
            fill_ = 0;
            frame_.word_bytes = 0;
        }
        if (length == 0) return;
        if (phase_ == Phase::kIdle) {
            begin();
            continue;
        }
        const size_t used =
            phase_ == Phase::kItems ? take_item(data, length) : take_word(data, length, now_us);
        data += used;
        length -= used;
    }
}

size_t StreamDecoder::needed() const {
    if (phase_ == Phase::kWord || phase_ == Phase::kResponse) return 4 - fill_;
    if (phase_ != Phase::kItems || index_ >= items_.count) return 1;
    if (!in_body_) return head_width(items_[index_]) - fill_;
    return static_cast<size_t>(std::max<uint64_t>(1, body_left_));
}

void StreamDecoder::finish(uint64_t now_us) {
    frame_.time_us = now_us;
    // After an unknown event word nothing more can be framed: its payload is unknown.
    phase_ = stream_ == Stream::kEvents && frame_.unknown ? Phase::kLost : Phase::kIdle;
    Frame done = std::move(frame_);
    frame_ = Frame();
    sink_(done);
}

void StreamDecoder::end(uint64_t now_us) {
    if (phase_ == Phase::kLost) {
        if (lost_ == 0) return;
        frame_ = Frame();
        frame_.stream = stream_;
        frame_.undecoded = lost_;
        lost_ = 0;
        finish(now_us);
        return;
    }
    if (phase_ != Phase::kIdle) {
        frame_.cut = true;
        finish(now_us);
    }
    // What is still expected never got a byte.
    while ((stream_ == Stream::kReplies && !expectations_->replies.empty()) ||
           (stream_ == Stream::kAnswers && !expectations_->answers.empty())) {
        begin();
        frame_.cut = true;
        finish(now_us);
    }
}

int read_library_event(zvte_connection *connection, Frame *frame, const LibraryCall &each) {
    auto run = [&each](const std::function<int()> &call) { return each ? each(call) : call(); };
    *frame = Frame();
    frame->stream = Stream::kEvents;
    frame->cut = true;
    // What each library call gives goes to the event stream's reader as the bytes it stands for.
    Expectations expectations;
    bool whole = false;
    StreamDecoder decoder(Stream::kEvents, &expectations, UINT32_MAX, [&](const Frame &done) {
        *frame = done;
        whole = !done.cut;
    });
    int32_t word = 0;
    int status = run([&] { return zvte_wait_event(connection, &word); });
    Bytes bytes;
    for (append_number(&bytes, static_cast<uint32_t>(word), 4); status == 0 && !whole;) {
        decoder.feed(bytes.data(), bytes.size(), 0);
        const Value *value =
            decoder.current().items.empty() ? nullptr : &decoder.current().items.back();
        if (whole || value == nullptr) break;
        uint8_t *data = nullptr;
        uint32_t length = static_cast<uint32_t>(decoder.needed());
        bytes.clear();
        if (is_block(value->item->kind)) {
            status = run([&] { return zvte_get_byte_buffer_msg(connection, &data, &length); });
            append_number(&bytes, length, 4);
            if (data != nullptr) bytes.insert(bytes.end(), data, data + length);
            free(data);
        } else {
            bytes.resize(length);
            status = run([&] { return zvte_get_msg(connection, bytes.data(), length); });
        }
    }
    if (status != 0) decoder.end(0);
    return status;
}

}  // namespace zvt_tools
