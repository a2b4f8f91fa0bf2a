// The hand-written transfer loops that serve as baselines: plain blocking calls, and the
// poll-then-transfer calls that an endpoint's exact-length read and write require.
#ifndef ZVT_BENCH_TRANSFER_H
#define ZVT_BENCH_TRANSFER_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zvte_socket.h"

namespace zvt_bench {

// Plain blocking transfers: one system call after another until n bytes have moved.
inline bool read_full(int fd, void *dst, size_t n) {
    auto *bytes = static_cast<uint8_t *>(dst);
    while (n > 0) {
        const ssize_t got = read(fd, bytes, n);
        if (got <= 0) return false;
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

inline bool write_full(int fd, const void *src, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(src);
    while (n > 0) {
        const ssize_t put = write(fd, bytes, n);
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// The system calls an endpoint's transfer requires, written out: before every read or write one
// poll on the socket and the cancel pipe, without a time limit; the write is the endpoint's own,
// send() with MSG_NOSIGNAL.
inline bool wait_ready(const zvte_socket_t *endpoint, short events) {
    pollfd fds[2] = {{endpoint->socket_fd, events, 0}, {endpoint->cancel_read_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) == -1) return false;
    return fds[1].revents == 0 && (fds[0].revents & events) != 0;
}

inline bool poll_read_full(const zvte_socket_t *endpoint, void *dst, size_t n) {
    auto *bytes = static_cast<uint8_t *>(dst);
    while (n > 0) {
        if (!wait_ready(endpoint, POLLIN)) return false;
        const ssize_t got = read(endpoint->socket_fd, bytes, n);
        if (got == 0 || (got < 0 && errno != EAGAIN)) return false;
        if (got < 0) continue;
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

inline bool poll_write_full(const zvte_socket_t *endpoint, const void *src, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(src);
    while (n > 0) {
        if (!wait_ready(endpoint, POLLOUT)) return false;
        const ssize_t put = send(endpoint->socket_fd, bytes, n, MSG_NOSIGNAL);
        if (put == 0 || (put < 0 && errno != EAGAIN)) return false;
        if (put < 0) continue;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace zvt_bench

#endif  // ZVT_BENCH_TRANSFER_H
