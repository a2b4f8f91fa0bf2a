/* Passing descriptors to a peer over a Unix-domain stream socket, the way the HAL daemon hands
 * the event channel to a client: data bytes and one SOL_SOCKET/SCM_RIGHTS control message in a
 * single sendmsg. The one raw descriptor sender of the test peers, the fake daemon's included,
 * and of the tests that must write the message byte by byte themselves. */
#ifndef ZVT_FD_PASSING_H
#define ZVT_FD_PASSING_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most descriptors one call passes. */
#define ZVT_SEND_FDS_MAX 16

/* Sends `byte` with `count` descriptors (1 to ZVT_SEND_FDS_MAX) attached, with MSG_NOSIGNAL.
 * Returns 0 when the byte went out, otherwise -1 with errno set (EINVAL for a bad count, EIO for
 * a short send). Uses the stack only and async-signal-safe calls, so a forked child of a
 * threaded process may call it. */
int zvt_send_fds(int socket, const int *fds, size_t count, unsigned char byte);

/* Sends `length` data bytes (at least one) in one sendmsg with MSG_NOSIGNAL, with `count`
 * descriptors (0 to ZVT_SEND_FDS_MAX) in one SCM_RIGHTS control message, or no control message
 * when count is 0. Returns what sendmsg returned (-1 with errno set; EINVAL for a bad count or
 * length). Stack only and async-signal-safe, like zvt_send_fds. */
ssize_t zvt_send_message(int socket, const void *data, size_t length, const int *fds,
                         size_t count);

#ifdef __cplusplus
}
#endif

#endif /* ZVT_FD_PASSING_H */
