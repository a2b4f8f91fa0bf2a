#include "wire_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zvt_tools_test {

Bytes text(const std::string &value) { return Bytes(value.begin(), value.end()); }

Bytes u64(uint64_t value) {
    Bytes out;
    // Lowest byte first, whatever the host's byte order: 0x0102 gives 02 01 and then six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

Bytes block(const Bytes &bytes) {
    return zvt_test::concat({zvt_test::words({static_cast<uint32_t>(bytes.size())}), bytes});
}

WireClient::WireClient(const std::string &path, int fd_timeout_ms) {
    // Close-on-exec: a program that the test starts meanwhile must not keep the connection open.
    command_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // On failure event_ stays -1, so connected() is false; the destructor still closes the socket.
    if (connect(command_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return;
    receive_event_channel(fd_timeout_ms);
}

WireClient::~WireClient() {
    close_event();
    if (command_ >= 0) close(command_);
}

bool WireClient::receive_event_channel(int timeout_ms) {
    pollfd ready = {command_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return false;
    uint8_t byte;
    iovec data = {&byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(command_, &message, MSG_CMSG_CLOEXEC) != 1) return false;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return false;
    }
    memcpy(&event_, CMSG_DATA(header), sizeof(int));
    data_byte_ = byte;
    return true;
}

void WireClient::close_event() {
    if (event_ >= 0) close(event_);
    // Resetting makes a repeated close do nothing and turns connected() false.
    event_ = -1;
}

void WireClient::close_command() {
    if (command_ >= 0) close(command_);
    command_ = -1;
}

void WireClient::send(const Bytes &bytes) { zvt_test::write_all(command_, bytes); }

Bytes WireClient::read(int fd, size_t n, int timeout_ms) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        // The check on left comes first because poll takes a negative timeout as endless. With
        // timeout_ms 0 nothing is read, even if bytes are waiting.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        uint8_t chunk[65536];
        // Capped at what is still missing, so later bytes stay in the socket for the next read:
        // for n = 70000, at most 65536 and then at most 4464.
        const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

bool WireClient::silent(int fd, int ms) {
    pollfd ready = {fd, POLLIN, 0};
    // End of stream also wakes poll, so a closed peer does not count as silent.
    return poll(&ready, 1, ms) == 0;
}

bool WireClient::closed_by_peer(int fd, int timeout_ms) {
    // Whatever is still unread comes first; the end of stream follows it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
        uint8_t chunk[4096];
        const ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got == 0) return true;
        // EAGAIN goes back to poll for the time left; another error, such as a reset, is not an
        // orderly end of stream. Data received on the way is discarded.
        if (got < 0 && errno != EAGAIN) return false;
    }
}

}  // namespace zvt_tools_test
