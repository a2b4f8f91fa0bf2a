// Commands that carry a payload, reply items, or both: each sends its frame in the shape of its
// row of the protocol description, then reads its reply items one by one.

#include <string.h>

#include "zvte_internal.h"

// Each command runs as one Exchange: it returns the catch-up's status before writing anything,
// marks its frame complete once every payload item is written, and then reads its reply.
#define ZVTE_BEGIN_EXCHANGE(exchange, connection)      \
    ZVTE_GUARD(connection);                             \
    Exchange exchange(connection, __func__);            \
    if (exchange.status() != 0) return exchange.status()

namespace {

FrameValue word_of(const uint32_t &word) { return FrameValue{&word, sizeof(word)}; }

}  // namespace

extern "C" {

int zvte_send_verify_user(zvte_connection *connection, const uint8_t *data, uint32_t data_length,
                          const char *string, uint32_t string_length) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    const int status = exchange.send<ZVTE_CMD_VERIFY_USER>(
        {{data, data_length}, {string, string_length}});
    return status != 0 ? status : exchange.response();
}

int zvte_send_is_user_id_valid(zvte_connection *connection, const uint8_t *user_id,
                               uint32_t user_id_length) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    const int status = exchange.send<ZVTE_CMD_IS_USER_ID_VALID>({{user_id, user_id_length}});
    return status != 0 ? status : exchange.response();
}

int zvte_send_capture(zvte_connection *connection, int first, int second) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    const uint32_t flags =
        static_cast<uint32_t>(first & 1) | (static_cast<uint32_t>(second & 1) << 1);
    const int status = exchange.send<ZVTE_CMD_CAPTURE>({word_of(flags)});
    return status != 0 ? status : exchange.response();
}

int zvte_send_set_navigation_enabled(zvte_connection *connection, int enabled) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    const uint32_t word = static_cast<uint32_t>(enabled & 1);
    const int status = exchange.send<ZVTE_CMD_SET_NAVIGATION_ENABLED>({word_of(word)});
    return status != 0 ? status : exchange.response();
}

int zvte_send_config_navigation(zvte_connection *connection, const zvte_navigation_config *config) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    const int status =
        exchange.send<ZVTE_CMD_CONFIG_NAVIGATION>({{config, sizeof(*config)}});
    return status != 0 ? status : exchange.response();
}

int zvte_get_navigation_config(zvte_connection *connection, zvte_navigation_config *config) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    int status = exchange.send<ZVTE_CMD_GET_NAVIGATION_CONFIG>();
    if (status == 0) status = exchange.read_item(config);
    return status != 0 ? status : exchange.response();
}

int zvte_get_sensor_info(zvte_connection *connection, zvte_sensor_info *info) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    int status = exchange.send<ZVTE_CMD_GET_SENSOR_INFO>();
    if (status == 0) status = exchange.read_item(info);
    return status != 0 ? status : exchange.response();
}

int64_t zvte_legacy_db_pre_upgrade(zvte_connection *connection) {
    ZVTE_GUARD(connection);
    // Every outcome folds into the 64-bit result; the response code is read here, silently.
    // A catch-up that fails counts as a failed write of the command word.
    Exchange exchange(connection, __func__);
    if (exchange.refused()) return -EIO;
    if (exchange.status() != 0) return 0;
    int64_t value;
    if (exchange.send<ZVTE_CMD_LEGACY_DB_PRE_UPGRADE>() != 0) return 0;
    if (exchange.read_item(&value) != 0) return 0;
    int32_t code;
    const int status = exchange.read_item(&code);
    if (status != 0) return status;
    return code == ZVTE_RESPONSE_OK ? value : 0;
}

int zvte_legacy_db_upgrade(zvte_connection *connection, const uint8_t *data, uint32_t data_length,
                           int32_t value, const char *string, uint32_t *finger_ids,
                           uint32_t *size_finger_ids) {
    ZVTE_BEGIN_EXCHANGE(exchange, connection);
    // The string travels with its terminating NUL.
    const uint32_t string_length = static_cast<uint32_t>(strlen(string)) + 1;
    int status = exchange.send<ZVTE_CMD_LEGACY_DB_UPGRADE>(
        {{data, data_length}, {&value, sizeof(value)}, {string, string_length}});
    if (status != 0) return status;
    uint32_t count;
    status = exchange.read_item(&count);
    if (status != 0) return status;
    if (count > *size_finger_ids) {
        // The identifiers and the response code are read and dropped, so that the next command
        // reads its own response; the caller's list and size stay as they were. A cancel that
        // ends the drop is the caller's to see: the rest stays owed to the next command.
        return exchange.drop_rest() == -EINTR ? -EINTR : -EOVERFLOW;
    }
    status = exchange.read_item(finger_ids);
    if (status != 0) return status;
    *size_finger_ids = count;
    return exchange.response();
}

}  // extern "C"
