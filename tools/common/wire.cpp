// The description as the tools name it; values built, encoded, shown and sent by the library;
// the one frame reader, fed bytes in pieces or what the library's reads give.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "wire.h"

namespace zvt_tools {

namespace {

// An answer item, which the library sends back, comes after everything the daemon sends.
constexpr bool answers_come_last() {
    for (const Event &event : zvt_protocol::kEvents) {
        for (uint32_t i = 0; i + 1 < event.payload.count; ++i) {
            if (event.payload[i].kind == Kind::kAnswer &&
                event.payload[i + 1].kind != Kind::kAnswer) {
                return false;
            }
        }
    }
    return true;
}
static_assert(answers_come_last(), "an event's answer items follow what the daemon sends");

uint32_t sent_count(const Event &event) {
    uint32_t count = 0;
    while (count < event.payload.count && event.payload[count].kind != Kind::kAnswer) ++count;
    return count;
}

struct ErrnoName {
    int value;
    const char *name;
    const char *meaning;
};

const ErrnoName kErrnoNames[] = {
    {EIO, "-EIO", "no connection, a failure response or an unknown response code from the daemon"},
    {EOPNOTSUPP, "-EOPNOTSUPP", "the daemon does not support this command"},
    {EINTR, "-EINTR", "the wait was cancelled"},
    {EOVERFLOW, "-EOVERFLOW", "the daemon sent more items than there is room for"},
    {EMSGSIZE, "-EMSGSIZE", "the daemon announced a block larger than the library takes"},
    {EINVAL, "-EINVAL", "invalid argument"},
    {ENOMEM, "-ENOMEM", "out of memory"},
    {EPIPE, "-EPIPE", "the daemon closed the channel"},
    {ECONNRESET, "-ECONNRESET", "the daemon reset the connection"},
    {EAGAIN, "-EAGAIN", "resource temporarily unavailable"},
    {EBADF, "-EBADF", "bad descriptor"},
    {ENOENT, "-ENOENT", "no such file or directory"},
    {ECONNREFUSED, "-ECONNREFUSED", "no daemon is listening on the socket"},
    {EACCES, "-EACCES", "permission denied"},
};

const ErrnoName *errno_name(int status) {
    for (const ErrnoName &entry : kErrnoNames)
        if (-entry.value == status) return &entry;
    return nullptr;
}

}  // namespace

const std::vector<const Command *> &commands() {
    static const std::vector<const Command *> kByWord = [] {
        std::vector<const Command *> rows;
        for (const Command &command : zvt_protocol::kCommands) rows.push_back(&command);
        std::sort(rows.begin(), rows.end(),
                  [](const Command *a, const Command *b) { return a->word < b->word; });
        return rows;
    }();
    return kByWord;
}

const Command *find_command(const std::string &spelling) {
    for (const Command *command : commands()) {
        if (spelling == command->name || spelling == command->constant ||
            (command->alias != nullptr && spelling == command->alias)) {
            return command;
        }
    }
    char *end = nullptr;
    const unsigned long word = strtoul(spelling.c_str(), &end, 10);
    const bool number =
        !spelling.empty() && isdigit(static_cast<unsigned char>(spelling[0])) && *end == '\0';
    return number && word <= UINT32_MAX ? find_command(static_cast<uint32_t>(word)) : nullptr;
}

Items sent_items(const Event &event) { return Items{event.payload.items, sent_count(event)}; }

Items answer_items(const Event &event) {
    const uint32_t sent = sent_count(event);
    return Items{event.payload.items + sent, event.payload.count - sent};
}

std::string response_code(uint32_t code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

std::string response_name(uint32_t code) {
    switch (code) {
        case ZVTE_RESPONSE_OK: return "OK";
        case ZVTE_RESPONSE_FAILURE: return "FAILURE";
        case ZVTE_RESPONSE_NOT_SUPPORTED: return "NOT_SUPPORTED";
        default: return "code " + response_code(code);
    }
}

std::string status_name(int status) {
    if (status == 0) return "OK";
    if (status == 1) return "PEER_CLOSED";
    if (status == 16) return "SOCKET_CONDITION";
    if (status > 0) return "status " + std::to_string(status);
    const ErrnoName *name = errno_name(status);
    return name != nullptr ? name->name : "-errno " + std::to_string(-status);
}

std::string status_meaning(int status) {
    if (status == 0) return "success";
    if (status == 1) return "the daemon closed the channel";
    if (status == 16) return "the socket reported an error or a hang-up";
    const ErrnoName *name = errno_name(status);
    return name != nullptr ? name->meaning : "system error";
}

namespace {

bool is_block(Kind kind) {
    return kind == Kind::kBlock || kind == Kind::kText || kind == Kind::kAnswer;
}

std::string counted_text(const Bytes &bytes) {
    std::string out;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        out += (out.empty() ? "" : ",") + std::to_string(little_endian(bytes.data() + at, 4));
    return out;
}

std::string signed_text(uint64_t value, uint32_t width) {
    const unsigned shift = 64 - 8 * width;
    return std::to_string(static_cast<int64_t>(value << shift) >> shift);
}

}  // namespace

bool Value::size_known() const {
    return complete || (is_block(item->kind) && received >= 4) || item->kind == Kind::kCounted;
}

uint64_t Value::wire_size() const {
    if (is_block(item->kind)) return 4 + number;
    if (item->kind == Kind::kCounted) return number * 4;
    return zvt_protocol::fixed_width(*item);
}

Value number_value(const Item &item, uint64_t number) {
    Value value;
    value.item = &item;
    value.number = number;
    value.complete = true;
    return value;
}

Value bytes_value(const Item &item, Bytes bytes) {
    Value value = number_value(item, item.kind == Kind::kCounted ? bytes.size() / 4 : bytes.size());
    value.bytes = std::move(bytes);
    return value;
}

Bytes encode(const std::vector<Value> &values) {
    Bytes wire;
    for (const Value &value : values) {
        const Kind kind = value.item->kind;
        if (kind == Kind::kRecord) {
            Bytes record = value.bytes;
            record.resize(value.item->record->size, 0);
            wire.insert(wire.end(), record.begin(), record.end());
        } else if (kind == Kind::kCounted) {
            wire.insert(wire.end(), value.bytes.begin(), value.bytes.end());
        } else if (is_block(kind)) {
            const bool text = kind == Kind::kText;
            append_number(&wire, value.bytes.size() + (text ? 1 : 0), 4);
            wire.insert(wire.end(), value.bytes.begin(), value.bytes.end());
            if (text) wire.push_back(0);
        } else {
            append_number(&wire, value.number, zvt_protocol::fixed_width(*value.item));
        }
    }
    return wire;
}

void add_fields(const Value &value, std::vector<Field> *fields) {
    const Item &item = *value.item;
    const std::string name = item.field;
    const std::string number = std::to_string(value.number);
    if (item.kind == Kind::kRecord && value.bytes.size() == item.record->size) {
        const std::vector<Field> record = record_fields(*item.record, value.bytes.data());
        fields->insert(fields->end(), record.begin(), record.end());
    } else if (item.kind == Kind::kRecord) {
        fields->push_back({name, to_hex(value.bytes), Field::Kind::kHex});
    } else if (is_block(item.kind)) {
        fields->push_back(item.show == Show::kByteCount
                              ? Field{name, number, Field::Kind::kNumber}
                              : Field{name, to_hex(value.bytes), Field::Kind::kHex});
    } else if (item.kind == Kind::kCounted) {
        fields->push_back({name, counted_text(value.bytes), Field::Kind::kNumbers});
    } else if (item.show == Show::kHex) {
        fields->push_back({name, hex_word(value.number, 16), Field::Kind::kHex});
    } else if (item.show == Show::kSigned) {
        fields->push_back({name, signed_text(value.number, zvt_protocol::fixed_width(item)),
                           Field::Kind::kNumber});
    } else {
        fields->push_back({name, number, Field::Kind::kNumber});
    }
}

std::vector<Field> record_fields(const Record &record, const uint8_t *bytes) {
    using FieldKind = zvt_protocol::FieldKind;
    std::vector<Field> out;
    for (uint32_t i = 0; i < record.field_count; ++i) {
        const zvt_protocol::Field &field = record.fields[i];
        const uint8_t *at = bytes + field.offset;
        const uint64_t value = field.width <= 8 ? little_endian(at, field.width) : 0;
        switch (field.kind) {
            case FieldKind::kFlag:
            case FieldKind::kInvertedFlag:
            case FieldKind::kInteger:
                out.push_back({field.name, signed_text(value, field.width), Field::Kind::kNumber});
                break;
            case FieldKind::kText:
                out.push_back(
                    {field.name,
                     std::string(reinterpret_cast<const char *>(at),
                                 strnlen(reinterpret_cast<const char *>(at), field.width)),
                     Field::Kind::kText});
                break;
            case FieldKind::kBytes: {
                // The size field after it counts the valid bytes.
                const zvt_protocol::Field &size = record.fields[i + 1];
                const size_t valid =
                    std::min<size_t>(little_endian(bytes + size.offset, size.width), field.width);
                out.push_back({field.name, to_hex(at, valid), Field::Kind::kHex});
                break;
            }
            case FieldKind::kUnsigned:
            case FieldKind::kSize:
                if (shown_field(field))
                    out.push_back({field.name, std::to_string(value), Field::Kind::kNumber});
                break;
        }
    }
    return out;
}

bool set_record_field(const Record &record, Bytes *bytes, const std::string &name, int64_t value) {
    for (uint32_t i = 0; i < record.field_count; ++i) {
        const zvt_protocol::Field &field = record.fields[i];
        if (name != field.name || field.width != 4) continue;
        const auto word = static_cast<uint32_t>(value);
        bytes->resize(record.size, 0);
        memcpy(bytes->data() + field.offset, &word, sizeof(word));
        return true;
    }
    return false;
}

std::string field_text(const Field &field) {
    if (field.kind == Field::Kind::kText) return quoted_text(field.value);
    return field.value.empty() ? "(none)" : field.value;
}

std::string field_json(const Field &field) {
    if (field.kind == Field::Kind::kNumber) return field.value;
    if (field.kind == Field::Kind::kNumbers) return "[" + field.value + "]";
    return json_string(field.value);
}

std::string fields_json(const std::vector<Field> &fields) {
    JsonObject object;
    for (const Field &field : fields) object.raw(field.name.c_str(), field_json(field));
    return object.str();
}

std::string join_fields(const std::vector<Field> &fields) {
    std::string out;
    for (const Field &field : fields)
        out += (out.empty() ? "" : ", ") + field.name + " " + field_text(field);
    return out;
}

namespace {

// A record the library filled, kept whatever the status (it holds what arrived).
template <typename Record>
int64_t record_reply(int status, const Record &record, std::vector<Value> *reply) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&record);
    (*reply)[0].bytes.assign(raw, raw + sizeof(record));
    (*reply)[0].complete = status == 0;
    return status;
}

int64_t legacy_upgrade(zvte_connection *c, const std::vector<Value> &payload,
                       std::vector<Value> *reply, uint32_t capacity) {
    std::vector<uint32_t> ids(capacity);
    uint32_t count = capacity;
    // The path goes as a C string: the library sends it with its NUL.
    const std::string path(payload[2].bytes.begin(), payload[2].bytes.end());
    const int status = zvte_legacy_db_upgrade(
        c, payload[0].bytes.data(), static_cast<uint32_t>(payload[0].bytes.size()),
        static_cast<int32_t>(payload[1].number), path.c_str(), ids.data(), &count);
    if (status == 0) {
        Bytes words;
        for (uint32_t i = 0; i < count; ++i) append_number(&words, ids[i], 4);
        (*reply)[0] = number_value(*(*reply)[0].item, count);
        (*reply)[1] = bytes_value(*(*reply)[1].item, words);
    }
    return status;
}

}  // namespace

int64_t library_call(zvte_connection *c, const Command &command, const std::vector<Value> &payload,
                     std::vector<Value> *reply, uint32_t capacity) {
    reply->clear();
    for (const Item &item : command.reply) {
        reply->emplace_back();
        reply->back().item = &item;
    }
    auto size = [&](size_t i) { return static_cast<uint32_t>(payload[i].bytes.size()); };
    switch (command.word) {
#define ZVT_TOOLS_PLAIN_CALL(word, function, name, alias, summary, event, optional) \
    case word: return function(c);
        ZVT_PLAIN_COMMANDS(ZVT_TOOLS_PLAIN_CALL)
#undef ZVT_TOOLS_PLAIN_CALL
        case ZVTE_CMD_VERIFY_USER: {
            // An empty label is still a string.
            const char *label =
                size(1) == 0 ? "" : reinterpret_cast<const char *>(payload[1].bytes.data());
            return zvte_send_verify_user(c, payload[0].bytes.data(), size(0), label, size(1));
        }
        case ZVTE_CMD_IS_USER_ID_VALID:
            return zvte_send_is_user_id_valid(c, payload[0].bytes.data(), size(0));
        case ZVTE_CMD_CAPTURE:  // the flag word: bit 0 the first flag, bit 1 the second
            return zvte_send_capture(c, payload[0].number & 1, (payload[0].number >> 1) & 1);
        case ZVTE_CMD_SET_NAVIGATION_ENABLED:
            return zvte_send_set_navigation_enabled(c, static_cast<int>(payload[0].number));
        case ZVTE_CMD_CONFIG_NAVIGATION: {
            zvte_navigation_config config{};
            memcpy(&config, payload[0].bytes.data(), std::min<size_t>(size(0), sizeof(config)));
            return zvte_send_config_navigation(c, &config);
        }
        case ZVTE_CMD_GET_NAVIGATION_CONFIG: {
            zvte_navigation_config config{};
            return record_reply(zvte_get_navigation_config(c, &config), config, reply);
        }
        case ZVTE_CMD_GET_SENSOR_INFO: {
            zvte_sensor_info info{};
            return record_reply(zvte_get_sensor_info(c, &info), info, reply);
        }
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: {
            const int64_t value = zvte_legacy_db_pre_upgrade(c);
            (*reply)[0] = number_value(*(*reply)[0].item, static_cast<uint64_t>(value));
            return value;
        }
        case ZVTE_CMD_LEGACY_DB_UPGRADE: return legacy_upgrade(c, payload, reply, capacity);
        default: return -EINVAL;
    }
}

namespace {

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
            frame_.start_us = now_us;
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
