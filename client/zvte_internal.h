// Pieces shared by the HAL client's source files; nothing here is exported.
#ifndef ZVTE_INTERNAL_H
#define ZVTE_INTERNAL_H

#include <errno.h>

#include <android/log.h>

#include "zvte.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

// The connection guard that opens every operation on a handle but zvte_close(): logs the
// operation's name and gives -EIO.
int zvte_disconnected(const char *operation);

#define ZVTE_GUARD(connection)                                    \
    do {                                                          \
        if ((connection) == nullptr) return zvte_disconnected(__func__); \
    } while (0)

// Writes one 32-bit word on the command channel.
int zvte_write_word(zvte_connection *connection, uint32_t word);

// Reads the response code that ends a command and turns it into a status, logging failures.
int zvt_handle_msg_response(zvte_connection *connection, int32_t command);

#endif  // ZVTE_INTERNAL_H
