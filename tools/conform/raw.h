// The kit's raw sockets: where the library would hide what came, the kit reads it itself. The
// handshake byte by byte with what came with it, and a command frame whose reply the frame
// reader takes, never past it.
#ifndef ZVT_CONFORM_RAW_H
#define ZVT_CONFORM_RAW_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "wire.h"

namespace zvtctl {
namespace kit {

using namespace zvt_tools;

// How a raw read, or a raw exchange, ended.
enum class ReadEnd { kComplete, kTimedOut, kClosed, kFailed, kSendFailed, kTooManyIds };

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

// One command frame on a raw socket, its reply read by the frame reader, never past it.
struct RawExchange {
    ReadEnd end = ReadEnd::kComplete;
    int error = 0;
    Bytes received;       // reply items and response code, as far as they came
    size_t expected = 0;  // of them, what the description asks for as far as it is known
    uint32_t code = 0;
    uint64_t id_count = 0;
    Bytes extra;  // what came after the response code
    bool closed_after = false;
    double ms = 0;
};

std::string seconds(double value);  // "0.5 s"
// How a wait ended that got nothing: the timeout, the daemon's close, or a status.
std::string wait_end(int status, bool timed_out, double timeout);

// What comes within ms (at most 4096 bytes); *closed when the peer closed or a read failed.
Bytes stray_bytes(int fd, double ms, bool *closed);
bool send_all(int fd, const Bytes &bytes);
class Recording;
// A connection to the daemon at path that waits for room in its queue up to the timeout, through
// the recording when there is one; *error errno.
UniqueFd raw_connect(Recording *through, const std::string &path, double timeout_seconds,
                     int *error);
bool peer_closed(int fd);
// Whether what was sent on fd still waits in the channel, unread by the peer.
bool outgoing_unread(int fd);
// "" for a connected Unix-domain stream socket, else what the descriptor is.
std::string not_a_connected_stream(int fd);

Handshake receive_handshake(int fd, double timeout_seconds);
std::string describe_handshake(const Handshake &h, double timeout_seconds);

// "navigation (72 bytes), then the response code (4 bytes)"
std::string describe_reply(const Command &command);
// Sends the command with the payload and reads its reply; then what comes within settle_ms.
RawExchange exchange(int fd, const Command &command, const Bytes &payload, double timeout_seconds,
                     double settle_ms);
std::string describe_exchange(const RawExchange &x, double timeout_seconds);

}  // namespace kit
}  // namespace zvtctl

#endif  // ZVT_CONFORM_RAW_H
