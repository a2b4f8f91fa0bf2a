#include "fd_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

ssize_t zvt_send_message(int socket, const void *data, size_t length, const int *fds,
                         size_t count) {
    if (length == 0 || count > ZVT_SEND_FDS_MAX) {
        errno = EINVAL;
        return -1;
    }
    union {
        struct cmsghdr align;
        unsigned char bytes[CMSG_SPACE(ZVT_SEND_FDS_MAX * sizeof(int))];
    } control;
    memset(&control, 0, sizeof(control));
    struct iovec iov = {(void *)data, length};
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control.bytes;
        message.msg_controllen = CMSG_LEN(count * sizeof(int));
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    return sendmsg(socket, &message, MSG_NOSIGNAL);
}

int zvt_send_fds(int socket, const int *fds, size_t count, unsigned char byte) {
    if (count == 0) {
        errno = EINVAL;
        return -1;
    }
    const ssize_t sent = zvt_send_message(socket, &byte, 1, fds, count);
    if (sent == 1) return 0;
    if (sent >= 0) errno = EIO;
    return -1;
}
