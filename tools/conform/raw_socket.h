// Plain socket operations below the library's client, for what the library would hide: reads
// with a deadline (so that a reply that stops short is counted byte by byte) and the connection
// handshake as it arrives on a raw socket.
#ifndef ZVT_CONFORM_RAW_SOCKET_H
#define ZVT_CONFORM_RAW_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "text.h"
#include "waits.h"

namespace zvtctl {

using zvt_tools::after_seconds;
using zvt_tools::Bytes;
using zvt_tools::Clock;
using zvt_tools::elapsed_ms;

// How a read with a deadline ended.
enum class ReadEnd { kComplete, kTimedOut, kClosed, kFailed };

// Appends to *out until n more bytes have arrived, the peer closes, a read fails or the deadline
// passes. *error holds errno for kFailed.
ReadEnd read_until(int fd, size_t n, Clock::time_point deadline, Bytes *out, int *error);
// The bytes that arrive within ms milliseconds (at most 4096); *closed tells whether the peer
// closed the socket in that time.
Bytes stray_bytes(int fd, double ms, bool *closed);
// Writes every byte; false with *error set when the peer has gone or a write fails.
bool send_all(int fd, const Bytes &bytes, int *error);
// A connect to a Unix-domain socket path that waits at most timeout_seconds for room in the
// listen queue; -1 with *error set on failure.
int raw_connect(const std::string &path, double timeout_seconds, int *error);
// True when the peer has closed the socket (poll reports a hang-up).
bool peer_closed(int fd);
// True while the peer has not read everything written on fd; false also when the system does not
// tell. TIOCOUTQ on a Unix socket counts the buffer memory that unread data holds, not its bytes,
// so only whether it is zero is used.
bool outgoing_unread(int fd);
// "" when fd is a connected Unix-domain stream socket, else what it is instead.
std::string not_a_connected_stream(int fd);

// What came first on a freshly accepted connection, read one byte at a time as the library's
// receive does, each byte with room for several descriptors.
struct Handshake {
    size_t bytes_before = 0;       // data bytes that came without a descriptor
    Bytes before;                  // those bytes
    bool got_descriptor = false;
    int descriptor_count = 0;      // descriptors carried by the first byte that had any
    bool truncated = false;        // more descriptors came than there was room for
    bool other_control = false;    // ancillary data other than SCM_RIGHTS
    int fd = -1;                   // the first descriptor, owned by the caller
    ReadEnd end = ReadEnd::kComplete;  // kComplete once a descriptor came
    int error = 0;
    double ms = 0;                 // from the start of the wait to the descriptor
};
Handshake receive_handshake(int fd, double timeout_seconds);
// What came instead of the expected handshake, for a report.
std::string describe_handshake(const Handshake &handshake, double timeout_seconds);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_RAW_SOCKET_H
