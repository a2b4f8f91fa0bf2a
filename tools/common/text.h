// Parsing of command-line values and formatting of bytes, shared by the tools.
#ifndef ZVT_TOOLS_TEXT_H
#define ZVT_TOOLS_TEXT_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zvt_tools {

using Bytes = std::vector<uint8_t>;

// A whole integer in decimal, or hexadecimal with 0x, within [min, max]. False on anything else.
bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value);

// Bytes given on a command line: "hex:0a0b..." as hexadecimal, anything else as its own text.
bool parse_bytes(const std::string &text, Bytes *bytes);

// Lowercase hexadecimal without separators.
std::string to_hex(const uint8_t *data, size_t length);
inline std::string to_hex(const Bytes &bytes) { return to_hex(bytes.data(), bytes.size()); }

// Splits "key=value"; false when there is no '=' or the key is empty.
bool split_assignment(const std::string &text, std::string *key, std::string *value);

// Splits on a separator; an empty text gives no parts.
std::vector<std::string> split(const std::string &text, char separator);

// The text as it is when printable ASCII, else "hex:" and its bytes.
std::string printable_bytes(const Bytes &bytes);

// Daemon text, one rule everywhere. As a JSON string literal: always valid UTF-8, a byte that is
// no UTF-8 becomes U+FFFD, quotes, backslashes and control characters are escaped.
std::string json_string(const std::string &text);
// For text output, in double quotes: quotes and backslashes escaped, "\n", "\r", "\t", any
// other control character and any byte that is no UTF-8 as "\xNN"; valid UTF-8 as it is.
std::string quoted_text(const std::string &text);

// Appends a value's bytes in host order, as the wire carries them. Grows the buffer and copies
// in place: gcc 12's AArch64 build warns falsely on a range insert.
template <typename T>
void append_bytes(Bytes *bytes, const T &value) {
    const size_t at = bytes->size();
    bytes->resize(at + sizeof(value));
    memcpy(bytes->data() + at, &value, sizeof(value));
}

// A little-endian integer of width bytes (at most 8), as the wire carries it.
uint64_t little_endian(const uint8_t *bytes, uint32_t width);

// "0.5 s", "10 s".
std::string seconds_text(double seconds);
// "0x" and the value in at least `digits` lowercase hexadecimal digits: "0x0000000000000005".
std::string hex_word(uint64_t value, int digits);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_TEXT_H
