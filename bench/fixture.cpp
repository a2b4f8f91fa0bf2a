/*
 * Builds the connected sockets that the benchmarks measure and runs the peer threads at their far
 * ends. A Link performs the library's real connect handshake against a short-lived daemon thread
 * and keeps the peer's descriptors, which Responder and StreamProducer borrow without owning, so
 * the Link must outlive them. Setup and transfer errors go to fail(), which ends the whole process
 * from whichever thread hits them.
 */
#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "placement.h"

namespace zvt_bench {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "benchmark fixture: %s: %s\n", what, strerror(errno));
    abort();
}

// Makes a descriptor that the library shares with the peer blocking for the peer's side.
int blocking_copy(int fd) {
    // The duplicate keeps the socket open after the caller deletes its own endpoint. Status flags
    // belong to the shared open file, so clearing them here also makes the original descriptor
    // blocking.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) fail("dup");
    if (fcntl(copy, F_SETFL, 0) == -1) fail("fcntl blocking");
    return copy;
}

void send_full(int fd, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        const ssize_t put = send(fd, bytes, n, MSG_NOSIGNAL);
        if (put <= 0) fail("peer send");
        bytes += put;
        n -= static_cast<size_t>(put);
    }
}

}  // namespace

Link::Link() {
    // A raw baseline that writes to a closed peer must fail, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    pin_reader_thread();
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                         "/zvt-bench-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, hence the writable string.
    if (mkdtemp(&folder[0]) == nullptr) fail("mkdtemp");
    const std::string path = folder + "/socket";
    zvte_socket_t *listener = zvte_socket_unix_create(path.c_str());
    if (listener == nullptr) fail("zvte_socket_unix_create");

    // The daemon's side: accept, then pass one end of a socketpair as the event channel.
    std::thread daemon([&] {
        // The listener does not block: wait for the client before accepting.
        if (zvte_socket_poll(listener, POLLIN) != POLLIN) fail("zvte_socket_poll listener");
        zvte_socket_t *accepted = zvte_socket_accept(listener);
        if (accepted == nullptr) fail("zvte_socket_accept");
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
        if (zvte_socket_send_fd(accepted, pair[1]) != 0) fail("zvte_socket_send_fd");
        // The passed descriptor keeps this end alive; with the local copy gone, closing the
        // connection's end gives the peer end of stream.
        close(pair[1]);
        command_peer_ = blocking_copy(accepted->socket_fd);
        event_peer_ = pair[0];
        zvte_socket_delete(accepted);
    });
    connection_ = zvte_connect(path.c_str());
    // Joining also makes the peer descriptors written by the daemon thread visible here.
    daemon.join();
    if (connection_ == nullptr) fail("zvte_connect");
    zvte_socket_delete(listener);
    unlink(path.c_str());
    rmdir(folder.c_str());
}

Link::~Link() {
    zvte_close(connection_);
    close(command_peer_);
    close(event_peer_);
}

BlockingMode::BlockingMode(int fd) : fd_(fd) {
    if (fcntl(fd_, F_SETFL, 0) == -1) fail("fcntl blocking");
}

BlockingMode::~BlockingMode() {
    if (fcntl(fd_, F_SETFL, O_NONBLOCK) == -1) fail("fcntl O_NONBLOCK");
}

Responder::Responder(int fd) : fd_(fd), thread_(&Responder::run, this) {}

Responder::~Responder() {
    // Ends the blocked read with end of stream.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
}

void Responder::run() {
    // A new thread inherits its creator's affinity, and Link pinned that one as the reader, so the
    // peer sets its own.
    pin_peer_thread();
    const uint32_t ok = ZVTE_RESPONSE_OK;
    uint32_t command;
    while (read_full(fd_, &command, sizeof(command))) {
        send_full(fd_, reinterpret_cast<const uint8_t *>(&ok), sizeof(ok));
    }
}

StreamProducer::StreamProducer(int peer_fd, int library_fd, Bytes block)
    : peer_fd_(peer_fd),
      library_fd_(library_fd),
      block_(std::move(block)),
      thread_(&StreamProducer::run, this) {}

StreamProducer::~StreamProducer() {
    stop_.store(true);
    // The producer may be blocked on a full socket: keep reading until it has stopped and
    // everything it wrote is gone.
    uint8_t sink[64 * 1024];
    for (;;) {
        // Sampled before recv: if done_ was already set, an empty socket means the last block is
        // gone. Sampled afterwards, it could miss a block written between the two calls.
        const bool stopped = done_.load();
        const ssize_t got = recv(library_fd_, sink, sizeof(sink), MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) fail("drain: end of stream");
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail("drain recv");
        if (stopped) break;
        // The 1 ms limit matters when the producer finishes without sending more: no data would
        // wake the poll, yet done_ must be checked again.
        pollfd fd = {library_fd_, POLLIN, 0};
        poll(&fd, 1, 1);
    }
    thread_.join();
}

void StreamProducer::run() {
    pin_peer_thread();
    while (!stop_.load(std::memory_order_relaxed)) send_full(peer_fd_, block_.data(), block_.size());
    // Set only after the last send has returned, so every byte is already in the socket.
    done_.store(true);
}

Bytes byte_buffer_frame(uint32_t n) {
    Bytes frame(sizeof(n) + n);
    memcpy(frame.data(), &n, sizeof(n));
    // The pattern wraps modulo 256: bytes 0, 1 and 2 are 7, 38 and 69, byte 8 is 255 and byte 9 is
    // 30.
    for (uint32_t i = 0; i < n; ++i) frame[sizeof(n) + i] = static_cast<uint8_t>(i * 31 + 7);
    return frame;
}

Bytes test_result_event() {
    const uint32_t words[3] = {ZVTE_CB_SELFTESTRESULT, 0, 5};
    Bytes frame(sizeof(words));
    memcpy(frame.data(), words, sizeof(words));
    return frame;
}

Bytes repeat_frame(const Bytes &frame, size_t target) {
    // Rounds down to whole frames: a 68-byte frame and a 65536-byte target give 963 copies, or
    // 65484 bytes. The frame must not be empty, since its size is the divisor.
    const size_t copies = frame.size() >= target ? 1 : target / frame.size();
    Bytes block;
    block.reserve(copies * frame.size());
    for (size_t i = 0; i < copies; ++i) block.insert(block.end(), frame.begin(), frame.end());
    return block;
}

}  // namespace zvt_bench
