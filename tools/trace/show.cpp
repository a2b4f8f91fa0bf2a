// The trace's lines: every frame and session note, as text or as one JSON document per line.
#include "clock.h"
#include "trace.h"

namespace zvt_trace {
namespace {

using zvt_tools::Kind;
using zvt_tools::Value;

const char *channel_name(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kReplies ? "command" : "event";
}

const char *direction(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kAnswers ? "client->daemon"
                                                                     : "daemon->client";
}

const char *type_name(Stream stream) {
    static const char *const kNames[] = {"command", "reply", "event", "answer"};
    return kNames[static_cast<int>(stream)];
}

bool is_variable(Kind kind) {
    return kind == Kind::kBlock || kind == Kind::kText || kind == Kind::kAnswer ||
           kind == Kind::kCounted;
}

std::string words_text(const Bytes &bytes, const char *separator) {
    std::string out;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        out += (out.empty() ? "" : separator) +
               std::to_string(zvt_tools::little_endian(bytes.data() + at, 4));
    }
    return out;
}

// "name=value": a number, a long in hex, a record by its fields, a block by its length and first
// bytes, counted words as a list, an item cut short with how far it got.
std::string item_text(const Value &value, uint32_t keep_bytes) {
    const zvt_tools::Item &item = *value.item;
    std::string text = std::string(item.name) + "=";
    if (!value.size_known()) {
        const uint32_t width = is_variable(item.kind) ? 4 : zvt_protocol::fixed_width(item);
        return text + "<cut after " + std::to_string(value.received) + " of " +
               std::to_string(width) + " bytes>";
    }
    if (item.kind == Kind::kRecord) {
        std::vector<zvt_tools::Field> fields;
        zvt_tools::add_fields(value, &fields);
        return text + "{" + zvt_tools::join_fields(fields) + "}";
    }
    if (item.kind == Kind::kCounted) {
        const std::string words = words_text(value.bytes, ", ");
        text += "[" + std::to_string(value.number) + ":" + (words.empty() ? "" : " " + words);
        if (value.bytes.size() / 4 < value.number && value.complete) text += ", ...";
        if (!value.complete) text += " cut after " + std::to_string(value.received) + " bytes";
        return text + "]";
    }
    if (is_variable(item.kind)) {
        text += "[" + std::to_string(value.number) + " bytes";
        if (keep_bytes > 0 && !value.bytes.empty()) {
            text += ": " + zvt_tools::to_hex(value.bytes) +
                    (value.bytes.size() < value.number ? "..." : "");
        }
        if (!value.complete) text += ", cut after " + std::to_string(value.received - 4);
        return text + "]";
    }
    return text + (item.kind == Kind::kLong ? zvt_tools::hex_word(value.number, 16)
                                            : std::to_string(value.number));
}

// A whole number or record as every tool shows it; a block or word list, of which the trace
// keeps only the first bytes or words, by its length and what was kept; an item cut short with
// how much of it came.
void add_item_json(const Value &value, uint32_t keep_bytes, JsonObject *fields) {
    const Kind kind = value.item->kind;
    if (value.complete && !is_variable(kind)) {
        std::vector<zvt_tools::Field> whole;
        zvt_tools::add_fields(value, &whole);
        for (const zvt_tools::Field &field : whole)
            fields->raw(field.name.c_str(), zvt_tools::field_json(field));
        return;
    }
    JsonObject json;
    if (kind == Kind::kCounted) {
        json.add("count", value.number).raw("values", "[" + words_text(value.bytes, ",") + "]");
    } else if (is_variable(kind) && value.size_known()) {
        json.add("length", value.number);
        if (keep_bytes > 0) json.add("bytes", zvt_tools::to_hex(value.bytes));
    }
    if (!value.complete)
        json.add("complete", false).add("received", value.received).add("size", value.wire_size());
    fields->raw(value.item->field, json.str());
}

// What a frame is: its command or event, or what came in place of one.
std::string frame_head(const Frame &frame) {
    const std::string word = std::to_string(static_cast<int32_t>(frame.word));
    switch (frame.stream) {
        case Stream::kCommands:
            return !frame.has_word ? "command word"
                   : frame.unknown ? "unknown command word " + word
                                   : std::string(frame.command->name) + " (" + word + ")";
        case Stream::kReplies:
            return frame.unsolicited ? "reply with no command"
                   : frame.unknown
                       ? "reply to unknown command word " + word
                       : "reply to " + std::string(frame.command->name) + " (" + word + ")";
        case Stream::kEvents:
            if (frame.undecoded > 0)
                return std::to_string(frame.undecoded) +
                       " bytes after an unknown event word, not decoded";
            return !frame.has_word ? "event word"
                   : frame.unknown ? "unknown event word " + word +
                                         "; its payload is unknown, so the rest of the event "
                                         "channel is not decoded"
                                   : std::string(frame.event->constant) + " (" + word + ")";
        case Stream::kAnswers:
            return frame.unsolicited ? "injection answer with no request" : "injection answer";
    }
    return "";
}

std::string frame_text(const Frame &frame, uint32_t keep_bytes) {
    std::string body = frame_head(frame), items;
    for (const Value &value : frame.items)
        items += (items.empty() ? "" : ", ") + item_text(value, keep_bytes);
    if (!items.empty()) body += ": " + items;
    if (frame.has_response)
        body += (items.empty() ? ": response " : "; response ") +
                zvt_tools::response_name(frame.response);
    if (!frame.cut) return body;
    const bool opening = frame.stream == Stream::kCommands || frame.stream == Stream::kEvents;
    const bool reply = frame.stream == Stream::kReplies;
    if (opening && !frame.has_word)
        return body + " [cut after " + std::to_string(frame.word_bytes) + " of 4 bytes]";
    if (reply && frame.items.empty() && frame.word_bytes == 0) return body + " [cut: no reply]";
    if (reply && !frame.has_response && (frame.items.empty() || frame.items.back().complete)) {
        return body + " [cut after " + std::to_string(frame.word_bytes) +
               " of 4 bytes of the response code]";
    }
    if (frame.stream == Stream::kAnswers && frame.items.size() == 1 && frame.items[0].received == 0)
        return body + " [cut: no answer]";
    return body + " [cut]";
}

JsonObject frame_json(int client, const Frame &frame, uint32_t keep_bytes) {
    JsonObject json;
    json.add("client", client)
        .add("channel", channel_name(frame.stream))
        .add("dir", direction(frame.stream))
        .add("type", type_name(frame.stream));
    if (frame.stream == Stream::kCommands || frame.stream == Stream::kReplies) {
        json.add("command", frame.command != nullptr ? frame.command->name : nullptr);
        if (frame.has_word) json.add("number", frame.word);
    } else if (frame.stream == Stream::kEvents) {
        json.add("event", frame.event != nullptr ? frame.event->constant : nullptr);
        if (frame.has_word) json.add("word", frame.word);
    }
    if (frame.unknown && frame.has_word) json.add("unknown", true);
    if (frame.undecoded > 0) json.add("undecoded", frame.undecoded);
    if (frame.unsolicited) json.add("unsolicited", true);
    JsonObject fields;
    for (const Value &value : frame.items) add_item_json(value, keep_bytes, &fields);
    json.raw("fields", fields.str());
    if (frame.has_response) {
        json.add("response", zvt_tools::response_code(frame.response))
            .add("response_name", zvt_tools::response_name(frame.response));
    }
    json.add("cut", frame.cut);
    if (frame.cut) json.add("word_bytes", frame.word_bytes);
    return json;
}

}  // namespace

// Each line carries the time since the trace's first line: text as seconds with six decimals,
// JSON as since_start_us beside the monotonic t.
void TraceWriter::line(uint64_t now_us, const std::string &text, const JsonObject &json) {
    if (!started_) start_us_ = now_us;
    started_ = true;
    const uint64_t since = now_us >= start_us_ ? now_us - start_us_ : 0;
    const std::string out =
        json_ ? JsonObject().add("t", now_us).add("since_start_us", since).merge(json).str()
              : zvt_tools::format_time(static_cast<double>(since),
                                       zvt_tools::TimeStyle::kMicroseconds) +
                    " " + text;
    if (!out_->write(out + "\n")) zvt_tools::request_stop();
}

void TraceWriter::frame(int client, const Frame &frame) {
    char prefix[48];
    snprintf(prefix, sizeof(prefix), "#%d %-7s %s ", client, channel_name(frame.stream),
             direction(frame.stream));
    line(frame.time_us, json_ ? "" : prefix + frame_text(frame, keep_bytes_),
         json_ ? frame_json(client, frame, keep_bytes_) : JsonObject());
}

void TraceWriter::note(int client, const char *type, const std::string &text,
                       const JsonObject &extra) {
    line(zvt_tools::monotonic_us(), "#" + std::to_string(client) + " session " + text,
         JsonObject().add("client", client).add("type", type).merge(extra));
}

}  // namespace zvt_trace
