// The event channel's transfer for the Java bridge, which keeps its own place in the event
// stream across runs of its event loop and so must know how far a failed read or write got. The
// exported primitives (zvte_wait_event, zvte_get_msg, ...) stay as they are. Not exported.
#ifndef ZVTE_EVENT_TRANSFER_H
#define ZVTE_EVENT_TRANSFER_H

#include <stddef.h>

#include "zvte.h"
#include "zvte_handle.h"
#include "zvte_socket_internal.h"

// zvte_socket_read (outgoing false) or zvte_socket_write (outgoing true) of exactly n bytes on the
// connection's event endpoint, reporting in *moved how many bytes it moved, also when it fails.
// A null connection logs "<operation>, socket is disconnected" and gives -EIO, as the connection
// guard of the exported primitive named operation does.
int zvte_event_transfer(zvte_connection *connection, const char *operation, void *bytes, size_t n,
                        bool outgoing, size_t *moved);

__attribute__((cold)) int zvte_disconnected(const char *operation);

// zvte_event_transfer's read, inlined into the event loop: each payload item costs its system
// calls and little more.
inline __attribute__((always_inline)) int zvte_event_read(zvte_connection *connection,
                                                          const char *operation, void *bytes,
                                                          size_t n, size_t *moved) {
    *moved = 0;
    if (__builtin_expect(connection == nullptr, 0)) return zvte_disconnected(operation);
    return zvte_socket_detail::transfer<false>(connection->event_endpoint,
                                               static_cast<unsigned char *>(bytes), n, moved);
}

#endif  // ZVTE_EVENT_TRANSFER_H
