// The connection handle, the exchange that every command runs in, the response handler and the
// commands that carry no arguments.

#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "zvte_internal.h"
#include "zvte_socket_internal.h"

namespace {

// How long zvte_connect waits for the daemon to pass the event channel. The daemon passes it as
// soon as it accepts (one that never does would otherwise hang the caller, which has no handle
// yet through which to cancel).
constexpr int kEventChannelWaitMs = 3000;

// Reply bytes are dropped through a buffer of this size.
constexpr size_t kDropChunk = 4096;

zvte_connection_state *state_of(zvte_connection *connection) {
    return reinterpret_cast<zvte_connection_state *>(connection);
}

// Waits until the command socket has something to read (the descriptor-passing message, or end
// of stream), at most kEventChannelWaitMs. False when the time ran out or the wait failed; a
// signal ends the wait, as it ends every wait of the library.
bool await_event_channel(zvte_socket_t *command_endpoint) {
    pollfd socket_end = {command_endpoint->socket_fd, POLLIN, 0};
    const int ready = poll(&socket_end, 1, kEventChannelWaitMs);
    if (ready == 0) {
        ALOGE("zvte_connect, no event channel from the daemon within %d ms", kEventChannelWaitMs);
    }
    return ready > 0;
}

// Reads and drops n bytes from the command channel; *moved counts what was dropped.
int drop_bytes(zvte_socket_t *endpoint, uint64_t n, uint64_t *moved) {
    unsigned char sink[kDropChunk];
    *moved = 0;
    while (*moved < n) {
        const uint64_t left = n - *moved;
        const size_t chunk = left < kDropChunk ? static_cast<size_t>(left) : kDropChunk;
        size_t got;
        const int status = zvte_socket_transfer(endpoint, sink, chunk, false, &got);
        *moved += got;
        if (status != 0) return status;
    }
    return 0;
}

// The identifiers and response code that follow a legacy upgrade's count word.
uint64_t after_count(uint32_t count) {
    return static_cast<uint64_t>(count) * sizeof(uint32_t) + kResponseCode;
}

// Reads what the connection still owes from earlier exchanges, before a new frame is written.
int catch_up(zvte_connection_state *state) {
    zvte_socket_t *endpoint = state->handle.command_endpoint;
    if (state->count_have != 0) {
        size_t got;
        const int status = zvte_socket_transfer(endpoint, state->count_word + state->count_have,
                                                sizeof(state->count_word) - state->count_have,
                                                false, &got);
        state->count_have += static_cast<uint32_t>(got);
        if (status != 0) return status;
        uint32_t count;
        memcpy(&count, state->count_word, sizeof(count));
        state->count_have = 0;
        state->owed += after_count(count);
    }
    uint64_t dropped;
    const int status = drop_bytes(endpoint, state->owed, &dropped);
    state->owed -= dropped;
    return status;
}

// The one message of a command refused on a channel that is out of step.
int out_of_step(const char *operation) {
    ALOGE("%s, command channel out of step after a cut frame; release the connection", operation);
    return -EIO;
}

}  // namespace

int zvte_disconnected(const char *operation) {
    ALOGE("%s, socket is disconnected", operation);
    return -EIO;
}

zvte_connection *zvte_connection_new(zvte_socket_t *command_endpoint,
                                     zvte_socket_t *event_endpoint) {
    auto *state = static_cast<zvte_connection_state *>(malloc(sizeof(zvte_connection_state)));
    if (state == nullptr) return nullptr;
    memset(state, 0, sizeof(*state));
    state->handle.command_endpoint = command_endpoint;
    state->handle.event_endpoint = event_endpoint;
    pthread_mutex_init(&state->exchange_lock, nullptr);
    return &state->handle;
}

Exchange::Exchange(zvte_connection *connection, const char *operation)
    : state_(state_of(connection)), status_(0), refused_(false) {
    pthread_mutex_lock(&state_->exchange_lock);
    refused_ = state_->out_of_step;
    status_ = refused_ ? out_of_step(operation) : catch_up(state_);
}

Exchange::~Exchange() {
    if (frame_started_ && !frame_complete_) {
        state_->out_of_step = true;
    } else if (frame_complete_) {
        state_->owed += remaining_;
    }
    pthread_mutex_unlock(&state_->exchange_lock);
}

int Exchange::write(const void *src, size_t n) {
    size_t moved;
    const int status = zvte_socket_transfer(
        state_->handle.command_endpoint,
        static_cast<unsigned char *>(const_cast<void *>(src)), n, true, &moved);
    if (moved > 0) frame_started_ = true;
    return status;
}

int Exchange::write_block(const void *data, uint32_t length) {
    return zvte_socket_write_byte_buffer_msg(state_->handle.command_endpoint,
                                             static_cast<const uint8_t *>(data), length);
}

void Exchange::frame_done(uint64_t reply_bytes) {
    frame_complete_ = true;
    remaining_ = reply_bytes;
}

int Exchange::read(void *dst, size_t n) {
    size_t moved;
    const int status = zvte_socket_transfer(state_->handle.command_endpoint,
                                            static_cast<unsigned char *>(dst), n, false, &moved);
    remaining_ -= moved;
    return status;
}

int Exchange::read_count(uint32_t *count) {
    size_t moved;
    const int status = zvte_socket_transfer(state_->handle.command_endpoint,
                                            reinterpret_cast<unsigned char *>(count),
                                            sizeof(*count), false, &moved);
    remaining_ -= moved;
    if (status == 0) {
        remaining_ += after_count(*count);
    } else if (moved > 0) {
        // Cut inside the count word: the rest of the reply is known only once it is complete.
        memcpy(state_->count_word, count, moved);
        state_->count_have = static_cast<uint32_t>(moved);
        remaining_ = 0;
    }
    return status;
}

int Exchange::drop(uint64_t n) {
    uint64_t moved;
    const int status = drop_bytes(state_->handle.command_endpoint, n, &moved);
    remaining_ -= moved;
    return status;
}

int Exchange::response(int32_t command) { return zvt_handle_msg_response(*this, command); }

int zvt_handle_msg_response(Exchange &exchange, int32_t command) {
    int32_t code;
    const int status = exchange.read(&code, sizeof(code));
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
    Exchange exchange(connection, name);
    if (exchange.status() != 0) return exchange.status();
    const int status = exchange.write_word(command);
    if (status != 0) return status;
    exchange.frame_done(kResponseCode);
    return exchange.response(static_cast<int32_t>(command));
}

}  // namespace

extern "C" {

zvte_connection *zvte_connect(const char *path) {
    zvte_connection *connection = zvte_connection_new(nullptr, nullptr);
    if (connection == nullptr) return nullptr;
    connection->command_endpoint = zvte_socket_unix_connect(path);
    // The daemon passes the event channel as the first thing on the command channel.
    if (connection->command_endpoint != nullptr &&
        await_event_channel(connection->command_endpoint)) {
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
    zvte_connection_state *state = state_of(connection);
    pthread_mutex_destroy(&state->exchange_lock);
    free(state);
}

int zvte_cancel(zvte_connection *connection) {
    // Takes no lock: it must reach a wait that an exchange in progress holds the lock for.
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
