// The trace's lines: each frame decoded, text or JSON, and the session's notes.
#include "trace_writer.h"

#include <stdio.h>

namespace zvt_trace {

using namespace zvt_tools;

const char *channel_name(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kReplies ? "command" : "event";
}

const char *direction(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kAnswers ? "client->daemon"
                                                                     : "daemon->client";
}

namespace {

bool is_variable(Kind kind) {
    return kind == Kind::kBlock || kind == Kind::kText || kind == Kind::kAnswer ||
           kind == Kind::kCounted;
}

std::string words_text(const Bytes &bytes, const char *separator) {
    std::string out;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        out += (out.empty() ? "" : separator) + std::to_string(little_endian(&bytes[at], 4));
    return out;
}

// "name=value": a number, a long in hex, a record by its fields, a block by its length and first
// bytes, counted words as a list, an item cut short with how far it got.
std::string item_text(const Value &value, uint32_t keep_bytes) {
    const Item &item = *value.item;
    std::string text = std::string(item.name) + "=";
    if (!value.size_known()) {
        return text + "<cut after " + std::to_string(value.received) + " of " +
               std::to_string(is_variable(item.kind) ? 4 : zvt_protocol::fixed_width(item)) +
               " bytes>";
    }
    if (item.kind == Kind::kRecord) {
        std::vector<Field> fields;
        add_fields(value, &fields);
        return text + "{" + join_fields(fields) + "}";
    }
    if (item.kind == Kind::kCounted) {
        const std::string words = words_text(value.bytes, ", ");
        text += "[" + std::to_string(value.number) + ":" + (words.empty() ? "" : " " + words);
        if (value.bytes.size() / 4 < value.number && value.complete) text += ", ...";
        if (!value.complete) text += " cut after " + std::to_string(value.received) + " bytes";
        return text + "]";
    }
    if (!is_variable(item.kind)) {
        return text + (item.kind == Kind::kLong ? hex_word(value.number, 16)
                                                : std::to_string(value.number));
    }
    text += "[" + std::to_string(value.number) + " bytes";
    if (keep_bytes > 0 && !value.bytes.empty())
        text += ": " + to_hex(value.bytes) + (value.bytes.size() < value.number ? "..." : "");
    if (!value.complete) text += ", cut after " + std::to_string(value.received - 4);
    return text + "]";
}

// A whole number or record as every tool shows it; a block or word list by its length and what
// was kept; an item cut short with how much of it came.
void add_item_json(const Value &value, uint32_t keep_bytes, JsonObject *fields) {
    const Kind kind = value.item->kind;
    if (value.complete && !is_variable(kind)) {
        std::vector<Field> whole;
        add_fields(value, &whole);
        for (const Field &field : whole) fields->raw(field.name.c_str(), field_json(field));
        return;
    }
    JsonObject json;
    if (kind == Kind::kCounted) {
        json.add("count", value.number).raw("values", "[" + words_text(value.bytes, ",") + "]");
    } else if (is_variable(kind) && value.size_known()) {
        json.add("length", value.number);
        if (keep_bytes > 0) json.add("bytes", to_hex(value.bytes));
    }
    if (!value.complete)
        json.add("complete", false).add("received", value.received).add("size", value.wire_size());
    fields->raw(value.item->field, json.str());
}

std::string frame_head(const Frame &frame) {
    const std::string word = std::to_string(static_cast<int32_t>(frame.word));
    const std::string known = frame.command != nullptr ? frame.command->name
                              : frame.event != nullptr ? frame.event->constant
                                                       : "";
    switch (frame.stream) {
        case Stream::kCommands:
            return !frame.has_word ? "command word"
                   : frame.unknown ? "unknown command word " + word
                                   : known + " (" + word + ")";
        case Stream::kReplies:
            return frame.unsolicited ? "reply with no command"
                   : frame.unknown   ? "reply to unknown command word " + word
                                     : "reply to " + known + " (" + word + ")";
        case Stream::kEvents:
            if (frame.undecoded > 0) {
                return std::to_string(frame.undecoded) +
                       " bytes after an unknown event word, not decoded";
            }
            return !frame.has_word ? "event word"
                   : frame.unknown ? "unknown event word " + word +
                                         "; its payload is unknown, so the rest of the event "
                                         "channel is not decoded"
                                   : known + " (" + word + ")";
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
        body += (items.empty() ? ": response " : "; response ") + response_name(frame.response);
    if (!frame.cut) return body;
    const bool reply = frame.stream == Stream::kReplies;
    const std::string after = " [cut after " + std::to_string(frame.word_bytes) + " of 4 bytes";
    if ((frame.stream == Stream::kCommands || frame.stream == Stream::kEvents) && !frame.has_word)
        return body + after + "]";
    if (reply && frame.items.empty() && frame.word_bytes == 0) return body + " [cut: no reply]";
    if (reply && !frame.has_response && (frame.items.empty() || frame.items.back().complete))
        return body + after + " of the response code]";
    if (frame.stream == Stream::kAnswers && frame.items.size() == 1 && frame.items[0].received == 0)
        return body + " [cut: no answer]";
    return body + " [cut]";
}

JsonObject frame_json(int client, const Frame &frame, uint32_t keep_bytes) {
    static const char *const kTypes[] = {"command", "reply", "event", "answer"};
    JsonObject json;
    json.add("client", client)
        .add("channel", channel_name(frame.stream))
        .add("dir", direction(frame.stream))
        .add("type", kTypes[static_cast<int>(frame.stream)]);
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
    json.raw("fields", fields_object(frame, keep_bytes).str());
    if (frame.has_response) {
        json.add("response", response_code(frame.response))
            .add("response_name", response_name(frame.response));
    }
    json.add("cut", frame.cut);
    if (frame.cut) json.add("word_bytes", frame.word_bytes);
    return json;
}

}  // namespace

JsonObject fields_object(const Frame &frame, uint32_t keep_bytes) {
    JsonObject fields;
    for (const Value &value : frame.items) add_item_json(value, keep_bytes, &fields);
    return fields;
}

void TraceWriter::frame(int client, const Frame &frame) {
    char prefix[48];
    snprintf(prefix, sizeof(prefix), "#%d %-7s %s ", client, channel_name(frame.stream),
             direction(frame.stream));
    line(frame.time_us, json_ ? "" : prefix + frame_text(frame, keep_bytes_),
         json_ ? frame_json(client, frame, keep_bytes_) : JsonObject(), true);
}

void TraceWriter::note(const Note &note) {
    line(monotonic_us(), "#" + std::to_string(note.client) + " session " + note.text,
         JsonObject().add("client", note.client).add("type", note.type).merge(note.extra), false);
}

void TraceWriter::line(uint64_t now_us, const std::string &text, const JsonObject &json,
                       bool hold) {
    if (!started_) start_us_ = now_us;
    started_ = true;
    const uint64_t since = now_us >= start_us_ ? now_us - start_us_ : 0;
    const std::string out =
        json_ ? JsonObject().add("t", now_us).add("since_start_us", since).merge(json).str()
              : format_time(static_cast<double>(since), TimeStyle::kMicroseconds) + " " + text;
    held_ += out;
    held_ += '\n';
    if (!hold || held_.size() >= 65536) flush();
}

void TraceWriter::flush() {
    if (!held_.empty() && !out_->write(held_)) request_stop();
    held_.clear();
}

}  // namespace zvt_trace
