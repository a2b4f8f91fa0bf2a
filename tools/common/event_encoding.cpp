/*
 * Serialises an event by walking its table entry and the caller's values in step, appending each
 * to one byte vector. The word and the number of values are checked before anything is written,
 * the kind of each value just before it is appended.
 */
#include "event_encoding.h"

#include <string.h>

#include "protocol.h"

namespace zvt_tools {
namespace {

// Width may be at most 8. The value 0x0102 at width 2 appends 02 01; bytes above the width are
// left out.
void append_number(Bytes *wire, uint64_t value, uint32_t width) {
    uint8_t bytes[8];
    memcpy(bytes, &value, sizeof(bytes));  // little-endian: the low bytes first
    wire->insert(wire->end(), bytes, bytes + width);
}

}  // namespace

bool encode_event(int32_t word, const std::vector<EventValue> &values, Bytes *wire,
                  std::string *error) {
    const EventInfo *event = find_event(word);
    if (event == nullptr) {
        *error = "no event has the word " + std::to_string(word);
        return false;
    }
    if (static_cast<int>(values.size()) != event->payload.count) {
        *error = std::string(event->name) + " takes " + std::to_string(event->payload.count) +
                 " items, not " + std::to_string(values.size());
        return false;
    }
    // A kind mismatch further down returns false with the earlier items already in *wire, so its
    // contents count only after true.
    wire->clear();
    append_number(wire, static_cast<uint32_t>(word), 4);
    for (int i = 0; i < event->payload.count; ++i) {
        const ItemInfo &item = event->payload.items[i];
        const EventValue &value = values[static_cast<size_t>(i)];
        const bool block = item.kind == ItemKind::kBlock;
        if (block != value.block || item.kind == ItemKind::kRecord ||
            item.kind == ItemKind::kWordList) {
            *error = std::string(event->name) + ": item " + item.name + " has another kind";
            return false;
        }
        if (block) {
            // A block of three bytes goes out as 03 00 00 00 and then the bytes.
            append_number(wire, value.bytes.size(), 4);
            wire->insert(wire->end(), value.bytes.begin(), value.bytes.end());
        } else {
            append_number(wire, value.number, fixed_width(item));
        }
    }
    return true;
}

}  // namespace zvt_tools
