#include "exchange.h"

#include <stdio.h>
#include <string.h>

#include "zvte.h"

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;

namespace {

uint32_t word_at(const Bytes &bytes, size_t offset) {
    return static_cast<uint32_t>(wire_value(bytes.data() + offset, sizeof(uint32_t)));
}

}  // namespace

uint64_t wire_value(const uint8_t *bytes, uint32_t width) {
    uint64_t value = 0;
    memcpy(&value, bytes, width);
    return value;
}

std::string describe_reply(const CommandInfo &command) {
    std::string out;
    for (int i = 0; i < command.reply.count; ++i) {
        const ItemInfo &item = command.reply.items[i];
        out += std::string(item.name) + " (";
        switch (item.kind) {
            case ItemKind::kBlock: out += "a length word and that many bytes"; break;
            case ItemKind::kWordList:
                out += "a count of at most " + std::to_string(kFingerIdCapacity) +
                       " and 4 bytes each";
                break;
            default: out += std::to_string(zvt_tools::fixed_width(item)) + " bytes"; break;
        }
        out += "), then ";
    }
    return out + "the response code (4 bytes)";
}

std::string response_text(uint32_t code) {
    if (defined_code(code)) return zvt_tools::response_name(code);
    return "code " + std::to_string(code) + " (" + zvt_tools::hex_word(code, 8) + ")";
}

bool defined_code(uint32_t code) {
    return code == ZVTE_RESPONSE_OK || code == ZVTE_RESPONSE_FAILURE ||
           code == ZVTE_RESPONSE_NOT_SUPPORTED;
}

Exchange exchange(int fd, const CommandInfo &command, const Bytes &payload,
                  double timeout_seconds, double settle_ms) {
    Exchange x;
    Bytes request(sizeof(uint32_t) + payload.size());
    memcpy(request.data(), &command.number, sizeof(uint32_t));
    if (!payload.empty()) memcpy(request.data() + sizeof(uint32_t), payload.data(), payload.size());
    const Clock::time_point start = Clock::now();
    if (!send_all(fd, request, &x.error)) {
        x.end = Exchange::End::kSendFailed;
        return x;
    }
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    // Every fixed item, the length word of every variable one and the response code; what the
    // length words announce is added as they come.
    x.expected = sizeof(uint32_t);
    for (int i = 0; i < command.reply.count; ++i) {
        const uint32_t width = zvt_tools::fixed_width(command.reply.items[i]);
        x.expected += width > 0 ? width : sizeof(uint32_t);
    }
    auto take = [&](size_t n) {
        const ReadEnd end = read_until(fd, n, deadline, &x.received, &x.error);
        switch (end) {
            case ReadEnd::kComplete: return true;
            case ReadEnd::kTimedOut: x.end = Exchange::End::kTimedOut; break;
            case ReadEnd::kClosed: x.end = Exchange::End::kClosed; break;
            case ReadEnd::kFailed: x.end = Exchange::End::kFailed; break;
        }
        return false;
    };
    for (int i = 0; i < command.reply.count; ++i) {
        const ItemInfo &item = command.reply.items[i];
        const uint32_t width = zvt_tools::fixed_width(item);
        if (width > 0) {
            if (!take(width)) return x;
            continue;
        }
        if (!take(sizeof(uint32_t))) return x;
        const uint32_t count = word_at(x.received, x.received.size() - sizeof(uint32_t));
        if (item.kind == ItemKind::kWordList) {
            x.id_count = count;
            if (count > kFingerIdCapacity) {
                x.end = Exchange::End::kTooManyIds;
                return x;
            }
            x.expected += static_cast<size_t>(count) * sizeof(uint32_t);
            if (!take(static_cast<size_t>(count) * sizeof(uint32_t))) return x;
        } else {
            x.expected += count;
            if (!take(count)) return x;
        }
    }
    if (!take(sizeof(uint32_t))) return x;
    x.ms = elapsed_ms(start);
    x.code = word_at(x.received, x.received.size() - sizeof(uint32_t));
    if (settle_ms > 0) x.extra = stray_bytes(fd, settle_ms, &x.closed_after);
    return x;
}

std::string describe_exchange(const Exchange &x, double timeout_seconds) {
    const std::string seconds = zvt_tools::seconds_text(timeout_seconds);
    const std::string got = std::to_string(x.received.size()) + " of " +
                            std::to_string(x.expected) + " bytes";
    std::string out;
    switch (x.end) {
        case Exchange::End::kAnswered: return response_text(x.code);
        case Exchange::End::kSendFailed:
            return std::string("the request could not be sent: ") + strerror(x.error);
        case Exchange::End::kTooManyIds:
            return "a count of " + std::to_string(x.id_count) + " finger identifiers";
        case Exchange::End::kTimedOut: out = got + ", then nothing within " + seconds; break;
        case Exchange::End::kClosed: out = got + ", then the daemon closed the command channel"; break;
        case Exchange::End::kFailed: out = got + ", then " + std::string(strerror(x.error)); break;
    }
    if (!x.received.empty() && x.received.size() <= 96) {
        out += " (" + zvt_tools::to_hex(x.received) + ")";
    }
    // A reply that stops short shifts the response code into the reply items: the last four bytes
    // that came are then a response code.
    if (x.received.size() >= 4 && x.received.size() < x.expected &&
        defined_code(word_at(x.received, x.received.size() - 4))) {
        const size_t missing = x.expected - x.received.size();
        out += "; they end with the response code " +
               zvt_tools::response_name(word_at(x.received, x.received.size() - 4)) +
               ", so the reply items are " + std::to_string(missing) + " byte" +
               (missing == 1 ? "" : "s") + " short";
    }
    return out;
}

}  // namespace zvtctl
