// The connection handle, the response handler and the commands that carry no arguments.

#include <stdlib.h>

#include "zvte_internal.h"

int zvte_disconnected(const char *operation) {
    ALOGE("%s, socket is disconnected", operation);
    return -EIO;
}

int zvte_write_word(zvte_connection *connection, uint32_t word) {
    return zvte_socket_write(connection->command_endpoint, &word, sizeof(word));
}

int zvt_handle_msg_response(zvte_connection *connection, int32_t command) {
    int32_t code;
    const int status = zvte_socket_read(connection->command_endpoint, &code, sizeof(code));
    if (status != 0) return status;

    switch (code) {
        case ZVTE_RESPONSE_OK:
            return 0;
        case ZVTE_RESPONSE_NOT_SUPPORTED:
            ALOGE("%s, Command: %d not supported by HAL.", __func__, command);
            return -EOPNOTSUPP;
        case ZVTE_RESPONSE_FAILURE:
            ALOGE("%s, Got failure response on HAL command: %d.", __func__, command);
            return -EIO;
        default:
            ALOGE("%s, Unknown reponse code: %d received from HAL.", __func__, code);
            return -EIO;
    }
}

namespace {

// One exchange of a command without payload or reply items; name is the exported function's.
int send_plain_command(zvte_connection *connection, uint32_t command, const char *name) {
    if (connection == nullptr) return zvte_disconnected(name);
    const int status = zvte_write_word(connection, command);
    if (status != 0) return status;
    return zvt_handle_msg_response(connection, static_cast<int32_t>(command));
}

}  // namespace

extern "C" {

zvte_connection *zvte_connect(const char *path) {
    auto *connection = static_cast<zvte_connection *>(malloc(sizeof(zvte_connection)));
    if (connection == nullptr) return nullptr;
    connection->event_endpoint = nullptr;
    connection->command_endpoint = zvte_socket_unix_connect(path);
    if (connection->command_endpoint != nullptr) {
        // The daemon passes the event channel as the first thing on the command channel.
        const int fd = zvte_socket_recv_fd(connection->command_endpoint);
        if (fd >= 0) connection->event_endpoint = zvte_socket_from_sockfd(fd);
    }
    if (connection->event_endpoint == nullptr) {
        zvte_close(connection);
        return nullptr;
    }
    return connection;
}

void zvte_close(zvte_connection *connection) {
    if (connection == nullptr) return;
    zvte_socket_delete(connection->event_endpoint);
    zvte_socket_delete(connection->command_endpoint);
    free(connection);
}

int zvte_cancel(zvte_connection *connection) {
    ZVTE_GUARD(connection);
    zvte_socket_cancel(connection->event_endpoint);
    zvte_socket_cancel(connection->command_endpoint);
    return 0;
}

// The commands without arguments: (function suffix, command number).
#define ZVTE_PLAIN_COMMANDS(X)                                            \
    X(authenticator_cancel, ZVTE_CMD_AUTHENTICATOR_CANCEL)                \
    X(sensor_test_cancel, ZVTE_CMD_SENSOR_TEST_CANCEL)                    \
    X(selftest, ZVTE_CMD_SELFTEST)                                        \
    X(checkerboardtest, ZVTE_CMD_CHECKERBOARDTEST)                        \
    X(imagequalitytest, ZVTE_CMD_IMAGEQUALITYTEST)                        \
    X(imagecapacitancetest, ZVTE_CMD_IMAGECAPACITANCETEST)                \
    X(start_imagesubscription, ZVTE_CMD_START_IMAGESUBSCRIPTION)          \
    X(stop_imagesubscription, ZVTE_CMD_STOP_IMAGESUBSCRIPTION)            \
    X(get_sensor_dimensions, ZVTE_CMD_GET_SENSOR_DIMENSIONS)              \
    X(start_imageinjection, ZVTE_CMD_START_IMAGEINJECTION)                \
    X(stop_imageinjection, ZVTE_CMD_STOP_IMAGEINJECTION)                  \
    X(resetpixeltest, ZVTE_CMD_RESETPIXELTEST)                            \
    X(afdcalibrationtest, ZVTE_CMD_AFDCALIBRATIONTEST)                    \
    X(afdcalibrationrubberstamptest, ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST) \
    X(afdrubberstamptest, ZVTE_CMD_AFDRUBBERSTAMPTEST)

#define ZVTE_DEFINE_PLAIN_COMMAND(suffix, number)                         \
    int zvte_send_##suffix(zvte_connection *connection) {                 \
        return send_plain_command(connection, number, "zvte_send_" #suffix); \
    }

ZVTE_PLAIN_COMMANDS(ZVTE_DEFINE_PLAIN_COMMAND)

}  // extern "C"
