// Event channel primitives: the event word, payload items, byte buffers and the injection answer.
// A caller of these keeps its own place in the stream; the Java bridge reads whole events through
// the event reader (zvte_event_reader.h) instead.

#include "zvte_internal.h"
#include "zvte_socket_internal.h"

using zvte_socket_detail::read_exact;

extern "C" {

int zvte_wait_event(zvte_connection *connection, int32_t *event) {
    ZVTE_GUARD(connection);
    return read_exact(connection->event_endpoint, event, sizeof(*event));
}

int zvte_get_msg(zvte_connection *connection, void *dst, uint32_t length) {
    ZVTE_GUARD(connection);
    return read_exact(connection->event_endpoint, dst, length);
}

int zvte_get_byte_buffer_msg(zvte_connection *connection, uint8_t **buffer, uint32_t *length) {
    ZVTE_GUARD(connection);
    return zvte_socket_get_byte_buffer_msg(connection->event_endpoint, buffer, length);
}

int zvte_send_inject_image(zvte_connection *connection, const uint8_t *image, uint32_t length) {
    ZVTE_GUARD(connection);
    return zvte_socket_write_byte_buffer_msg(connection->event_endpoint, image, length);
}

}  // extern "C"
