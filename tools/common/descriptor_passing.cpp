/*
 * Carries one data byte and a file descriptor across a Unix-domain socket, the descriptor
 * travelling as SCM_RIGHTS ancillary data. Both directions build the msghdr by hand around a
 * one-byte iovec and a control buffer on the stack, and repeat the system call when a signal
 * interrupts it. The sender attaches a single descriptor; the receiver copes with several, hands
 * out the first and closes the others so that they do not leak.
 */
#include "descriptor_passing.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zvt_tools {

bool send_fd_with_byte(int socket_fd, int fd, uint8_t data_byte) {
    iovec data = {&data_byte, 1};
    // The union gives the byte buffer the alignment of cmsghdr, which the CMSG macros need and a
    // plain char array would not promise.
    union {
        cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof(control));
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), &fd, sizeof(fd));
    ssize_t sent;
    do {
        // With MSG_NOSIGNAL a peer that has closed makes the call fail with EPIPE, so the caller
        // gets false instead of the process getting SIGPIPE.
        sent = sendmsg(socket_fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

ssize_t receive_fd_with_byte(int socket_fd, uint8_t *data_byte, int *fd, PassedControl *passed_control) {
    *fd = -1;
    PassedControl ignored;
    PassedControl &report = passed_control != nullptr ? *passed_control : ignored;
    report = PassedControl();
    iovec data = {data_byte, 1};
    union {
        cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int) * 8)];
    } control;
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof(control.buffer);
    ssize_t received;
    do {
        // Close-on-exec is set as the descriptor is installed, which leaves no moment for another
        // thread's fork and exec to inherit it.
        received = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return received;
    report.truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            report.other_control = true;
            continue;
        }
        // cmsg_len includes the header: where CMSG_LEN(0) is 16 and an int takes 4 bytes, a length
        // of 24 means two descriptors.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        report.descriptors += static_cast<int>(count);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (*fd < 0) {
                *fd = passed;
            } else {
                close(passed);  // only one descriptor belongs to the protocol
            }
        }
    }
    return received;
}

}  // namespace zvt_tools
