/*
 * Writes the trace, one line for a decoded frame or a session note, as text or as JSON. frame()
 * gets its body from frame_text() or frame_json(), which use item_text() or add_item_json() for
 * the items inside, and puts the time in front. Frames and notes both end in line(), which writes,
 * flushes and remembers the first failure. After that failure later lines are dropped, and the
 * session loop and the accept loop look at failed() to stop. Times count from the first line,
 * whichever kind it is.
 */
#include "output.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <time.h>

#include "records.h"
#include "text.h"

namespace zvt_trace {
namespace {

using zvt_tools::Field;
using zvt_tools::ItemKind;

// Replies share the command channel with the commands; events and injection answers share the
// other one.
const char *channel_name(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kReplies ? "command" : "event";
}

// On the event channel it is the answers that go up to the daemon, as commands do on the command
// channel.
const char *direction(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kAnswers ? "client->daemon"
                                                                     : "daemon->client";
}

const char *type_name(Stream stream) {
    switch (stream) {
        case Stream::kCommands: return "command";
        case Stream::kReplies: return "reply";
        case Stream::kEvents: return "event";
        case Stream::kAnswers: return "answer";
    }
    return "";
}

// Gives name=value; for a block or word list the value starts with the length or count from its
// leading 4-byte word, followed by the part that was kept.
std::string item_text(const DecodedItem &item, uint32_t keep_bytes) {
    std::string text = std::string(item.info->name) + "=";
    const ItemKind kind = item.info->kind;
    const bool variable = kind == ItemKind::kBlock || kind == ItemKind::kWordList;
    // Without the size there is no value to print: a block whose length word broke off after 2
    // bytes gives "<cut after 2 of 4 bytes>". Cut numbers and records must end here too, since
    // their cases below do not look at complete.
    if (!item.size_known()) {
        const uint32_t width = variable ? 4 : zvt_tools::fixed_width(*item.info);
        return text + "<cut after " + std::to_string(item.received) + " of " +
               std::to_string(width) + " bytes>";
    }
    switch (kind) {
        case ItemKind::kByte:
        case ItemKind::kWord: return text + std::to_string(item.value);
        case ItemKind::kLong: return text + zvt_tools::hex_word(item.value, 16);
        case ItemKind::kRecord: {
            std::vector<Field> fields;
            zvt_tools::add_item_fields(item, &fields);
            return text + "{" + zvt_tools::join_fields(fields) + "}";
        }
        case ItemKind::kBlock: {
            text += "[" + std::to_string(item.value) + " bytes";
            if (keep_bytes > 0 && !item.bytes.empty()) {
                text += ": " + zvt_tools::to_hex(item.bytes);
                // For a length of 300 with 16 bytes kept, the text is "[300 bytes: ", the 16 in
                // hex, then "...]".
                if (item.bytes.size() < item.value) text += "...";
            }
            if (!item.complete) {
                // received counts the 4-byte length word too: 104 received means that 100 bytes of
                // the block came.
                text += ", cut after " + std::to_string(item.received - 4);
            }
            return text + "]";
        }
        case ItemKind::kWordList: {
            text += "[" + std::to_string(item.value) + ":";
            for (size_t i = 0; i < item.words.size(); ++i) {
                text += (i == 0 ? " " : ", ") + std::to_string(item.words[i]);
            }
            // The dots mark words that came but were not kept, so 5 words with 2 kept end in ",
            // ...]"; a cut list gives its byte count instead.
            if (item.words.size() < item.value && item.complete) text += ", ...";
            if (!item.complete) text += " cut after " + std::to_string(item.received - 4) + " bytes";
            return text + "]";
        }
    }
    return text;
}

// Adds an item to a frame's fields: a whole number or record as every tool shows it; a buffer
// or word list, of which the trace keeps only the first bytes or words, as its length and what
// was kept; an item cut short with how much of it came.
void add_item_json(const DecodedItem &item, uint32_t keep_bytes, JsonObject *fields) {
    const ItemKind kind = item.info->kind;
    const bool variable = kind == ItemKind::kBlock || kind == ItemKind::kWordList;
    // A record may add several members straight to fields, while the object built below goes in
    // under the item's one name.
    if (item.complete && !variable) {
        std::vector<Field> whole;
        zvt_tools::add_item_fields(item, &whole);
        for (const Field &field : whole) {
            fields->add_raw(field.name.c_str(), zvt_tools::field_json(field));
        }
        return;
    }
    JsonObject json;
    if (variable && item.size_known()) {
        if (kind == ItemKind::kBlock) {
            json.add("length", item.value);
            // With keep_bytes 0 the member is left out, not written empty.
            if (keep_bytes > 0) json.add("bytes", zvt_tools::to_hex(item.bytes));
        } else {
            json.add("count", item.value);
            std::string values = "[";
            for (size_t i = 0; i < item.words.size(); ++i) {
                values += (i == 0 ? "" : ",") + std::to_string(item.words[i]);
            }
            json.add_raw("values", values + "]");
        }
    }
    // received stays the raw count here, length word included, unlike in the text form.
    if (!item.complete) {
        json.add("complete", false).add("received", item.received).add("size", item.wire_size());
    }
    fields->add_raw(zvt_tools::field_name(*item.info).c_str(), json.str());
}

// Puts the line together in a fixed order: what the frame is, its items, the response, then the
// cut mark.
std::string frame_text(const Frame &frame, uint32_t keep_bytes) {
    std::string body;
    switch (frame.stream) {
        case Stream::kCommands:
            if (!frame.has_word) {
                body = "command word";
            } else if (frame.unknown) {
                // Signed, so that a word of 0xffffffff shows as -1; the JSON form passes the word
                // on unconverted.
                body = "unknown command word " + std::to_string(static_cast<int32_t>(frame.word));
            } else {
                // command is used without a null check: a word that is present and not unknown
                // must come with command set.
                body = std::string(frame.command->name) + " (" + std::to_string(frame.word) + ")";
            }
            break;
        case Stream::kReplies:
            // Tested first, because a reply that matched no command has no name to show.
            if (frame.unsolicited) {
                body = "reply with no command";
            } else if (frame.unknown) {
                body = "reply to unknown command word " +
                       std::to_string(static_cast<int32_t>(frame.word));
            } else {
                body = "reply to " + std::string(frame.command->name) + " (" +
                       std::to_string(frame.word) + ")";
            }
            break;
        case Stream::kEvents:
            // Tested before has_word: such a frame stands for a run of bytes, not for an event of
            // its own.
            if (frame.undecoded > 0) {
                body = std::to_string(frame.undecoded) +
                       " bytes after an unknown event word, not decoded";
            } else if (!frame.has_word) {
                body = "event word";
            } else if (frame.unknown) {
                body = "unknown event word " + std::to_string(static_cast<int32_t>(frame.word)) +
                       "; its payload is unknown, so the rest of the event channel is not "
                       "decoded";
            } else {
                body = std::string(frame.event->name) + " (" + std::to_string(frame.word) + ")";
            }
            break;
        case Stream::kAnswers:
            body = frame.unsolicited ? "injection answer with no request" : "injection answer";
            break;
    }
    std::string items;
    for (const DecodedItem &item : frame.items) {
        items += (items.empty() ? "" : ", ") + item_text(item, keep_bytes);
    }
    if (!items.empty()) body += ": " + items;
    // The colon comes from here when there was no item: "name (3): response X" against "name (3):
    // a=1; response X".
    if (frame.has_response) {
        body += (items.empty() ? ": response " : "; response ") +
                zvt_tools::response_name(frame.response);
    }
    // The mark says where the frame broke off, with the plain form as the last resort. word_bytes
    // counts the opening word of a command or event, but the response code of a reply, which has
    // no opening word.
    if (frame.cut) {
        const bool opening = frame.stream == Stream::kCommands || frame.stream == Stream::kEvents;
        if (opening && !frame.has_word) {
            body += " [cut after " + std::to_string(frame.word_bytes) + " of 4 bytes]";
        } else if (frame.stream == Stream::kReplies && frame.items.empty() &&
                   frame.word_bytes == 0) {
            body += " [cut: no reply]";
        } else if (frame.stream == Stream::kReplies && !frame.has_response &&
                   (frame.items.empty() || frame.items.back().complete)) {
            // No item was left open, so the break lies in the response code itself.
            body += " [cut after " + std::to_string(frame.word_bytes) +
                    " of 4 bytes of the response code]";
        } else if (frame.stream == Stream::kAnswers && frame.items.size() == 1 &&
                   frame.items[0].received == 0) {
            body += " [cut: no answer]";
        } else {
            // When the last item is the one cut, its own text already says after how many bytes.
            body += " [cut]";
        }
    }
    return body;
}

JsonObject frame_json(int client, const Frame &frame, uint32_t keep_bytes) {
    JsonObject json;
    json.add("client", client)
        .add("channel", channel_name(frame.stream))
        .add("dir", direction(frame.stream))
        .add("type", type_name(frame.stream));
    if (frame.stream == Stream::kCommands || frame.stream == Stream::kReplies) {
        // The member is added even when the command is unknown, so the key is there for a reader
        // to find.
        json.add("command", frame.command != nullptr ? frame.command->name : nullptr);
        if (frame.has_word) json.add("number", frame.word);
    } else if (frame.stream == Stream::kEvents) {
        json.add("event", frame.event != nullptr ? frame.event->name : nullptr);
        if (frame.has_word) json.add("word", frame.word);
    }
    if (frame.unknown && frame.has_word) json.add("unknown", true);
    if (frame.undecoded > 0) json.add("undecoded", frame.undecoded);
    if (frame.unsolicited) json.add("unsolicited", true);
    JsonObject fields;
    for (const DecodedItem &item : frame.items) add_item_json(item, keep_bytes, &fields);
    json.add_raw("fields", fields.str());
    if (frame.has_response) {
        json.add("response", frame.response)
            .add("response_name", zvt_tools::response_name(frame.response));
    }
    // cut is written for whole frames too, while flags such as unknown appear only when true.
    json.add("cut", frame.cut);
    if (frame.cut) json.add("word_bytes", frame.word_bytes);
    return json;
}

}  // namespace

uint64_t monotonic_us() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, rounded down: 2 s and 5000999 ns give 2005000.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

TraceWriter::TraceWriter(FILE *out, bool json, uint32_t keep_bytes)
    : out_(out), json_(json), keep_bytes_(keep_bytes) {}

uint64_t TraceWriter::since_start(uint64_t now_us) {
    if (!started_) {
        started_ = true;
        start_us_ = now_us;
    }
    // A time from before the first line counts as 0; the unsigned difference would wrap to a huge
    // number.
    return now_us >= start_us_ ? now_us - start_us_ : 0;
}

std::string TraceWriter::text_time(uint64_t now_us) {
    const uint64_t since = since_start(now_us);
    char text[32];
    // The padding keeps the digits in place: 1000123 becomes "1.000123", not "1.123".
    snprintf(text, sizeof(text), "%" PRIu64 ".%06" PRIu64, since / 1000000, since % 1000000);
    return text;
}

void TraceWriter::line(const std::string &text) {
    if (failed_) return;
    // Flushing here brings a write failure up at the line it hits, so the tracer can stop there.
    if (fputs(text.c_str(), out_) < 0 || fputc('\n', out_) == EOF || fflush(out_) != 0) {
        failed_ = true;
        error_ = errno;
    }
}

void TraceWriter::frame(int client, const Frame &frame) {
    if (json_) {
        JsonObject json;
        // The time is the one stored in the frame, not the time of writing.
        json.add("t", frame.time_us).add("since_start_us", since_start(frame.time_us));
        line(json.merge(frame_json(client, frame, keep_bytes_)).str());
        return;
    }
    // "%-7s" pads "event" to the width of "command" so that the directions line up; the longest
    // prefix stays below 60 characters.
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "%s #%d %-7s %s ", text_time(frame.time_us).c_str(), client,
             channel_name(frame.stream), direction(frame.stream));
    line(prefix + frame_text(frame, keep_bytes_));
}

// The accept loop passes client 0 for notes about the tracer itself, such as listen and stop.
void TraceWriter::note(int client, const char *type, const std::string &text,
                       const JsonObject &extra) {
    const uint64_t now = monotonic_us();
    if (json_) {
        JsonObject json;
        json.add("t", now).add("since_start_us", since_start(now)).add("client", client)
            .add("type", type);
        // text is not written in JSON, so what its reader needs has to be in extra; the text form
        // in turn drops type and extra.
        line(json.merge(extra).str());
        return;
    }
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "%s #%d session ", text_time(now).c_str(), client);
    line(prefix + text);
}

}  // namespace zvt_trace
