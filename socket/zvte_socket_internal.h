// Pieces of the socket transport that the HAL client shares; nothing here is exported.
#ifndef ZVTE_SOCKET_INTERNAL_H
#define ZVTE_SOCKET_INTERNAL_H

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zvte_socket.h"

// The longest byte buffer a receive takes (the build sets ZVT_MAX_BLOCK_BYTES). The largest block
// the protocol carries is one image of the largest sensor, 255 x 255 pixels at 16 bits: 130,050
// bytes. A longer declared length is refused after its length word, before anything is allocated.
#ifndef ZVT_MAX_BLOCK_BYTES
#define ZVT_MAX_BLOCK_BYTES 16777216
#endif
constexpr uint32_t kMaxBlockLength = ZVT_MAX_BLOCK_BYTES;
static_assert(kMaxBlockLength >= 130050u, "the bound must hold the largest image");

// zvte_socket_read (outgoing false) or zvte_socket_write (outgoing true) that also reports in
// *moved how many bytes it moved, so that a caller knows how far a failed transfer got.
int zvte_socket_transfer(zvte_socket_t *endpoint, unsigned char *bytes, size_t n, bool outgoing,
                         size_t *moved);

// The wait and the exact-length transfer themselves, in this header so that the transport's
// exported functions and the event reader of the HAL client compile them in place.
namespace zvte_socket_detail {

// The status of a wait that saw only conditions other than the readiness asked for.
constexpr int kOtherCondition = 16;

// Takes one cancel byte: 1 when taken, 0 when the pipe was empty because another waiter on this
// endpoint took the byte first, or a negated errno. One read of the non-blocking read end.
inline int take_cancel_byte(zvte_socket_t *endpoint) {
    unsigned char token;
    if (read(endpoint->cancel_read_fd, &token, 1) == 1) return 1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
}

// The wait of zvte_socket_poll, written once for every transfer step.
inline int wait_ready(zvte_socket_t *endpoint, int events) {
    pollfd fds[2] = {{endpoint->socket_fd, static_cast<short>(events), 0},
                     {endpoint->cancel_read_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) == -1) return -errno;

        if (fds[1].revents != 0) {
            if (fds[1].revents & POLLIN) {
                const int taken = take_cancel_byte(endpoint);
                if (taken < 0) return taken;
                // Another waiter on this endpoint took the byte: that cancel was its own.
                if (taken == 0) continue;
            }
            return -EINTR;
        }
        if ((fds[0].revents & events) != 0) return events;
        return kOtherCondition;
    }
}

// Moves exactly n bytes in one direction, waiting before every system call; *moved counts the
// bytes moved, also when the transfer fails part-way. One copy per direction, so that the loop
// carries no test of the direction.
template <bool kOutgoing>
inline int transfer(zvte_socket_t *endpoint, unsigned char *bytes, size_t n, size_t *moved) {
    constexpr int kWanted = kOutgoing ? POLLOUT : POLLIN;
    size_t done = 0;
    int status = 0;
    while (done < n) {
        status = wait_ready(endpoint, kWanted);
        if (status != kWanted) break;
        // send() with MSG_NOSIGNAL: a peer that has gone yields -EPIPE instead of a SIGPIPE.
        const ssize_t step = kOutgoing
                                 ? send(endpoint->socket_fd, bytes + done, n - done, MSG_NOSIGNAL)
                                 : read(endpoint->socket_fd, bytes + done, n - done);
        if (step == 0) {
            status = 1;
            break;
        }
        if (step < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            status = -errno;
            break;
        }
        done += static_cast<size_t>(step);
        status = 0;
    }
    *moved = done;
    return status;
}

// zvte_socket_read's body.
inline int read_exact(zvte_socket_t *endpoint, void *dst, size_t n) {
    size_t moved;
    return transfer<false>(endpoint, static_cast<unsigned char *>(dst), n, &moved);
}

}  // namespace zvte_socket_detail

#endif  // ZVTE_SOCKET_INTERNAL_H
