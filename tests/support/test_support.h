// Fixtures shared by the C-layer tests: log capture through liblog's own logger hook, descriptor
// counting, and the fake daemon (fake_daemon.h, plain POSIX calls) connected to the library.
#ifndef ZVT_TEST_SUPPORT_H
#define ZVT_TEST_SUPPORT_H

#include <stdint.h>
#include <sys/types.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "zvte.h"

namespace zvt_test {

struct LogRecord {
    int priority;
    std::string tag;
    std::string message;
    bool operator==(const LogRecord &other) const {
        return priority == other.priority && tag == other.tag && message == other.message;
    }
};
std::ostream &operator<<(std::ostream &out, const LogRecord &record);

// Collects every record written through __android_log_print while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> records() const;
    void clear();
};

// A record of the HAL client and socket transport (tag "zvte_socket", error priority).
LogRecord socket_error(const std::string &message);

// Number of descriptors open in this process.
int open_fd_count();

// Little-endian 32-bit words, concatenated.
Bytes words(std::initializer_list<uint32_t> values);
Bytes concat(std::initializer_list<Bytes> parts);

// send_all() and read_full() of fake_daemon.h that abort the test program when they fail.
void write_all(int fd, const Bytes &bytes);
void write_all(int fd, const void *data, size_t length);
Bytes read_exact(int fd, size_t n);

// A connected pair of stream sockets.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair();
    ~SocketPair();
    int release_a();
    int release_b();
};

// Passes fds to the peer with one sendmsg: one data byte and one SCM_RIGHTS message.
void send_fds(int socket, const std::vector<int> &fds);

// Blocks until the given thread sleeps in the kernel (it has entered its wait).
void wait_until_blocked(pid_t tid);
pid_t current_tid();

// A path of exactly length bytes in the temporary folder, for refusals of a path too long to be
// a socket address; nothing is made there.
std::string temp_path_of_length(size_t length);
// A fresh directory zvt-test-XXXXXX in the temporary folder, removed with all its contents
// with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string &name) const;
    const std::string &dir() const { return dir_; }
private:
    std::string dir_;
};

// The fake daemon, listening in a folder of its own from the start (it aborts the test program
// when it cannot).
class DaemonPeer : public FakeDaemon {
public:
    DaemonPeer();
    // Connects a client through zvte_connect while the daemon accepts it and passes the event
    // channel. The daemon's ends are then command() and event().
    zvte_connection *connect();
};

// A test with one client connected to a DaemonPeer, and the log captured from the start of
// each test body.
class ConnectedClient : public ::testing::Test {
protected:
    DaemonPeer daemon;
    zvte_connection *connection = nullptr;
    LogCapture log;

    void SetUp() override {
        connection = daemon.connect();
        ASSERT_NE(connection, nullptr);
        log.clear();
    }
    void TearDown() override { zvte_close(connection); }

    // Queues the daemon's answer; the library writes its whole request before reading.
    void answer(const Bytes &bytes) { write_all(daemon.command(), bytes); }
    Bytes sent() { return read_available(daemon.command()); }
};

// The commands without payload or reply items: the library function that sends each, and the
// command word it writes.
struct PlainCommand {
    const char *name;
    int (*send)(zvte_connection *);
    uint32_t number;
};
extern const std::vector<PlainCommand> kPlainCommands;

}  // namespace zvt_test

#endif  // ZVT_TEST_SUPPORT_H
