// What the conformance kit needs below the library's client: plain socket reads with a deadline
// (so that a reply that stops short is counted byte by byte), the connection handshake as it
// arrives on a raw socket, one command frame spoken from the protocol table, and a watchdog that
// bounds the library's own waits.
#ifndef ZVTCTL_CONFORM_WIRE_H
#define ZVTCTL_CONFORM_WIRE_H

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "protocol.h"
#include "text.h"
#include "zvte.h"

namespace zvtctl {

using zvt_tools::Bytes;
using Clock = std::chrono::steady_clock;

// Milliseconds from start until now.
double elapsed_ms(Clock::time_point start);
Clock::time_point after_seconds(double seconds);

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
// Bytes written on fd that the peer has not read yet, or -1 when the system does not tell.
int unread_outgoing(int fd);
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

// "sensor record (56 bytes), then the response code (4 bytes)"
std::string describe_reply(const zvt_tools::CommandInfo &command);
// What came, for a report: the byte count and, for short replies, the bytes in hex.
std::string describe_exchange(const Exchange &x, double timeout_seconds);
// True for the three codes the protocol defines.
bool defined_code(uint32_t code);

// Bounds the library's waits: at the deadline it cancels the endpoint in use (its wait returns
// -EINTR), or, for zvte_connect() which has no handle yet, interrupts the calling thread's poll
// with SIGALRM until it is disarmed.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void arm(zvte_socket_t *endpoint, double seconds);
    void arm_signal(double seconds);
    // True when the deadline passed before the disarm.
    bool disarm();

private:
    void watch();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool fired_ = false;
    bool ending_ = false;
    zvte_socket_t *endpoint_ = nullptr;
    Clock::time_point deadline_;
    pthread_t caller_;
    std::thread thread_;
};

// Runs a library call that waits on endpoint, bounded by seconds. *timed_out tells whether the
// watchdog ended it (or fired just as it returned); the connection is then out of step and is
// dropped by the caller, with any cancel byte that is left.
template <typename Call>
auto bounded(Watchdog &watchdog, zvte_socket_t *endpoint, double seconds, bool *timed_out,
             Call call) -> decltype(call()) {
    watchdog.arm(endpoint, seconds);
    const auto result = call();
    *timed_out = watchdog.disarm();
    return result;
}

}  // namespace zvtctl

#endif  // ZVTCTL_CONFORM_WIRE_H
