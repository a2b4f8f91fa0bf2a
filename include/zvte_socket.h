/*
 * Cancellable Unix-domain stream socket endpoints.
 *
 * An endpoint is a socket paired with a private cancel pipe. Every wait is a poll on both, without
 * a time limit; zvte_socket_cancel() from any thread writes one byte into the pipe and ends the
 * current (or the next) wait with -EINTR. Statuses are 0 for success, 1 when the peer closed the
 * socket before a transfer was complete, 16 when the socket signalled a condition other than the
 * readiness waited for, or a negated errno value. Several threads may wait on one endpoint; each
 * cancel ends exactly one wait. Every descriptor an endpoint holds or receives is close-on-exec.
 * Messages go to the Android log at error priority with the tag "zvte_socket".
 */
#ifndef ZVTE_SOCKET_H
#define ZVTE_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZVTE_EXPORT __attribute__((visibility("default")))
#else
#define ZVTE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One endpoint. -1 in a field means no descriptor; the endpoint owns every descriptor in it. */
typedef struct zvte_socket {
    int32_t socket_fd;       /* stream socket (the listening socket for a created endpoint) */
    int32_t cancel_read_fd;  /* read end of the cancel pipe */
    int32_t cancel_write_fd; /* write end of the cancel pipe */
} zvte_socket_t;

/* Socket paths must be shorter than this (the size of sockaddr_un.sun_path). */
#define ZVTE_SOCKET_PATH_MAX 108

/* Removes any file at path, binds a non-blocking listening socket there (backlog 1).
 * Returns a new endpoint owned by the caller, or NULL with errno set. */
ZVTE_EXPORT zvte_socket_t *zvte_socket_unix_create(const char *path);

/* Connects a non-blocking socket to path, once, without waiting.
 * Returns a new endpoint owned by the caller, or NULL with errno set. */
ZVTE_EXPORT zvte_socket_t *zvte_socket_unix_connect(const char *path);

/* Accepts one pending connection on a listening endpoint without waiting (poll for POLLIN first).
 * The accepted socket stays blocking. Returns a new endpoint, or NULL. */
ZVTE_EXPORT zvte_socket_t *zvte_socket_accept(zvte_socket_t *listener);

/* Wraps a connected socket descriptor: switches it to non-blocking mode and gives it a cancel
 * pipe. Takes the descriptor over in every case: on failure it has been closed. */
ZVTE_EXPORT zvte_socket_t *zvte_socket_from_sockfd(int fd);

/* Closes every descriptor of the endpoint and frees it. NULL does nothing. */
ZVTE_EXPORT void zvte_socket_delete(zvte_socket_t *endpoint);

/* Waits, without a time limit, for the given poll bits (POLLIN or POLLOUT) on the socket or for a
 * cancel. Returns the bits given, -EINTR for a cancel (consuming one cancel byte), 16 when the
 * socket reported only other conditions, or a negated errno. */
ZVTE_EXPORT int zvte_socket_poll(zvte_socket_t *endpoint, int events);

/* Reads exactly n bytes, waiting before every read. n == 0 returns 0 at once. */
ZVTE_EXPORT int zvte_socket_read(zvte_socket_t *endpoint, void *dst, size_t n);

/* Writes exactly n bytes, waiting before every write. n == 0 returns 0 at once.
 * A closed peer gives -EPIPE; no SIGPIPE is raised. */
ZVTE_EXPORT int zvte_socket_write(zvte_socket_t *endpoint, const void *src, size_t n);

/* Ends the current or the next wait on the endpoint. Returns 0, or a negated errno (-EAGAIN when
 * the cancel pipe is full of cancels not yet consumed; it never blocks). */
ZVTE_EXPORT int zvte_socket_cancel(zvte_socket_t *endpoint);

/* Passes fd to the peer (one data byte, one SCM_RIGHTS descriptor). The caller keeps its copy.
 * Returns 0, or a negated errno. */
ZVTE_EXPORT int zvte_socket_send_fd(zvte_socket_t *endpoint, int fd);

/* Waits for and receives one passed descriptor, which then belongs to the caller.
 * Returns it, -1 when no descriptor came (or other ancillary data came first; every descriptor
 * that arrived and is not handed out is closed), or a negated errno from the wait (-EINTR:
 * cancelled). */
ZVTE_EXPORT int zvte_socket_recv_fd(zvte_socket_t *endpoint);

/* Receives one length-prefixed byte buffer (32-bit length, then the bytes). On return *buffer is
 * a malloc'ed block of *length bytes that the caller frees, exactly when the result is 0 and the
 * length is not 0; otherwise it is NULL. buffer NULL gives -EINVAL; allocation failure -ENOMEM,
 * with the data left unread. A declared length over the bound the library was built with
 * (ZVT_MAX_BLOCK_BYTES, 16 MiB unless the build sets another) gives -EMSGSIZE at once, with
 * *length the declared length, nothing allocated and the bytes left unread: the stream is then
 * out of step (its next bytes are that block's), and the caller should close the endpoint. */
ZVTE_EXPORT int zvte_socket_get_byte_buffer_msg(zvte_socket_t *endpoint, uint8_t **buffer,
                                                uint32_t *length);

/* Sends one length-prefixed byte buffer. data may be NULL when length is 0. */
ZVTE_EXPORT int zvte_socket_write_byte_buffer_msg(zvte_socket_t *endpoint, const uint8_t *data,
                                                  uint32_t length);

#ifdef __cplusplus
}
#endif

/* Compile-time layout checks usable from C and C++ headers. */
#ifdef __cplusplus
#define ZVTE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZVTE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ZVTE_STATIC_ASSERT(sizeof(zvte_socket_t) == 12, "zvte_socket_t is three 32-bit descriptors");
ZVTE_STATIC_ASSERT(offsetof(zvte_socket_t, socket_fd) == 0, "socket_fd offset");
ZVTE_STATIC_ASSERT(offsetof(zvte_socket_t, cancel_read_fd) == 4, "cancel_read_fd offset");
ZVTE_STATIC_ASSERT(offsetof(zvte_socket_t, cancel_write_fd) == 8, "cancel_write_fd offset");

#endif /* ZVTE_SOCKET_H */
