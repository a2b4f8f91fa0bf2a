// The connection handle, the exchange that every command runs in, the response handler and the
// commands that carry no arguments.

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "zvte_internal.h"
#include "zvte_socket_internal.h"

namespace {

// How long zvte_connect waits for the daemon to pass the event channel. The daemon passes it as
// soon as it accepts (one that never does would otherwise hang the caller, which has no handle
// yet through which to cancel).
constexpr int kEventChannelWaitMs = 3000;

// Reply bytes are dropped through a buffer of this size.
constexpr size_t kDropChunk = 4096;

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

// Whether a daemon running as uid is one the library talks to: root, this process's own user,
// or the one the build names (ZVT_TRUSTED_DAEMON_UID).
bool trusted_uid(uid_t uid) {
    if (uid == 0 || uid == getuid() || uid == geteuid()) return true;
#ifdef ZVT_TRUSTED_DAEMON_UID
    if (uid == static_cast<uid_t>(ZVT_TRUSTED_DAEMON_UID)) return true;
#endif
    return false;
}

// The uid of the process at the other end of a socket (who listened, or who made the pair).
bool peer_uid(int fd, uid_t *uid) {
    ucred credentials;
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    *uid = credentials.uid;
    return true;
}

bool socket_option_is(int fd, int option, int expected) {
    int value;
    socklen_t length = sizeof(value);
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && value == expected;
}

// True when fd is a connected Unix-domain stream socket, the only kind of event channel.
bool is_connected_stream(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    if (!socket_option_is(fd, SO_DOMAIN, AF_UNIX) || !socket_option_is(fd, SO_TYPE, SOCK_STREAM))
        return false;
    sockaddr_un peer;
    socklen_t length = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0;
}

// Checks the daemon at the other end of the command socket. False, with one line logged and
// errno EPERM, when its uid is not trusted.
bool daemon_trusted(const zvte_socket_t *command_endpoint, const char *path) {
    uid_t uid = static_cast<uid_t>(-1);
    if (peer_uid(command_endpoint->socket_fd, &uid) && trusted_uid(uid)) return true;
    ALOGE("zvte_connect, refused the daemon at %s: peer uid %u is not trusted", path,
          static_cast<unsigned>(uid));
    errno = EPERM;
    return false;
}

// Checks the passed descriptor: a connected Unix-domain stream socket whose peer is trusted.
// False, with one line logged, otherwise (errno EPROTOTYPE for another kind, EPERM for a peer
// that is not trusted); the caller closes it.
bool event_channel_trusted(int fd) {
    uid_t uid;
    if (!is_connected_stream(fd) || !peer_uid(fd, &uid)) {
        ALOGE("zvte_connect, refused the event channel: not a connected Unix-domain stream socket");
        errno = EPROTOTYPE;
        return false;
    }
    if (trusted_uid(uid)) return true;
    ALOGE("zvte_connect, refused the event channel: peer uid %u is not trusted",
          static_cast<unsigned>(uid));
    errno = EPERM;
    return false;
}

// The reply's current item: one of the command's reply items, then the response code.
const zvt_protocol::Item &current_item(const ReplyPlace &place) {
    const zvt_protocol::Items &reply = place.command->reply;
    return place.item < reply.count ? reply[place.item] : zvt_protocol::kResponseCode;
}

// The bytes of the reply's current item that have not come yet.
uint64_t item_left(const ReplyPlace &place) {
    const zvt_protocol::Item &item = current_item(place);
    if (item.kind == zvt_protocol::Kind::kCounted)
        return static_cast<uint64_t>(place.count) * sizeof(uint32_t) - place.done;
    return zvt_protocol::fixed_width(item) - place.done;
}

// Moves on to the next item once the current one is complete; past the response code, nothing
// is owed.
void item_done(ReplyPlace *place) {
    if (current_item(*place).kind == zvt_protocol::Kind::kCount)
        memcpy(&place->count, place->count_word, sizeof(place->count));
    place->done = 0;
    if (place->item++ == place->command->reply.count) place->command = nullptr;
}

// Reads the rest of the reply's current item from the command channel: into dst, which holds the
// whole item, or, with dst null, into a sink (dropped). A count word is gathered in the place
// itself and copied to dst once complete. The place counts every byte read, also on a failure.
int transfer_item(zvte_socket_t *endpoint, ReplyPlace *place, unsigned char *dst) {
    const bool count_word = current_item(*place).kind == zvt_protocol::Kind::kCount;
    unsigned char sink[kDropChunk];
    for (uint64_t left = item_left(*place); left > 0; left = item_left(*place)) {
        unsigned char *into;
        size_t chunk;
        if (count_word) {
            into = place->count_word + place->done;
            chunk = static_cast<size_t>(left);
        } else if (dst != nullptr) {
            into = dst + place->done;
            chunk = static_cast<size_t>(left);
        } else {
            into = sink;
            chunk = left < kDropChunk ? static_cast<size_t>(left) : kDropChunk;
        }
        size_t got;
        const int status = zvte_socket_transfer(endpoint, into, chunk, false, &got);
        place->done += got;
        if (status != 0) return status;
    }
    if (count_word && dst != nullptr) memcpy(dst, place->count_word, sizeof(place->count_word));
    item_done(place);
    return 0;
}

// Reads and drops what is left of the reply in progress.
int drop_reply(zvte_socket_t *endpoint, ReplyPlace *place) {
    while (place->command != nullptr) {
        const int status = transfer_item(endpoint, place, nullptr);
        if (status != 0) return status;
    }
    return 0;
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
    : state_(zvte_state_of(connection)), status_(0), refused_(false) {
    pthread_mutex_lock(&state_->exchange_lock);
    refused_ = state_->out_of_step;
    status_ = refused_ ? out_of_step(operation)
                       : drop_reply(state_->handle.command_endpoint, &state_->reply);
}

Exchange::~Exchange() {
    // What the reply still owes stays recorded in the connection's reply place.
    if (frame_started_ && !frame_complete_) state_->out_of_step = true;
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

int Exchange::send_frame(const zvt_protocol::Command &command, const FrameValue *values) {
    int status = write(&command.word, sizeof(command.word));
    for (uint32_t i = 0; status == 0 && i < command.payload.count; ++i) {
        const zvt_protocol::Item &item = command.payload[i];
        const FrameValue &value = values[i];
        // A block always follows the command word: the frame has begun, and any failure cuts it.
        if (item.kind == zvt_protocol::Kind::kBlock || item.kind == zvt_protocol::Kind::kText) {
            status = zvte_socket_write_byte_buffer_msg(
                state_->handle.command_endpoint, static_cast<const uint8_t *>(value.data),
                value.length);
        } else {
            status = write(value.data, zvt_protocol::fixed_width(item));
        }
    }
    if (status != 0) return status;
    frame_complete_ = true;
    state_->reply = ReplyPlace{&command, 0, 0, {0, 0, 0, 0}, 0};
    return 0;
}

int Exchange::read_item(void *dst) {
    return transfer_item(state_->handle.command_endpoint, &state_->reply,
                         static_cast<unsigned char *>(dst));
}

int Exchange::drop_rest() { return drop_reply(state_->handle.command_endpoint, &state_->reply); }

namespace {

// Reads the response code that ends a command and turns it into a status, logging failures.
int zvt_handle_msg_response(Exchange &exchange, int32_t command) {
    int32_t code;
    const int status = exchange.read_item(&code);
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

// One exchange of a command without payload or reply items; name is the exported function's.
template <uint32_t kWord>
int send_plain_command(zvte_connection *connection, const char *name) {
    if (connection == nullptr) return zvte_disconnected(name);
    Exchange exchange(connection, name);
    if (exchange.status() != 0) return exchange.status();
    const int status = exchange.send<kWord>();
    return status != 0 ? status : exchange.response();
}

}  // namespace

int Exchange::response() {
    return zvt_handle_msg_response(*this, static_cast<int32_t>(state_->reply.command != nullptr
                                                                   ? state_->reply.command->word
                                                                   : 0));
}

extern "C" {

zvte_connection *zvte_connect(const char *path) {
    zvte_connection *connection = zvte_connection_new(nullptr, nullptr);
    if (connection == nullptr) return nullptr;
    connection->command_endpoint = zvte_socket_unix_connect(path);
    // Whoever listens at the path must be a trusted daemon; the daemon then passes the event
    // channel as the first thing on the command channel, and that must be a socket it shares
    // with a trusted process.
    if (connection->command_endpoint != nullptr &&
        daemon_trusted(connection->command_endpoint, path) &&
        await_event_channel(connection->command_endpoint)) {
        const int fd = zvte_socket_recv_fd(connection->command_endpoint);
        if (fd >= 0 && !event_channel_trusted(fd)) {
            const int refused = errno;
            close(fd);
            errno = refused;
        } else if (fd >= 0) {
            connection->event_endpoint = zvte_socket_from_sockfd(fd);
        }
    }
    if (connection->event_endpoint == nullptr) {
        const int error = errno;
        zvte_close(connection);
        errno = error;
        return nullptr;
    }
    return connection;
}

void zvte_close(zvte_connection *connection) {
    if (connection == nullptr) return;
    zvte_socket_delete(connection->event_endpoint);
    zvte_socket_delete(connection->command_endpoint);
    zvte_connection_state *state = zvte_state_of(connection);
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

// The commands without payload or reply items, one exported function each.
#define ZVTE_DEFINE_PLAIN_COMMAND(word, function, ...)     \
    int function(zvte_connection *connection) {           \
        return send_plain_command<word>(connection, #function); \
    }

ZVT_PLAIN_COMMANDS(ZVTE_DEFINE_PLAIN_COMMAND)
#undef ZVTE_DEFINE_PLAIN_COMMAND

}  // extern "C"
