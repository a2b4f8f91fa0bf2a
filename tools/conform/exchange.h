// One command frame spoken on a raw command descriptor from the protocol table, and the words
// for what came back.
#ifndef ZVT_CONFORM_EXCHANGE_H
#define ZVT_CONFORM_EXCHANGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "protocol.h"
#include "raw_socket.h"

namespace zvtctl {

// One command frame on a raw command descriptor: the command word and its payload, then every
// reply item of the table read with plain calls, then the response code and, for settle_ms,
// anything that comes after it.
struct Exchange {
    enum class End { kAnswered, kSendFailed, kTimedOut, kClosed, kFailed, kTooManyIds };
    End end = End::kAnswered;
    int error = 0;
    Bytes received;           // reply items and response code, as far as they came
    size_t expected = 0;      // bytes of reply items and response code that the table asks for
    uint32_t code = 0;        // the response code, when end is kAnswered
    uint32_t id_count = 0;    // the count of a finger identifier list
    Bytes extra;              // bytes that came after the response code
    bool closed_after = false;  // the daemon closed the channel after the response code
    double ms = 0;            // from the request to the response code
};

// The most finger identifiers that the Java bridge takes.
constexpr uint32_t kFingerIdCapacity = 5;

Exchange exchange(int fd, const zvt_tools::CommandInfo &command, const Bytes &payload,
                  double timeout_seconds, double settle_ms);

// An integer of width bytes (at most 8) as it travels: in host byte order.
uint64_t wire_value(const uint8_t *bytes, uint32_t width);

// "sensor record (56 bytes), then the response code (4 bytes)"
std::string describe_reply(const zvt_tools::CommandInfo &command);
// What came, for a report: the byte count and, for short replies, the bytes in hex.
std::string describe_exchange(const Exchange &x, double timeout_seconds);
// "OK", or for a code outside the three "code 3225224942 (0xc03d06ee)": the hex shows at once a
// word that the daemon's reply shifted.
std::string response_text(uint32_t code);
// True for the three codes the protocol defines.
bool defined_code(uint32_t code);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_EXCHANGE_H
