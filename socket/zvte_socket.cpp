// Cancellable Unix-domain socket endpoints: creation, waits, exact-length transfers and
// descriptor passing.

#include "zvte_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <android/log.h>

#include "zvte_socket_internal.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

// bind() and connect() always get the full address record, not the length of the path.
constexpr socklen_t kAddressLength = sizeof(sockaddr_un);
static_assert(kAddressLength == 110, "sockaddr_un is a 2-byte family and a 108-byte path");
static_assert(sizeof(sockaddr_un::sun_path) == ZVTE_SOCKET_PATH_MAX, "sun_path size");

// Control buffers of the descriptor-passing message: what is sent holds exactly one descriptor
// (CMSG_LEN), what is offered on receipt is the aligned space for one (CMSG_SPACE).
constexpr size_t kSendControlLength = CMSG_LEN(sizeof(int));
constexpr size_t kRecvControlLength = CMSG_SPACE(sizeof(int));

// Closes a descriptor without disturbing errno; close() is never retried.
void close_quietly(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// A record with every field -1, or NULL with errno ENOMEM.
zvte_socket_t *new_endpoint() {
    auto *endpoint = static_cast<zvte_socket_t *>(malloc(sizeof(zvte_socket_t)));
    if (endpoint == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    endpoint->socket_fd = -1;
    endpoint->cancel_read_fd = -1;
    endpoint->cancel_write_fd = -1;
    return endpoint;
}

// The one release path of every creating operation; returns NULL for the caller to return.
zvte_socket_t *release(zvte_socket_t *endpoint) {
    const int saved = errno;
    zvte_socket_delete(endpoint);
    errno = saved;
    return nullptr;
}

bool set_non_blocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) != -1; }

// Both ends are non-blocking: a cancel never hangs on a pipe filled by cancels nobody consumed (it
// then fails with -EAGAIN while the pending cancels still end waits), and a waiter whose read of
// the cancel byte finds the pipe empty learns that another waiter took it. Both ends are
// close-on-exec, like every descriptor the library makes.
bool open_cancel_pipe(zvte_socket_t *endpoint) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    endpoint->cancel_read_fd = fds[0];
    endpoint->cancel_write_fd = fds[1];
    return set_non_blocking(endpoint->cancel_read_fd) &&
           set_non_blocking(endpoint->cancel_write_fd);
}

// Creates a listening (listening == true) or connected endpoint on path.
zvte_socket_t *open_unix(const char *path, bool listening) {
    zvte_socket_t *endpoint = new_endpoint();
    if (endpoint == nullptr) return nullptr;

    const size_t path_length = strnlen(path, ZVTE_SOCKET_PATH_MAX);
    if (path_length >= ZVTE_SOCKET_PATH_MAX) {
        ALOGE("socket path too long");
        errno = EOVERFLOW;
        return release(endpoint);
    }

    endpoint->socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (endpoint->socket_fd == -1) {
        ALOGE("failed to create socket fd\n");
        return release(endpoint);
    }
    if (!set_non_blocking(endpoint->socket_fd)) return release(endpoint);

    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, path_length + 1);
    const auto *generic = reinterpret_cast<const sockaddr *>(&address);

    if (listening) {
        unlink(path);
        if (bind(endpoint->socket_fd, generic, kAddressLength) != 0) {
            ALOGE("failed to bind socket %i\n", -errno);
            return release(endpoint);
        }
        if (listen(endpoint->socket_fd, 1) != 0) {
            ALOGE("listen failed\n");
            return release(endpoint);
        }
    } else if (connect(endpoint->socket_fd, generic, kAddressLength) != 0) {
        ALOGE("failed to connect socket %i\n", -errno);
        return release(endpoint);
    }

    if (!open_cancel_pipe(endpoint)) return release(endpoint);
    return endpoint;
}

}  // namespace

int zvte_socket_transfer(zvte_socket_t *endpoint, unsigned char *bytes, size_t n, bool outgoing,
                         size_t *moved) {
    return outgoing ? zvte_socket_detail::transfer<true>(endpoint, bytes, n, moved)
                    : zvte_socket_detail::transfer<false>(endpoint, bytes, n, moved);
}

namespace {

bool is_rights(const cmsghdr *cmsg) {
    return cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS;
}

// Number of descriptors carried by one SCM_RIGHTS control message that lies within msg.
size_t descriptor_count(const msghdr &msg, const cmsghdr *cmsg) {
    const auto *start = static_cast<const unsigned char *>(msg.msg_control);
    const auto *data = CMSG_DATA(const_cast<cmsghdr *>(cmsg));
    const size_t available = msg.msg_controllen - static_cast<size_t>(data - start);
    if (cmsg->cmsg_len < CMSG_LEN(0)) return 0;
    size_t length = cmsg->cmsg_len - CMSG_LEN(0);
    if (length > available) length = available;
    return length / sizeof(int);
}

}  // namespace

extern "C" {

zvte_socket_t *zvte_socket_unix_create(const char *path) { return open_unix(path, true); }

zvte_socket_t *zvte_socket_unix_connect(const char *path) { return open_unix(path, false); }

zvte_socket_t *zvte_socket_accept(zvte_socket_t *listener) {
    zvte_socket_t *endpoint = new_endpoint();
    if (endpoint == nullptr) return nullptr;

    sockaddr_un peer;
    socklen_t peer_length = kAddressLength;
    endpoint->socket_fd = accept4(listener->socket_fd, reinterpret_cast<sockaddr *>(&peer),
                                  &peer_length, SOCK_CLOEXEC);
    if (endpoint->socket_fd == -1) {
        ALOGE("accept failed\n");
        return release(endpoint);
    }
    if (!open_cancel_pipe(endpoint)) return release(endpoint);
    return endpoint;
}

zvte_socket_t *zvte_socket_from_sockfd(int fd) {
    zvte_socket_t *endpoint = new_endpoint();
    if (endpoint == nullptr) {
        if (fd != -1) close_quietly(fd);
        errno = ENOMEM;
        return nullptr;
    }
    endpoint->socket_fd = fd;
    if (!set_non_blocking(fd)) return release(endpoint);
    if (!open_cancel_pipe(endpoint)) return release(endpoint);
    return endpoint;
}

void zvte_socket_delete(zvte_socket_t *endpoint) {
    if (endpoint == nullptr) return;
    if (endpoint->socket_fd != -1) close(endpoint->socket_fd);
    if (endpoint->cancel_read_fd != -1) close(endpoint->cancel_read_fd);
    if (endpoint->cancel_write_fd != -1) close(endpoint->cancel_write_fd);
    free(endpoint);
}

int zvte_socket_poll(zvte_socket_t *endpoint, int events) {
    return zvte_socket_detail::wait_ready(endpoint, events);
}

int zvte_socket_read(zvte_socket_t *endpoint, void *dst, size_t n) {
    return zvte_socket_detail::read_exact(endpoint, dst, n);
}

int zvte_socket_write(zvte_socket_t *endpoint, const void *src, size_t n) {
    // The outgoing direction only reads from the buffer.
    size_t moved;
    return zvte_socket_detail::transfer<true>(
        endpoint, static_cast<unsigned char *>(const_cast<void *>(src)), n, &moved);
}

int zvte_socket_cancel(zvte_socket_t *endpoint) {
    const unsigned char token = 1;
    if (write(endpoint->cancel_write_fd, &token, 1) == 1) return 0;
    return -errno;
}

int zvte_socket_send_fd(zvte_socket_t *endpoint, int fd) {
    unsigned char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) unsigned char control[kSendControlLength];
    memset(control, 0, sizeof(control));

    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = kSendControlLength;

    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));

    if (sendmsg(endpoint->socket_fd, &msg, MSG_NOSIGNAL) == -1) return -errno;
    return 0;
}

int zvte_socket_recv_fd(zvte_socket_t *endpoint) {
    const int ready = zvte_socket_poll(endpoint, POLLIN);
    if (ready < 0) return ready;
    if (ready != POLLIN) return -1;

    unsigned char byte;
    iovec data = {&byte, 1};
    alignas(cmsghdr) unsigned char control[kRecvControlLength];
    memset(control, 0, sizeof(control));

    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = kRecvControlLength;

    // Every descriptor that arrives is close-on-exec from the start.
    if (recvmsg(endpoint->socket_fd, &msg, MSG_CMSG_CLOEXEC) <= 0) return -1;
    if (msg.msg_controllen < sizeof(cmsghdr)) return -1;

    // The message is accepted only when its first control message carries descriptors
    // (SOL_SOCKET/SCM_RIGHTS): other ancillary data, such as credentials, holds no descriptor.
    // The first descriptor is handed out; every other one that arrived is closed here, all of
    // them when the message is rejected, so that none leaks.
    const cmsghdr *first = CMSG_FIRSTHDR(&msg);
    const bool accepted = is_rights(first) && descriptor_count(msg, first) > 0;
    int result = -1;
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (!is_rights(cmsg)) continue;
        const size_t count = descriptor_count(msg, cmsg);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            if (accepted && result == -1) {
                result = fd;
            } else {
                close_quietly(fd);
            }
        }
    }
    return result;
}

}  // extern "C"
