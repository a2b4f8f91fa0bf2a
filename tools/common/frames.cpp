/*
 * Cuts a byte stream into protocol frames with a state machine that can stop and resume at any
 * byte. feed() takes a frame through its phases: the leading word of a command or event, the items
 * its table entry lists, the response code of a reply; finish() then hands it to the sink. Replies
 * and answers do not say what they belong to, so their decoders read the shared Expectations that
 * the command and event decoders fill, and requests must be fed before what responds to them.
 * read_library_event fills the same Frame by pulling items through the client library.
 */
#include "frames.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace zvt_tools {
namespace {

// Bytes of the fixed part that opens an item: the value itself, or the length word or count.
uint32_t head_width(const ItemInfo &item) {
    // A record has no head: next_item starts it in its body, with the size from the table.
    if (item.kind == ItemKind::kRecord) return 0;
    const bool counted = item.kind == ItemKind::kBlock || item.kind == ItemKind::kWordList;
    return counted ? 4 : fixed_width(item);
}

}  // namespace

StreamDecoder::StreamDecoder(Stream stream, Expectations *expectations, uint32_t keep_bytes,
                             FrameSink sink)
    : stream_(stream), expectations_(expectations), keep_bytes_(keep_bytes),
      sink_(std::move(sink)) {}

void StreamDecoder::begin_frame() {
    frame_ = Frame();
    frame_.stream = stream_;
    word_fill_ = 0;
    switch (stream_) {
        case Stream::kCommands:
        case Stream::kEvents:
            phase_ = Phase::kWord;
            break;
        case Stream::kReplies:
            // With no command waiting the shape of the reply is unknown, so it is read as a bare
            // response code.
            if (expectations_->replies.empty()) {
                frame_.unsolicited = true;
                start_items({nullptr, 0});
            } else {
                frame_.has_word = true;
                frame_.word = expectations_->replies.front();
                // Taken off the queue when the reply begins, not when it is complete, so end()
                // does not report a half-read reply a second time as one still waiting.
                expectations_->replies.pop_front();
                frame_.command = find_command(frame_.word);
                frame_.unknown = frame_.command == nullptr;
                start_items(frame_.command != nullptr ? frame_.command->reply : ItemList{nullptr, 0});
            }
            break;
        case Stream::kAnswers:
            if (expectations_->answers > 0) {
                --expectations_->answers;
            } else {
                frame_.unsolicited = true;
            }
            start_items(answer_items());
            break;
    }
}

void StreamDecoder::after_word() {
    frame_.has_word = true;
    frame_.word = static_cast<uint32_t>(little_endian(word_, 4));
    frame_.word_bytes = 4;
    if (stream_ == Stream::kCommands) {
        // The reply's shape follows from the word alone: a daemon may answer before the payload
        // has arrived whole (an unknown word has none as far as anybody knows).
        expectations_->replies.push_back(frame_.word);
        frame_.command = find_command(frame_.word);
        frame_.unknown = frame_.command == nullptr;
        start_items(frame_.command != nullptr ? frame_.command->payload : ItemList{nullptr, 0});
    } else {
        frame_.event = find_event(static_cast<int32_t>(frame_.word));
        frame_.unknown = frame_.event == nullptr;
        // Counted as soon as the event word is in, so an answer that comes before the rest of the
        // event is still expected.
        if (frame_.event != nullptr && frame_.event->answered) ++expectations_->answers;
        start_items(frame_.event != nullptr ? frame_.event->payload : ItemList{nullptr, 0});
    }
}

void StreamDecoder::start_items(const ItemList &items) {
    items_ = items;
    // next_item increments first, so -1 leads to item 0. With an empty list the index becomes 0,
    // which equals the count, and feed() sees the items as done.
    item_index_ = -1;
    phase_ = Phase::kItems;
    next_item();
}

void StreamDecoder::next_item() {
    ++item_index_;
    head_fill_ = 0;
    in_body_ = false;
    body_left_ = 0;
    list_word_fill_ = 0;
    // Past the last item nothing is appended and items.back() is still the finished one, or does
    // not exist, so users of back() must check the index first.
    if (item_index_ >= items_.count) return;
    DecodedItem item;
    item.info = &items_.items[item_index_];
    if (item.info->kind == ItemKind::kRecord) {
        in_body_ = true;
        body_left_ = item.info->size;
        item.complete = body_left_ == 0;
    }
    frame_.items.push_back(std::move(item));
}

// Works on the current item only and may use less than it was given; feed() offers the rest to the
// next item. An item can end without a body byte, as an empty block does after its length word.
size_t StreamDecoder::feed_item(const uint8_t *data, size_t length) {
    DecodedItem &item = frame_.items.back();
    const ItemInfo &info = *item.info;
    size_t used = 0;
    if (!in_body_) {
        const uint32_t width = head_width(info);
        const size_t take = std::min<size_t>(width - head_fill_, length);
        memcpy(head_ + head_fill_, data, take);
        head_fill_ += static_cast<uint32_t>(take);
        item.received += take;
        used = take;
        if (head_fill_ < width) return used;
        item.value = little_endian(head_, width);
        if (info.kind == ItemKind::kBlock) {
            // A length word of 05 00 00 00 leaves 5 body bytes to come, and the item ends with 9
            // bytes received.
            body_left_ = item.value;
        } else if (info.kind == ItemKind::kWordList) {
            // The count is held in 64 bits, so even the largest 32-bit count times 4 does not
            // overflow.
            body_left_ = item.value * 4;
        } else {
            item.complete = true;
            return used;
        }
        in_body_ = true;
        if (body_left_ == 0) {
            item.complete = true;
            return used;
        }
    }
    // The minimum is taken in 64 bits before the cast, so a body larger than size_t can hold is
    // not cut to a wrong size.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, length - used));
    const uint8_t *body = data + used;
    if (info.kind == ItemKind::kWordList) {
        for (size_t i = 0; i < take; ++i) {
            // A word may be split between two calls, so its bytes gather in list_word_. Words
            // beyond the limit are still consumed, which keeps the framing right while the memory
            // stays bounded.
            list_word_[list_word_fill_++] = body[i];
            if (list_word_fill_ == 4) {
                if (item.words.size() < kMaxListedWords) {
                    item.words.push_back(static_cast<uint32_t>(little_endian(list_word_, 4)));
                }
                list_word_fill_ = 0;
            }
        }
    } else {
        // Records are kept whole, blocks up to keep_bytes_. With a limit of 16 and 10 bytes held,
        // a piece of 20 adds 6, yet all 20 count as received.
        const size_t limit = info.kind == ItemKind::kRecord ? info.size : keep_bytes_;
        const size_t keep = std::min(take, limit > item.bytes.size() ? limit - item.bytes.size() : 0);
        item.bytes.insert(item.bytes.end(), body, body + keep);
    }
    body_left_ -= take;
    item.received += take;
    used += take;
    if (body_left_ == 0) item.complete = true;
    return used;
}

void StreamDecoder::finish(uint64_t now_us) {
    frame_.time_us = now_us;
    // An unknown event word has a payload of unknown size: what follows is not framed.
    lost_ = lost_ || (stream_ == Stream::kEvents && frame_.unknown);
    phase_ = lost_ ? Phase::kLost : Phase::kIdle;
    // The phase and frame_ are settled before the sink runs, so a sink that asks needed() or
    // current() finds the state between frames.
    Frame done = std::move(frame_);
    frame_ = Frame();
    sink_(done);
}

void StreamDecoder::feed(const uint8_t *data, size_t length, uint64_t now_us) {
    // Running out of input does not end the loop by itself, because a frame may be complete
    // without another byte: a command with no payload finishes right after its word. The loop
    // returns between frames or where a phase really lacks bytes.
    for (;;) {
        if (phase_ == Phase::kLost) {
            lost_bytes_ += length;
            return;
        }
        if (phase_ == Phase::kIdle) {
            if (length == 0) return;
            begin_frame();
        }
        switch (phase_) {
            case Phase::kIdle:
            case Phase::kLost:
                break;
            case Phase::kWord:
            case Phase::kResponse: {
                const size_t take = std::min<size_t>(4 - word_fill_, length);
                memcpy(word_ + word_fill_, data, take);
                word_fill_ += static_cast<uint32_t>(take);
                data += take;
                length -= take;
                if (word_fill_ < 4) {
                    frame_.word_bytes = word_fill_;
                    return;
                }
                if (phase_ == Phase::kWord) {
                    after_word();
                } else {
                    frame_.has_response = true;
                    frame_.response = static_cast<uint32_t>(little_endian(word_, 4));
                    frame_.word_bytes = 4;
                    finish(now_us);
                }
                break;
            }
            case Phase::kItems: {
                if (item_index_ >= items_.count) {
                    if (stream_ == Stream::kReplies) {
                        // The response code is gathered in the same word_ buffer as a leading
                        // word, so its fill count starts again at 0.
                        phase_ = Phase::kResponse;
                        word_fill_ = 0;
                        frame_.word_bytes = 0;
                    } else {
                        finish(now_us);
                    }
                    break;
                }
                if (!frame_.items.back().complete) {
                    const size_t used = feed_item(data, length);
                    data += used;
                    length -= used;
                }
                if (frame_.items.back().complete) {
                    next_item();
                } else if (length == 0) {
                    return;
                }
                break;
            }
        }
    }
}

// For a block of 10 bytes this is first what is missing of the 4-byte length word, then what is
// missing of the 10. The body is not asked for until its length is known.
size_t StreamDecoder::needed() const {
    switch (phase_) {
        case Phase::kWord:
        case Phase::kResponse: return 4 - word_fill_;
        case Phase::kItems: {
            if (item_index_ >= items_.count) return 1;
            const DecodedItem &item = frame_.items.back();
            if (item.complete) return 1;
            if (!in_body_) return head_width(*item.info) - head_fill_;
            return static_cast<size_t>(std::max<uint64_t>(1, body_left_));
        }
        case Phase::kIdle:
        case Phase::kLost: break;
    }
    return 1;
}

int read_library_event(zvte_connection *connection, Frame *frame, const LibraryCall &each) {
    // Without a wrapper the library call runs directly.
    auto run = [&each](const std::function<int()> &call) { return each ? each(call) : call(); };
    *frame = Frame();
    frame->stream = Stream::kEvents;
    int32_t word = 0;
    int status = run([&] { return zvte_wait_event(connection, &word); });
    frame->cut = status != 0;
    if (status != 0) return status;
    frame->has_word = true;
    frame->word = static_cast<uint32_t>(word);
    frame->word_bytes = 4;
    frame->event = find_event(word);
    frame->unknown = frame->event == nullptr;
    if (frame->event == nullptr) return 0;
    const ItemList &payload = frame->event->payload;
    for (int i = 0; i < payload.count; ++i) {
        DecodedItem item;
        item.info = &payload.items[i];
        if (item.info->kind == ItemKind::kBlock) {
            uint8_t *data = nullptr;
            uint32_t length = 0;
            status = run([&] { return zvte_get_byte_buffer_msg(connection, &data, &length); });
            // The bytes are copied and the library's buffer is then freed here on success and
            // failure alike; free accepts a null pointer.
            if (data != nullptr) item.bytes.assign(data, data + length);
            free(data);
            item.value = length;
            item.received = status == 0 ? 4u + length : 0;
        } else if (item.info->kind == ItemKind::kRecord) {
            item.bytes.resize(item.info->size);
            status = run([&] { return zvte_get_msg(connection, item.bytes.data(), item.info->size); });
            item.received = status == 0 ? item.info->size : 0;
        } else {
            // Little-endian on the wire and in memory.
            const uint32_t width = fixed_width(*item.info);
            // Zeroed so that the value is defined even when the read fails.
            uint8_t bytes[8] = {0};
            status = run([&] { return zvte_get_msg(connection, bytes, width); });
            item.value = little_endian(bytes, width);
            item.received = status == 0 ? width : 0;
        }
        item.complete = status == 0;
        // Added before the status is checked, so the item that failed is in the frame as its last.
        frame->items.push_back(std::move(item));
        if (status != 0) {
            frame->cut = true;
            return status;
        }
    }
    return 0;
}

void StreamDecoder::end(uint64_t now_us) {
    if (phase_ == Phase::kLost) {
        if (lost_bytes_ > 0) {
            frame_ = Frame();
            frame_.stream = stream_;
            // The skipped bytes go out as one frame with no word, only their count. Resetting the
            // counter keeps a second end() from reporting them again.
            frame_.undecoded = lost_bytes_;
            lost_bytes_ = 0;
            finish(now_us);
        }
        return;
    }
    if (phase_ != Phase::kIdle) {
        frame_.cut = true;
        finish(now_us);
    }
    if (stream_ == Stream::kReplies) {
        // Commands that never saw a byte of their reply.
        while (!expectations_->replies.empty()) {
            // begin_frame takes one command off the queue, which is what ends this loop. With
            // three commands sent and the first reply half read, that reply was cut above and two
            // more cut frames come from here.
            begin_frame();
            frame_.cut = true;
            finish(now_us);
        }
    } else if (stream_ == Stream::kAnswers) {
        while (expectations_->answers > 0) {
            // Here too begin_frame lowers the count, so each outstanding request yields one cut
            // answer.
            begin_frame();
            frame_.cut = true;
            finish(now_us);
        }
    }
}

}  // namespace zvt_tools
