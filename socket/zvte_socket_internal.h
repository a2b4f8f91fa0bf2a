// Pieces of the socket transport that the HAL client shares; nothing here is exported.
#ifndef ZVTE_SOCKET_INTERNAL_H
#define ZVTE_SOCKET_INTERNAL_H

#include <stddef.h>

#include "zvte_socket.h"

// zvte_socket_read (outgoing false) or zvte_socket_write (outgoing true) that also reports in
// *moved how many bytes it moved, so that a caller knows how far a failed transfer got.
int zvte_socket_transfer(zvte_socket_t *endpoint, unsigned char *bytes, size_t n, bool outgoing,
                         size_t *moved);

#endif  // ZVTE_SOCKET_INTERNAL_H
