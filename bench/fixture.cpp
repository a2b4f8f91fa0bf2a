#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "placement.h"

namespace zvt_bench {
namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "benchmark fixture: %s: %s\n", what, strerror(errno));
    abort();
}

}  // namespace

int pass_with_library(int socket, int fd) {
    zvte_socket_t endpoint = {socket, -1, -1};
    const int status = zvte_socket_send_fd(&endpoint, fd);
    if (status == 0) return 0;
    errno = -status;
    return -1;
}

int receive_with_library(int socket) {
    zvte_socket_t endpoint = {socket, -1, -1};
    const int fd = zvte_socket_recv_fd(&endpoint);
    return fd >= 0 ? fd : -1;
}

Link::Link() {
    // A raw baseline that writes to a closed peer must fail, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    pin_reader_thread();
    daemon_.pass_with(pass_with_library);
    if (!daemon_.listen_in_temp_folder(1)) fail("listen");
    bool accepted = false;
    std::thread daemon([&] { accepted = daemon_.accept_client(); });
    connection_ = zvte_connect(daemon_.path().c_str());
    daemon.join();
    if (!accepted) fail("accepting the client");
    if (connection_ == nullptr) fail("zvte_connect");
    daemon_.stop_listening();
    command_peer_ = daemon_.command();
    event_peer_ = daemon_.event();
}

Link::~Link() { zvte_close(connection_); }

BlockingMode::BlockingMode(int fd) : fd_(fd) {
    if (fcntl(fd_, F_SETFL, 0) == -1) fail("fcntl blocking");
}

BlockingMode::~BlockingMode() {
    if (fcntl(fd_, F_SETFL, O_NONBLOCK) == -1) fail("fcntl O_NONBLOCK");
}

namespace {

zvt_test::Answers answers_ok(unsigned busy_wait_us) {
    zvt_test::Answers answers(ZVTE_RESPONSE_OK);
    answers.busy_wait_us = busy_wait_us;
    return answers;
}

}  // namespace

Responder::Responder(int fd, unsigned busy_wait_us)
    : zvt_test::Responder(fd, answers_ok(busy_wait_us), pin_peer_thread) {}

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
    while (!stop_.load(std::memory_order_relaxed)) {
        if (!zvt_test::send_all(peer_fd_, block_.data(), block_.size())) fail("peer send");
    }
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
