// The fake daemon of tests/support (fake_daemon.h) for what the simulator does not do on its own:
// the test decides every byte that goes back, and sees every byte that a client sends. Every wait
// has a bound, and a failure is the test's.
#ifndef ZVT_TOOLS_TEST_PLAIN_DAEMON_H
#define ZVT_TOOLS_TEST_PLAIN_DAEMON_H

#include <stdint.h>

#include <string>

#include "fake_daemon.h"
#include "test_support.h"

namespace zvt_tools_test {

using zvt_test::Bytes;

class PlainDaemon {
public:
    // Listens (backlog 4) on a socket in a fresh temporary directory; accepts nobody yet.
    PlainDaemon();

    const std::string &path() const { return daemon_.path(); }
    // The temporary folder that holds the socket.
    const std::string &folder() const { return daemon_.folder(); }

    // Accepts the next client within the timeout and passes it the event channel, as a daemon
    // must first thing. False when nobody came.
    bool accept_client(int timeout_ms = 10000) { return daemon_.accept_client(timeout_ms); }
    int command() const { return daemon_.command(); }
    int event() const { return daemon_.event(); }
    void close_client() { daemon_.close_client(); }
    // Accepts the next client within the timeout, sends it `first` (no descriptor with it) and
    // closes it at once: a daemon that never passes the event channel. False when nobody came.
    bool accept_and_drop(const Bytes &first, int timeout_ms = 10000);

    // Takes every connection waiting in the listen queue without passing anything, and
    // returns how many there were and how many bytes they had sent in all.
    int take_pending(size_t *bytes_sent = nullptr) { return daemon_.take_pending(bytes_sent); }

    void send(int fd, const Bytes &bytes);
    // Reads exactly n bytes; what arrived before a timeout or end of stream otherwise.
    Bytes read(int fd, size_t n, int timeout_ms = 10000) {
        return zvt_test::read_some(fd, n, timeout_ms);
    }

private:
    zvt_test::FakeDaemon daemon_;
};

// 8 bytes, little-endian.
Bytes u64_bytes(uint64_t value);

}  // namespace zvt_tools_test

#endif  // ZVT_TOOLS_TEST_PLAIN_DAEMON_H
