// Values as the tools take them from a command line and show them: numbers, bytes, daemon text
// and JSON.
#ifndef ZVT_TOOLS_TEXT_H
#define ZVT_TOOLS_TEXT_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zvt_tools {

using Bytes = std::vector<uint8_t>;

// A whole integer in decimal, or hexadecimal after 0x, within [min, max].
bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value);
// A decimal number within [min, max]: digits with at most one '.', nothing else (no sign, no
// exponent, no hexadecimal).
bool parse_decimal(const std::string &text, double min, double max, double *value);
// "hex:0a0b..." as hexadecimal, anything else as its own text.
bool parse_bytes(const std::string &text, Bytes *bytes);
// The parts between separators; an empty text has none.
std::vector<std::string> split(const std::string &text, char separator);
// The words of text in lines of at most width columns (a longer word stands alone).
std::vector<std::string> wrap_words(const std::string &text, size_t width);

// Lowercase hexadecimal without separators.
std::string to_hex(const uint8_t *data, size_t length);
inline std::string to_hex(const Bytes &bytes) { return to_hex(bytes.data(), bytes.size()); }
// "0x" and the value in `digits` lowercase digits: "0x0000000000000005".
std::string hex_word(uint64_t value, int digits);
// The text as it is when it is printable ASCII, else "hex:" and its bytes.
std::string printable_bytes(const Bytes &bytes);

// Daemon text, one rule everywhere. As a JSON string literal: always valid UTF-8 (a byte that is
// no UTF-8 becomes U+FFFD), quotes, backslashes and control characters (C0, DEL, C1) escaped.
std::string json_string(const std::string &text);
// For text output, in double quotes: quotes and backslashes escaped, "\n", "\r", "\t", every
// other control character and every byte that is no UTF-8 as "\xNN"; valid UTF-8 kept.
std::string quoted_text(const std::string &text);

// A little-endian integer of width bytes (at most 8), as the wire carries it.
uint64_t little_endian(const uint8_t *bytes, uint32_t width);
// Appends the low width bytes of value, little-endian.
void append_number(Bytes *bytes, uint64_t value, uint32_t width);

// The members of a JSON object, added in order; every string through json_string.
class JsonObject {
public:
    JsonObject &add(const char *key, const std::string &value) {
        return raw(key, json_string(value));
    }
    JsonObject &add(const char *key, const char *value) {  // null for nullptr
        return raw(key, value == nullptr ? "null" : json_string(value));
    }
    JsonObject &add(const char *key, uint64_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, int64_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, uint32_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, int value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
    // A member whose value is JSON already.
    JsonObject &raw(const char *key, const std::string &json);
    JsonObject &merge(const JsonObject &other);
    std::string str() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};

// A JSON array of values that are JSON already.
std::string json_array(const std::vector<std::string> &values);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_TEXT_H
