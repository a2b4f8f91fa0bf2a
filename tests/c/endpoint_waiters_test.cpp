// Two readers waiting on one endpoint when one byte arrives: both wake, one gets the byte, and the
// other finds the socket empty (EAGAIN) and must wait again instead of failing. read() is
// interposed here (the executable's definition wins over libc's for the library): on the watched
// descriptor the first reader is held until the second has woken too, so that both reach the
// socket with one byte between them, every time.

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"
#include "zvte_socket.h"

using namespace zvt_test;

namespace {

std::atomic<int> g_watched_fd{-1};
std::atomic<int> g_arrivals{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *dst, size_t n) {
    if (fd != -1 && fd == g_watched_fd.load()) {
        ++g_arrivals;
        while (g_arrivals.load() < 2) sched_yield();
    }
    return syscall(SYS_read, fd, dst, n);
}

namespace {

struct Reader {
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    int status = 0;
    uint8_t byte = 0;
    std::thread thread;

    void start(zvte_socket_t *endpoint) {
        thread = std::thread([this, endpoint] {
            tid = current_tid();
            status = zvte_socket_read(endpoint, &byte, 1);
            done = true;
        });
        while (tid.load() == 0) std::this_thread::yield();
    }
};

}  // namespace

TEST(EndpointWaiters, TheReaderThatMissesTheByteKeepsWaiting) {
    SocketPair pair;
    zvte_socket_t *endpoint = zvte_socket_from_sockfd(pair.release_a());
    ASSERT_NE(endpoint, nullptr);
    Reader readers[2];
    for (Reader &reader : readers) reader.start(endpoint);
    for (Reader &reader : readers) wait_until_blocked(reader.tid);

    g_watched_fd = endpoint->socket_fd;
    write_all(pair.b, Bytes{0x61});
    // One reader returns with the byte ...
    while (!readers[0].done && !readers[1].done) std::this_thread::yield();
    Reader &first = readers[0].done ? readers[0] : readers[1];
    Reader &second = readers[0].done ? readers[1] : readers[0];
    first.thread.join();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.byte, 0x61);
    // ... after both came from their wait; the other waits again.
    EXPECT_EQ(g_arrivals.load(), 2);
    wait_until_blocked(second.tid);
    EXPECT_FALSE(second.done) << "the reader that missed the byte returned " << second.status;

    write_all(pair.b, Bytes{0x62});
    second.thread.join();
    g_watched_fd = -1;
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.byte, 0x62);
    zvte_socket_delete(endpoint);
}
