/* Passing descriptors to a peer over a Unix-domain stream socket, the way the HAL daemon hands
 * the event channel to a client: one data byte and one SOL_SOCKET/SCM_RIGHTS control message in a
 * single sendmsg. Shared by every test and benchmark peer that plays the daemon. */
#ifndef ZVT_FD_PASSING_H
#define ZVT_FD_PASSING_H

#include <stddef.h>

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

#ifdef __cplusplus
}
#endif

#endif /* ZVT_FD_PASSING_H */
