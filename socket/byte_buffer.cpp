// Length-prefixed byte buffers on an endpoint: a 32-bit length in host byte order, then the bytes.

#include <errno.h>
#include <stdlib.h>

#include <android/log.h>

#include "zvte_socket.h"
#include "zvte_socket_internal.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

using zvte_socket_detail::read_exact;

extern "C" {

int zvte_socket_get_byte_buffer_msg(zvte_socket_t *endpoint, uint8_t **buffer, uint32_t *length) {
    if (buffer == nullptr) return -EINVAL;
    *buffer = nullptr;

    int status = read_exact(endpoint, length, sizeof(*length));
    if (status != 0) return status;
    if (*length == 0) return 0;
    // A declared length is believed only up to the bound: nothing is allocated for more.
    if (*length > kMaxBlockLength) {
        ALOGE("zvte_socket_get_byte_buffer_msg, block of %u bytes refused: longer than %u",
              *length, kMaxBlockLength);
        return -EMSGSIZE;
    }

    auto *bytes = static_cast<uint8_t *>(malloc(*length));
    if (bytes == nullptr) return -ENOMEM;
    status = read_exact(endpoint, bytes, *length);
    if (status != 0) {
        free(bytes);
        return status;
    }
    *buffer = bytes;
    return 0;
}

int zvte_socket_write_byte_buffer_msg(zvte_socket_t *endpoint, const uint8_t *data,
                                      uint32_t length) {
    const int status = zvte_socket_write(endpoint, &length, sizeof(length));
    if (status != 0) return status;
    // With length 0 this makes no system call; a failure here leaves the peer waiting for the
    // announced bytes.
    return zvte_socket_write(endpoint, data, length);
}

}  // extern "C"
