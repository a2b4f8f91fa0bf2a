// zvt::toModifiedUtf8: daemon text bytes to valid modified UTF-8 for NewStringUTF.

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversions.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The converted bytes, written into a buffer of exactly the advertised capacity between guard
// bytes; the result must end with its NUL at the returned length.
Bytes convert(const Bytes &text) {
    const size_t capacity = zvt::modifiedUtf8Capacity(text.size());
    std::vector<char> buffer(capacity + 2, '\x5a');
    const size_t length = zvt::toModifiedUtf8(text.data(), text.size(), buffer.data() + 1);
    EXPECT_LT(length, capacity);
    EXPECT_EQ(buffer[1 + length], '\0');
    EXPECT_EQ(buffer.front(), '\x5a');
    EXPECT_EQ(buffer.back(), '\x5a');
    return Bytes(buffer.begin() + 1, buffer.begin() + 1 + static_cast<long>(length));
}

std::string hex(const Bytes &bytes) {
    std::string out;
    char part[4];
    for (uint8_t b : bytes) {
        snprintf(part, sizeof(part), "%02x ", b);
        out += part;
    }
    return out;
}

struct Case {
    const char *name;
    Bytes text;
    Bytes expected;
};

#define FFFD 0xEF, 0xBF, 0xBD

const Case kCases[] = {
    {"empty", {}, {}},
    {"ASCII", {'L', 'O', 'T', '0', '7', 0x7F}, {'L', 'O', 'T', '0', '7', 0x7F}},
    {"two-byte sequence", {'A', 0xC3, 0xA9, 'B'}, {'A', 0xC3, 0xA9, 'B'}},
    {"smallest and largest two-byte", {0xC2, 0x80, 0xDF, 0xBF}, {0xC2, 0x80, 0xDF, 0xBF}},
    {"three-byte sequence", {0xE2, 0x82, 0xAC}, {0xE2, 0x82, 0xAC}},
    {"smallest and largest three-byte", {0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF},
     {0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
    {"two-byte NUL", {'A', 0xC0, 0x80, 'B'}, {'A', 0xC0, 0x80, 'B'}},
    {"surrogate pair", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
    {"lone surrogate", {0xED, 0xB0, 0x80}, {0xED, 0xB0, 0x80}},
    {"NUL byte", {'A', 0x00, 'B'}, {'A', 0xC0, 0x80, 'B'}},
    {"ff fe", {0xFF, 0xFE}, {FFFD, FFFD}},
    {"invalid bytes between text", {'A', 0xFF, 'B', 0xFE}, {'A', FFFD, 'B', FFFD}},
    {"stray continuation bytes", {0x80, 'x', 0xBF}, {FFFD, 'x', FFFD}},
    {"three-byte cut short at the end", {'A', 0xE2, 0x82}, {'A', FFFD, FFFD}},
    {"three-byte cut short by ASCII", {0xE2, 0x82, 'A'}, {FFFD, FFFD, 'A'}},
    {"two-byte cut short", {0xC3, 'A'}, {FFFD, 'A'}},
    {"two-byte lead at the end", {'A', 0xC3}, {'A', FFFD}},
    {"two leads", {0xC3, 0xC3, 0xA9}, {FFFD, 0xC3, 0xA9}},
    {"overlong two-byte", {0xC0, 0xAF, 0xC1, 0xBF}, {FFFD, FFFD, FFFD, FFFD}},
    {"overlong three-byte", {0xE0, 0x80, 0x80, 0xE0, 0x9F, 0xBF},
     {FFFD, FFFD, FFFD, FFFD, FFFD, FFFD}},
    {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, {FFFD, FFFD, FFFD, FFFD}},
    {"four-byte becomes a surrogate pair", {'A', 0xF0, 0x9F, 0x98, 0x80, 'B'},
     {'A', 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 'B'}},
    {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}},
    {"largest four-byte", {0xF4, 0x8F, 0xBF, 0xBF}, {0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF}},
    {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {FFFD, FFFD, FFFD, FFFD}},
    {"four-byte cut short", {0xF0, 0x9F, 0x98, 'A'}, {FFFD, FFFD, FFFD, 'A'}},
    {"bytes that start nothing", {0xF5, 0xF8, 0xFC, 0xFE, 0xFF}, {FFFD, FFFD, FFFD, FFFD, FFFD}},
};

TEST(ModifiedUtf8, TableOfCases) {
    for (const Case &c : kCases) {
        EXPECT_EQ(hex(convert(c.text)), hex(c.expected)) << c.name;
    }
}

// The capacity is enough for the worst case: every byte of a full field replaced.
TEST(ModifiedUtf8, EveryByteReplacedFillsTheCapacity) {
    const Bytes text(12, 0xFF);
    const Bytes out = convert(text);
    EXPECT_EQ(out.size(), zvt::modifiedUtf8Capacity(text.size()) - 1);
}

// Modified UTF-8 as the JNI defines it, decoded on its own: one-byte characters 01 to 7F, and
// two- and three-byte forms of UTF-16 code units, none overlong except the NUL as C0 80.
bool isModifiedUtf8(const Bytes &text) {
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = text[i];
        if (lead == 0x00) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0 || i + n > text.size()) return false;
        uint32_t unit = lead & (n == 2 ? 0x1F : 0x0F);
        for (size_t k = 1; k < n; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) return false;
            unit = unit << 6 | (text[i + k] & 0x3F);
        }
        if (n == 2 && unit < 0x80 && unit != 0) return false;
        if (n == 3 && unit < 0x800) return false;
        i += n;
    }
    return true;
}

// Every output is valid: checked for every two-byte text and for random longer ones, mostly
// of bytes from 0x80 up, where the sequences are.
TEST(ModifiedUtf8, AnyTextComesOutValid) {
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            const Bytes text = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
            ASSERT_TRUE(isModifiedUtf8(convert(text))) << hex(text);
        }
    }
    std::mt19937 random(20260101);
    for (int round = 0; round < 20000; ++round) {
        Bytes text(random() % 16);
        for (uint8_t &b : text) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : 0x80 | random());
        ASSERT_TRUE(isModifiedUtf8(convert(text))) << hex(text);
    }
}

// Valid text passes unchanged: random UTF-16 code units (surrogates and the NUL included), each
// written in its modified UTF-8 form.
TEST(ModifiedUtf8, ValidTextIsUnchanged) {
    std::mt19937 random(20260102);
    for (int round = 0; round < 20000; ++round) {
        Bytes text;
        for (unsigned n = random() % 8; n > 0; --n) {
            const uint32_t range = random() % 3;
            const uint32_t unit = range == 0 ? random() % 0x80 : range == 1 ? random() % 0x800 : random() % 0x10000;
            if (unit != 0 && unit < 0x80) {
                text.push_back(static_cast<uint8_t>(unit));
            } else if (unit < 0x800) {
                text.push_back(static_cast<uint8_t>(0xC0 | unit >> 6));
                text.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
            } else {
                text.push_back(static_cast<uint8_t>(0xE0 | unit >> 12));
                text.push_back(static_cast<uint8_t>(0x80 | (unit >> 6 & 0x3F)));
                text.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
            }
        }
        ASSERT_EQ(hex(convert(text)), hex(text));
    }
}

}  // namespace
