// Fixtures shared by the C benchmarks: a connection handle to the fake daemon of tests/support,
// and the peers that answer commands and stream frames on the daemon's ends.
#ifndef ZVT_BENCH_FIXTURE_H
#define ZVT_BENCH_FIXTURE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "transfer.h"
#include "zvte.h"

namespace zvt_bench {

using Bytes = std::vector<uint8_t>;

// The library's own descriptor passing for the fake daemon's greeting and for the tracer
// benchmark's relay: zvte_socket_send_fd and zvte_socket_recv_fd on a plain blocking socket, lent
// to an endpoint without a cancel pipe for the one call. 0, or -1 with errno set; the descriptor
// received, or -1.
int pass_with_library(int socket, int fd);
int receive_with_library(int socket);

// A connection handle made by zvte_connect() against the fake daemon in a private folder, which
// passes one end of a new socketpair as the event channel (with the library's descriptor
// passing) and then stops listening. The daemon's ends (the accepted command socket and the
// socketpair's other end) are blocking and are driven with plain POSIX calls.
class Link {
public:
    Link();
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    zvte_connection *connection() const { return connection_; }
    zvte_socket_t *command() const { return connection_->command_endpoint; }
    zvte_socket_t *event() const { return connection_->event_endpoint; }
    int command_peer() const { return command_peer_; }
    int event_peer() const { return event_peer_; }

private:
    zvt_test::FakeDaemon daemon_;
    zvte_connection *connection_ = nullptr;
    int command_peer_ = -1;
    int event_peer_ = -1;
};

// Puts a library-side socket into blocking mode for a raw baseline and restores the endpoint's
// own mode (O_NONBLOCK alone) afterwards. The descriptor is shared, not duplicated.
class BlockingMode {
public:
    explicit BlockingMode(int fd);
    ~BlockingMode();
    BlockingMode(const BlockingMode &) = delete;
    BlockingMode &operator=(const BlockingMode &) = delete;

private:
    int fd_;
};

// The daemon's side of the command channel: answers every 4-byte command word with
// ZVTE_RESPONSE_OK from a thread of its own on the peer's CPU, until the stream ends or the
// object is destroyed. With busy_wait_us it waits for each next command that long without
// sleeping (zvt_test::Answers), as the round-trip rows' peers do.
class Responder : public zvt_test::Responder {
public:
    explicit Responder(int fd, unsigned busy_wait_us = 0);
};

// How long the round-trip rows' peers wait for the next command without sleeping: longer than
// the measured thread takes from one answer to its next command (about 10 µs here), short
// enough that a peer left waiting after its row gives the CPU up at once.
constexpr unsigned kRoundTripBusyWaitUs = 200;

// The daemon's side of the event channel: writes one block of whole frames over and over, with
// one blocking write each, from its own thread. Its destruction stops it at a block boundary and
// reads away, on the library's end, whatever is still unread, so that the next benchmark starts
// on an empty stream.
class StreamProducer {
public:
    StreamProducer(int peer_fd, int library_fd, Bytes block);
    ~StreamProducer();
    StreamProducer(const StreamProducer &) = delete;
    StreamProducer &operator=(const StreamProducer &) = delete;

private:
    void run();
    int peer_fd_;
    int library_fd_;
    Bytes block_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One length-prefixed byte buffer of n bytes: the 32-bit length, then a byte pattern.
Bytes byte_buffer_frame(uint32_t n);
// A test-result event: event word 6 (ZVTE_CB_SELFTESTRESULT), qualifier word 0, result word 5.
Bytes test_result_event();
// Copies of frame, as many as fit in about target bytes, and at least one.
Bytes repeat_frame(const Bytes &frame, size_t target);

}  // namespace zvt_bench

#endif  // ZVT_BENCH_FIXTURE_H
