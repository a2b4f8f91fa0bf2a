// Descriptor passing where a data byte of the peer's must pass through unchanged (the tracer
// hands on what the daemon sent). Elsewhere the library's zvte_socket_send_fd/recv_fd serve.
#ifndef ZVT_TOOLS_DESCRIPTOR_PASSING_H
#define ZVT_TOOLS_DESCRIPTOR_PASSING_H

#include <stdint.h>
#include <sys/types.h>

namespace zvt_tools {

// Passes fd with exactly one data byte and one SCM_RIGHTS descriptor, the message that the
// library's zvte_socket_recv_fd takes. True when the byte went.
bool send_fd_with_byte(int socket_fd, int fd, uint8_t data_byte);

// What else a descriptor-passing message carried, for a report of what a peer sent.
struct PassedControl {
    int descriptors = 0;         // descriptors the byte carried (room for 8)
    bool truncated = false;      // more control data came than there was room for
    bool other_control = false;  // ancillary data other than SCM_RIGHTS
};

// Receives the one data byte of a descriptor-passing message and its descriptor (-1 when the
// byte came without one; any further descriptor is closed). Returns the bytes received: 1, 0 at
// end of stream, -1 on an error. *control, when given, tells what else came.
ssize_t receive_fd_with_byte(int socket_fd, uint8_t *data_byte, int *fd,
                             PassedControl *control = nullptr);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_DESCRIPTOR_PASSING_H
