// Making a connection handle from two endpoints, without a daemon: zvte_connect makes its
// handles with it, and in-process fixtures use it to wire a handle to socket pairs. Not exported.
#ifndef ZVTE_HANDLE_H
#define ZVTE_HANDLE_H

#include "zvte.h"

// A new handle for two endpoints (which it then owns: zvte_close deletes them), or NULL when it
// cannot be allocated (the endpoints are then untouched). Either endpoint may be NULL.
zvte_connection *zvte_connection_new(zvte_socket_t *command_endpoint,
                                     zvte_socket_t *event_endpoint);

#endif  // ZVTE_HANDLE_H
