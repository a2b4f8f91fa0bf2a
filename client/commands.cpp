// Commands that carry a payload, reply items, or both.

#include <string.h>

#include "zvte_internal.h"

namespace {

// A byte block travels as a length-prefixed byte buffer: its length word, then its bytes.
int write_block(zvte_connection *connection, const void *data, uint32_t length) {
    return zvte_socket_write_byte_buffer_msg(connection->command_endpoint,
                                             static_cast<const uint8_t *>(data), length);
}

int read_items(zvte_connection *connection, void *dst, size_t length) {
    return zvte_socket_read(connection->command_endpoint, dst, length);
}

int write_items(zvte_connection *connection, const void *src, size_t length) {
    return zvte_socket_write(connection->command_endpoint, src, length);
}

}  // namespace

extern "C" {

int zvte_send_verify_user(zvte_connection *connection, const uint8_t *data, uint32_t data_length,
                          const char *string, uint32_t string_length) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_VERIFY_USER);
    if (status == 0) status = write_block(connection, data, data_length);
    if (status == 0) status = write_block(connection, string, string_length);
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_VERIFY_USER);
}

int zvte_send_is_user_id_valid(zvte_connection *connection, const uint8_t *user_id,
                               uint32_t user_id_length) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_IS_USER_ID_VALID);
    if (status == 0) status = write_block(connection, user_id, user_id_length);
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_IS_USER_ID_VALID);
}

int zvte_send_capture(zvte_connection *connection, int first, int second) {
    ZVTE_GUARD(connection);
    const uint32_t flags = static_cast<uint32_t>(first & 1) | (static_cast<uint32_t>(second & 1) << 1);
    int status = zvte_write_word(connection, ZVTE_CMD_CAPTURE);
    if (status == 0) status = zvte_write_word(connection, flags);
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_CAPTURE);
}

int zvte_send_set_navigation_enabled(zvte_connection *connection, int enabled) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_SET_NAVIGATION_ENABLED);
    if (status == 0) status = zvte_write_word(connection, static_cast<uint32_t>(enabled & 1));
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_SET_NAVIGATION_ENABLED);
}

int zvte_send_config_navigation(zvte_connection *connection, const zvte_navigation_config *config) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_CONFIG_NAVIGATION);
    if (status == 0) status = write_items(connection, config, sizeof(*config));
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_CONFIG_NAVIGATION);
}

int zvte_get_navigation_config(zvte_connection *connection, zvte_navigation_config *config) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_GET_NAVIGATION_CONFIG);
    if (status == 0) status = read_items(connection, config, sizeof(*config));
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_GET_NAVIGATION_CONFIG);
}

int zvte_get_sensor_info(zvte_connection *connection, zvte_sensor_info *info) {
    ZVTE_GUARD(connection);
    int status = zvte_write_word(connection, ZVTE_CMD_GET_SENSOR_INFO);
    if (status == 0) status = read_items(connection, info, sizeof(*info));
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, ZVTE_CMD_GET_SENSOR_INFO);
}

int64_t zvte_legacy_db_pre_upgrade(zvte_connection *connection) {
    ZVTE_GUARD(connection);
    // Every outcome folds into the 64-bit result; the response code is read here, silently.
    int64_t value;
    if (zvte_write_word(connection, ZVTE_CMD_LEGACY_DB_PRE_UPGRADE) != 0) return 0;
    if (read_items(connection, &value, sizeof(value)) != 0) return 0;
    int32_t code;
    const int status = read_items(connection, &code, sizeof(code));
    if (status != 0) return status;
    return code == ZVTE_RESPONSE_OK ? value : 0;
}

int zvte_legacy_db_upgrade(zvte_connection *connection, const uint8_t *data, uint32_t data_length,
                           int32_t value, const char *string, uint32_t *finger_ids,
                           uint32_t *size_finger_ids) {
    ZVTE_GUARD(connection);
    // The string travels with its terminating NUL.
    const uint32_t string_length = static_cast<uint32_t>(strlen(string)) + 1;
    int status = zvte_write_word(connection, ZVTE_CMD_LEGACY_DB_UPGRADE);
    if (status == 0) status = write_block(connection, data, data_length);
    if (status == 0) status = write_items(connection, &value, sizeof(value));
    if (status == 0) status = write_block(connection, string, string_length);
    if (status != 0) return status;

    uint32_t count;
    status = read_items(connection, &count, sizeof(count));
    if (status != 0) return status;
    if (count > *size_finger_ids) return -EOVERFLOW;
    status = read_items(connection, finger_ids, static_cast<size_t>(count) * sizeof(uint32_t));
    if (status != 0) return status;
    *size_finger_ids = count;
    return zvt_handle_msg_response(connection, ZVTE_CMD_LEGACY_DB_UPGRADE);
}

}  // extern "C"
