// The event channel's transfer for the Java bridge, which keeps its own place in the event
// stream across runs of its event loop and so must know how far a failed read or write got. The
// exported primitives (zvte_wait_event, zvte_get_msg, ...) stay as they are. Not exported.
#ifndef ZVTE_EVENT_TRANSFER_H
#define ZVTE_EVENT_TRANSFER_H

#include <stddef.h>

#include "zvte.h"

// zvte_socket_read (outgoing false) or zvte_socket_write (outgoing true) of exactly n bytes on the
// connection's event endpoint, reporting in *moved how many bytes it moved, also when it fails.
// A null connection logs "<operation>, socket is disconnected" and gives -EIO, as the connection
// guard of the exported primitive named operation does.
int zvte_event_transfer(zvte_connection *connection, const char *operation, void *bytes, size_t n,
                        bool outgoing, size_t *moved);

#endif  // ZVTE_EVENT_TRANSFER_H
