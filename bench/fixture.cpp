#include "fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "placement.h"

namespace zvt_bench {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "benchmark fixture: %s: %s\n", what, strerror(errno));
    abort();
}

// Wraps one end of a new socketpair as a library endpoint; returns the other, blocking end.
zvte_socket_t *new_channel(int *peer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
    zvte_socket_t *endpoint = zvte_socket_from_sockfd(fds[0]);
    if (endpoint == nullptr) fail("zvte_socket_from_sockfd");
    *peer = fds[1];
    return endpoint;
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
    connection_ = static_cast<zvte_connection *>(malloc(sizeof(zvte_connection)));
    if (connection_ == nullptr) fail("malloc");
    connection_->command_endpoint = new_channel(&command_peer_);
    connection_->event_endpoint = new_channel(&event_peer_);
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
        const bool stopped = done_.load();
        const ssize_t got = recv(library_fd_, sink, sizeof(sink), MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) fail("drain: end of stream");
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail("drain recv");
        if (stopped) break;
        pollfd fd = {library_fd_, POLLIN, 0};
        poll(&fd, 1, 1);
    }
    thread_.join();
}

void StreamProducer::run() {
    pin_peer_thread();
    while (!stop_.load(std::memory_order_relaxed)) send_full(peer_fd_, block_.data(), block_.size());
    done_.store(true);
}

Bytes byte_buffer_frame(uint32_t n) {
    Bytes frame(sizeof(n) + n);
    memcpy(frame.data(), &n, sizeof(n));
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
    const size_t copies = frame.size() >= target ? 1 : target / frame.size();
    Bytes block;
    block.reserve(copies * frame.size());
    for (size_t i = 0; i < copies; ++i) block.insert(block.end(), frame.begin(), frame.end());
    return block;
}

}  // namespace zvt_bench
