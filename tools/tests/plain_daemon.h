// A daemon written with plain POSIX calls, for what the simulator does not do on its own: the
// test decides every byte that goes back, and sees every byte that a client sends.
#ifndef ZVT_TOOLS_TEST_PLAIN_DAEMON_H
#define ZVT_TOOLS_TEST_PLAIN_DAEMON_H

#include <stdint.h>

#include <string>

#include "test_support.h"

namespace zvt_tools_test {

using zvt_test::Bytes;

class PlainDaemon {
public:
    // Listens (backlog 4) on a socket in a fresh temporary directory; accepts nobody yet.
    PlainDaemon();
    ~PlainDaemon();
    PlainDaemon(const PlainDaemon &) = delete;
    PlainDaemon &operator=(const PlainDaemon &) = delete;

    const std::string &path() const { return path_; }
    // The temporary folder that holds the socket.
    std::string folder() const { return path_.substr(0, path_.rfind('/')); }

    // Accepts the next client within the timeout and passes it the event channel, as a daemon
    // must first thing. False when nobody came.
    bool accept_client(int timeout_ms = 10000);
    int command() const { return command_fd_; }
    int event() const { return event_fd_; }
    void close_client();
    // Accepts the next client within the timeout, sends it `first` (no descriptor with it) and
    // closes it at once: a daemon that never passes the event channel. False when nobody came.
    bool accept_and_drop(const Bytes &first, int timeout_ms = 10000);

    // Takes every connection waiting in the listen queue without passing anything, and
    // returns how many there were and how many bytes they had sent in all.
    int take_pending(size_t *bytes_sent = nullptr);

    void send(int fd, const Bytes &bytes);
    // Reads exactly n bytes; what arrived before a timeout or end of stream otherwise.
    Bytes read(int fd, size_t n, int timeout_ms = 10000);

private:
    zvt_test::TempDir dir_;
    std::string path_;
    int listen_fd_ = -1;
    int command_fd_ = -1;
    int event_fd_ = -1;
};

// 8 bytes, little-endian.
Bytes u64_bytes(uint64_t value);

}  // namespace zvt_tools_test

#endif  // ZVT_TOOLS_TEST_PLAIN_DAEMON_H
