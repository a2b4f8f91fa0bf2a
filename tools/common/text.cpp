#include "text.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace zvt_tools {

bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value) {
    if (text.empty()) return false;
    const char *begin = text.c_str();
    const bool negative = begin[0] == '-';
    const char *digits = negative ? begin + 1 : begin;
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (!hex && (digits[0] < '0' || digits[0] > '9')) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = strtoull(hex ? digits + 2 : digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || end == (hex ? digits + 2 : digits)) return false;
    const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
    if (magnitude > limit) return false;
    const int64_t result = negative ? static_cast<int64_t>(0 - magnitude)
                                    : static_cast<int64_t>(magnitude);
    if (result < min || result > max) return false;
    *value = result;
    return true;
}

bool parse_bytes(const std::string &text, Bytes *bytes) {
    bytes->clear();
    if (text.compare(0, 4, "hex:") != 0) {
        bytes->assign(text.begin(), text.end());
        return true;
    }
    const std::string hex = text.substr(4);
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        const long byte = strtol(pair, &end, 16);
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

bool split_assignment(const std::string &text, std::string *key, std::string *value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    *key = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t next = text.find(separator, start);
        parts.push_back(text.substr(start, next - start));
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return parts;
}

std::string printable_bytes(const Bytes &bytes) {
    for (uint8_t byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) return "hex:" + to_hex(bytes);
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string json_string(const std::string &text, bool ascii_only) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || (ascii_only && c >= 0x7f)) {
                    char escaped[8];
                    snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace zvt_tools
