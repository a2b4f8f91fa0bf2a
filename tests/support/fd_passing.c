/*
 * Builds one message on the stack, a single data byte plus an ancillary block holding the
 * descriptors, and hands it to one sendmsg call.
 */
#include "fd_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

int zvt_send_fds(int socket, const int *fds, size_t count, unsigned char byte) {
    if (count == 0 || count > ZVT_SEND_FDS_MAX) {
        errno = EINVAL;
        return -1;
    }
    /* The union gives the byte buffer the alignment of cmsghdr, as the header is written in place
       through a cmsghdr pointer. */
    union {
        struct cmsghdr align;
        unsigned char bytes[CMSG_SPACE(ZVT_SEND_FDS_MAX * sizeof(int))];
    } control;
    memset(&control, 0, sizeof(control));
    struct iovec data = {&byte, 1};
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_LEN(count * sizeof(int));
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == 1) return 0;
    /* A sendmsg that does not fail sets no errno, so a count other than 1 needs one here. */
    if (sent >= 0) errno = EIO;
    return -1;
}
