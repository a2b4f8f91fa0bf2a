/*
 * Sends one command on a raw descriptor, collects its reply and puts the result into words.
 * exchange() writes the request, then alternates between read_until(), which fetches as many bytes
 * as the decoder asks for, and the decoder, which tells when the frame is whole. After each read
 * it works out how long the reply should be, so that a reply that stops short can be measured
 * against it. describe_exchange() turns the finished record into report text and needs no socket.
 */
#include "exchange.h"

#include <string.h>

#include "frames.h"
#include "zvte.h"

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;

namespace {

// The caller must make sure that four bytes exist at offset, as nothing is checked here.
uint32_t word_at(const Bytes &bytes, size_t offset) {
    return static_cast<uint32_t>(zvt_tools::little_endian(bytes.data() + offset, sizeof(uint32_t)));
}

}  // namespace

std::string describe_reply(const CommandInfo &command) {
    std::string out;
    for (int i = 0; i < command.reply.count; ++i) {
        const ItemInfo &item = command.reply.items[i];
        out += std::string(item.name) + " (";
        switch (item.kind) {
            case ItemKind::kBlock: out += "a length word and that many bytes"; break;
            // The limit is part of the text because exchange() gives up on a reply with a larger
            // count.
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
    // The three defined codes appear by name. Another word is shown in decimal and in hex with 8
    // digits, which keeps its leading zeros.
    if (defined_code(code)) return zvt_tools::response_name(code);
    return "code " + std::to_string(code) + " (" + zvt_tools::hex_word(code, 8) + ")";
}

bool defined_code(uint32_t code) {
    return code == ZVTE_RESPONSE_OK || code == ZVTE_RESPONSE_FAILURE ||
           code == ZVTE_RESPONSE_NOT_SUPPORTED;
}

namespace {

// Bytes of the reply that the table asks for as far as they are known: every fixed item, the
// length word of every variable one and the response code, and what the length words that came
// announce.
size_t expected_bytes(const CommandInfo &command, const zvt_tools::Frame &reply) {
    // Starts with the 4 bytes of the response code. A table with one fixed item of 56 bytes gives
    // 4 + 56 = 60 before anything has come.
    size_t n = sizeof(uint32_t);
    for (int i = 0; i < command.reply.count; ++i) {
        const size_t at = static_cast<size_t>(i);
        // The decoder may hold fewer items than the table while the reply is under way. For the
        // rest the table decides, and a variable item counts 4 bytes until its length is known.
        if (at < reply.items.size() && reply.items[at].size_known()) {
            n += reply.items[at].wire_size();
        } else {
            const uint32_t width = zvt_tools::fixed_width(command.reply.items[i]);
            n += width > 0 ? width : sizeof(uint32_t);
        }
    }
    return n;
}

// A finger identifier count above what the Java bridge takes, once it came.
const zvt_tools::DecodedItem *too_many_ids(const zvt_tools::Frame &reply) {
    for (const zvt_tools::DecodedItem &item : reply.items) {
        // The value means something only when all four bytes of the count are in. Before that a
        // partial count could be taken for a real one.
        if (item.info->kind == ItemKind::kWordList && item.received >= sizeof(uint32_t) &&
            item.value > kFingerIdCapacity) {
            return &item;
        }
    }
    return nullptr;
}

}  // namespace

// Needs a connection whose handshake has been received, or the byte that carries the descriptor
// would be read as part of the reply. The descriptor stays open in every case and the caller
// closes it. x.end starts as kAnswered, so the path through the whole loop leaves it alone and the
// early returns set it.
Exchange exchange(int fd, const CommandInfo &command, const Bytes &payload,
                  double timeout_seconds, double settle_ms) {
    Exchange x;
    // Word and payload share one buffer and go out in one send_all() call. An empty payload leaves
    // the 4 bytes of the command word.
    Bytes request(sizeof(uint32_t) + payload.size());
    memcpy(request.data(), &command.number, sizeof(uint32_t));
    if (!payload.empty()) memcpy(request.data() + sizeof(uint32_t), payload.data(), payload.size());
    const Clock::time_point start = Clock::now();
    if (!send_all(fd, request, &x.error)) {
        x.end = Exchange::End::kSendFailed;
        return x;
    }
    // The time limit starts once the request is out, while x.ms counts from before the send. The
    // reported time can therefore be a little longer than the timeout.
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    // The reply goes through the tools' frame reader, read never past what belongs to it, so
    // that what comes after the response code is left on the socket.
    zvt_tools::Expectations expectations;
    expectations.replies.push_back(command.number);
    zvt_tools::Frame reply;
    bool whole = false;
    zvt_tools::StreamDecoder decoder(zvt_tools::Stream::kReplies, &expectations, 0,
                                     [&](const zvt_tools::Frame &frame) {
                                         reply = frame;
                                         whole = true;
                                     });
    while (!whole) {
        // read_until() appends to x.received, so the new bytes start here. The decoder must get
        // each byte once.
        const size_t before = x.received.size();
        const ReadEnd end = read_until(fd, decoder.needed(), deadline, &x.received, &x.error);
        // The bytes are fed before the end of the read is looked at. What came ahead of a timeout
        // or a close then still counts in x.expected.
        decoder.feed(x.received.data() + before, x.received.size() - before, 0);
        const zvt_tools::Frame &sofar = whole ? reply : decoder.current();
        x.expected = expected_bytes(command, sofar);
        // Stops at the count, before any wait for the identifiers it announces. A count of 5 goes
        // on and a count of 6 ends here, with x.id_count set for the report.
        if (const zvt_tools::DecodedItem *ids = too_many_ids(sofar)) {
            x.id_count = static_cast<uint32_t>(ids->value);
            x.end = Exchange::End::kTooManyIds;
            return x;
        }
        switch (end) {
            case ReadEnd::kComplete: continue;
            case ReadEnd::kTimedOut: x.end = Exchange::End::kTimedOut; break;
            case ReadEnd::kClosed: x.end = Exchange::End::kClosed; break;
            case ReadEnd::kFailed: x.end = Exchange::End::kFailed; break;
        }
        return x;
    }
    x.ms = elapsed_ms(start);
    x.code = reply.response;
    // Runs only after a whole reply, and a settle_ms of 0 leaves this watch out. The bytes go to
    // x.extra, apart from the reply, so they do not disturb the comparison with x.expected.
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
    // Up to 96 bytes are shown in hex and a longer reply is given by its byte count alone, which
    // keeps the report line readable.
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
