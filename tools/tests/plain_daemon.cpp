/*
 * Plays the daemon's side of a Unix stream socket inside a test. The constructor already listens,
 * so a client can connect before the test accepts it. accept_client then keeps one client's
 * command and event descriptors for use with send and read, while accept_and_drop and take_pending
 * deal with connections without keeping them.
 */
#include "plain_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zvt_tools_test {

// path_ is built from dir_, so dir_ must stay declared before it.
PlainDaemon::PlainDaemon() : path_(dir_.path("daemon")) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
}

PlainDaemon::~PlainDaemon() {
    close_client();
    close(listen_fd_);
}

bool PlainDaemon::accept_client(int timeout_ms) {
    close_client();
    pollfd ready = {listen_fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return false;
    command_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (command_fd_ < 0) return false;
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
    zvt_test::send_fds(command_fd_, {channel[1]});
    // With this copy left open, the client closing its end would never show as end of stream on
    // event_fd_.
    close(channel[1]);
    event_fd_ = channel[0];
    return true;
}

bool PlainDaemon::accept_and_drop(const Bytes &first, int timeout_ms) {
    close_client();
    pollfd ready = {listen_fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return false;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (!first.empty()) send(fd, first);
    close(fd);
    return true;
}

void PlainDaemon::close_client() {
    if (command_fd_ >= 0) close(command_fd_);
    if (event_fd_ >= 0) close(event_fd_);
    // Resetting to -1 lets this run again without closing a descriptor number that has since been
    // reused.
    command_fd_ = event_fd_ = -1;
}

int PlainDaemon::take_pending(size_t *bytes_sent) {
    int count = 0;
    size_t bytes = 0;
    for (;;) {
        pollfd waiting = {listen_fd_, POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1) break;
        // Non-blocking, so that recv fails at once on a client that stays connected but silent;
        // only bytes already there are counted.
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ++count;
        char buffer[256];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) bytes += static_cast<size_t>(got);
        close(fd);
    }
    if (bytes_sent != nullptr) *bytes_sent = bytes;
    return count;
}

void PlainDaemon::send(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into a test failure instead of a SIGPIPE that could
        // end the test program.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            ADD_FAILURE() << "send: " << strerror(errno);
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// The timeout starts anew for each chunk. For n = 5000 the first recv asks for 4096 bytes at most,
// and no call takes bytes beyond n.
Bytes PlainDaemon::read(int fd, size_t n, int timeout_ms) {
    Bytes out;
    while (out.size() < n) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1) break;
        uint8_t buffer[4096];
        const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

Bytes u64_bytes(uint64_t value) {
    Bytes out(8);
    memcpy(out.data(), &value, 8);
    return out;
}

}  // namespace zvt_tools_test
