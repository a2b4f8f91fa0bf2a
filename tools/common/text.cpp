/*
 * Turns command-line text into integers, bytes and parts, and turns bytes, numbers and daemon text
 * into printable forms. The functions share no state. json_string and quoted_text walk their input
 * alike: utf8_sequence measures the next sequence, short_escape and is_control choose its form,
 * and the index moves on by the measured length, or by one byte where the input is not valid
 * UTF-8. They part on that invalid byte: json_string replaces it, quoted_text keeps its value
 * visible.
 */
#include "text.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace zvt_tools {

// Takes the sign and the 0x prefix off by hand, so that strtoull reads only a magnitude; *value is
// left alone on failure.
bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value) {
    if (text.empty()) return false;
    const char *begin = text.c_str();
    const bool negative = begin[0] == '-';
    const char *digits = negative ? begin + 1 : begin;
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    // strtoull would skip spaces and take a sign, so a decimal must begin with a digit: " 5", "+5"
    // and "--5" are refused.
    if (!hex && (digits[0] < '0' || digits[0] > '9')) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = strtoull(hex ? digits + 2 : digits, &end, hex ? 16 : 10);
    // Three failures: a magnitude beyond 64 bits sets errno, "12k" leaves text at end, and a bare
    // "0x" has no digits, so end never moves.
    if (errno != 0 || *end != '\0' || end == (hex ? digits + 2 : digits)) return false;
    // The negative range reaches one further: 2^63 is accepted only with a minus sign.
    const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
    if (magnitude > limit) return false;
    // Negating in unsigned arithmetic avoids signed overflow for 2^63, which wraps to itself and
    // becomes the smallest int64_t.
    const int64_t result = negative ? static_cast<int64_t>(0 - magnitude)
                                    : static_cast<int64_t>(magnitude);
    if (result < min || result > max) return false;
    *value = result;
    return true;
}

// "hex:0a0b" gives the two bytes 0x0a and 0x0b, and "hex:" alone gives none and succeeds. After a
// bad pair, *bytes still holds the pairs before it.
bool parse_bytes(const std::string &text, Bytes *bytes) {
    bytes->clear();
    if (text.compare(0, 4, "hex:") != 0) {
        bytes->assign(text.begin(), text.end());
        return true;
    }
    const std::string hex = text.substr(4);
    // An even length is what lets the loop read hex[i + 1].
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        const long byte = strtol(pair, &end, 16);
        // strtol accepts a leading sign or space, so without these tests "+5" would pass as 0x05.
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
        bytes->push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

std::string to_hex(const uint8_t *data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

// Only the first '=' splits: "a=b=c" gives "a" and "b=c". The value may be empty, and on false
// neither output is touched.
bool split_assignment(const std::string &text, std::string *key, std::string *value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    *key = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

// Empty parts are kept: "a,,b" gives three parts, and "a," gives "a" and "".
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t next = text.find(separator, start);
        // For the last part next is npos; the count is then larger than what remains, and substr
        // stops at the end of the text.
        parts.push_back(text.substr(start, next - start));
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return parts;
}

// One byte outside printable ASCII turns the whole value to hexadecimal: 0x41 0x00 gives
// "hex:4100", which parse_bytes reads back.
std::string printable_bytes(const Bytes &bytes) {
    for (uint8_t byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) return "hex:" + to_hex(bytes);
    }
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 for an invalid byte
// (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8_sequence(const std::string &text, size_t i, uint32_t *code_point) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    uint32_t value, minimum;
    // The lead byte's high bits give the length and its low bits start the value; minimum is the
    // smallest code point that needs that length.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so the overlong form is refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

bool is_control(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The short escape of a character that has one in both JSON and C ("\n"), else nullptr.
const char *short_escape(uint32_t code_point) {
    switch (code_point) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, i, &code_point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
            // Skipping a single byte lets decoding resume at the next one, so valid text after a
            // broken sequence survives.
            ++i;
            continue;
        }
        if (const char *escape = short_escape(code_point)) {
            out += escape;
        } else if (is_control(code_point)) {
            // Control code points end at 0x9F, so four digits suffice and the escape takes seven
            // bytes with its terminator.
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(code_point));
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string quoted_text(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, i, &code_point);
        const char *escape = length == 0 ? nullptr : short_escape(code_point);
        if (escape != nullptr) {
            out += escape;
        } else if (length == 0 || is_control(code_point)) {
            // The bytes as they came: an invalid one, or each byte of a control character.
            for (size_t k = 0; k < (length == 0 ? 1 : length); ++k) {
                // U+0085 arrives as C2 85 and prints as "\xc2\x85".
                char escaped[8];
                snprintf(escaped, sizeof(escaped), "\\x%02x",
                         static_cast<unsigned char>(text[i + k]));
                out += escaped;
            }
        } else {
            out.append(text, i, length);
        }
        i += length == 0 ? 1 : length;
    }
    return out + "\"";
}

uint64_t little_endian(const uint8_t *bytes, uint32_t width) {
    uint64_t value = 0;
    // Starts at the last, most significant byte: 34 12 with width 2 gives 0x12, then 0x1234.
    for (uint32_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof(text), "%g s", seconds);
    return text;
}

std::string hex_word(uint64_t value, int digits) {
    char text[24];
    // digits only pads: a longer value is printed whole, and 16 digits with "0x" fit the buffer.
    snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace zvt_tools
