// The one event encoder: an event's values laid out on the wire as the protocol table gives its
// payload items, each at its width, blocks length-prefixed.
#ifndef ZVT_TOOLS_EVENT_ENCODING_H
#define ZVT_TOOLS_EVENT_ENCODING_H

#include <stdint.h>

#include <string>
#include <vector>

#include "text.h"

namespace zvt_tools {

// One payload value: a number for a byte, word or long item, bytes for a block.
struct EventValue {
    EventValue(uint64_t value) : number(value) {}  // NOLINT: a number reads as a value
    EventValue(Bytes value) : bytes(std::move(value)), block(true) {}  // NOLINT
    uint64_t number = 0;
    Bytes bytes;
    bool block = false;
};

// The event word and its payload in wire order (host byte order). False with *error set when the
// word is no event or the values do not fit its items (count or kind).
bool encode_event(int32_t word, const std::vector<EventValue> &values, Bytes *wire,
                  std::string *error);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_EVENT_ENCODING_H
