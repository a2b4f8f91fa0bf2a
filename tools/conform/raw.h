// Plain socket operations below the library's client, for what the library would hide: the first
// message of a connection, bytes after a response code, a command replayed; reads are bounded.
#ifndef ZVT_CONFORM_RAW_H
#define ZVT_CONFORM_RAW_H

#include <string>

#include "wire.h"

namespace zvtctl {

using namespace zvt_tools;

enum class ReadEnd { kComplete, kTimedOut, kClosed, kFailed };
// Bytes that arrive within ms (at most 4096); *closed tells whether the peer closed meanwhile.
Bytes stray_bytes(int fd, double ms, bool *closed);
bool send_all(int fd, const Bytes &bytes);
// A blocking connect that waits for room in the listen queue at most timeout_seconds.
UniqueFd raw_connect(const std::string &path, double timeout_seconds, int *error);
bool peer_closed(int fd);
// True while the peer has not read all that was written on fd (TIOCOUTQ's zero or not).
bool outgoing_unread(int fd);
// "" for a connected Unix-domain stream socket, else what fd is instead.
std::string not_a_connected_stream(int fd);

// What came first on an accepted connection, a byte at a time as the library receives it.
struct Handshake {
    Bytes before;         // data bytes that came without a descriptor
    int descriptors = 0;  // carried by the first byte that had any
    bool truncated = false, other_control = false;
    UniqueFd fd;  // the first descriptor
    ReadEnd end = ReadEnd::kTimedOut;
    int error = 0;
    double ms = 0;
    bool got_descriptor() const { return descriptors > 0; }
};
Handshake receive_handshake(int fd, double timeout_seconds);
std::string describe_handshake(const Handshake &handshake, double timeout_seconds);

// One command frame on a raw socket, its reply read by the frame reader, never past it.
struct RawExchange {
    enum class End { kAnswered, kSendFailed, kTimedOut, kClosed, kFailed, kTooManyIds };
    End end = End::kAnswered;
    int error = 0;
    Bytes received;       // reply items and response code, as far as they came
    size_t expected = 0;  // of them, what the description asks for as far as it is known
    uint32_t code = 0;
    uint64_t id_count = 0;
    Bytes extra;  // what came after the response code
    bool closed_after = false;
    double ms = 0;
};
RawExchange exchange(int fd, const Command &command, const Bytes &payload, double timeout_seconds,
                     double settle_ms);
// "sensor record (56 bytes), then the response code (4 bytes)"
std::string describe_reply(const Command &command);
std::string describe_exchange(const RawExchange &x, double timeout_seconds);
// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_RAW_H
