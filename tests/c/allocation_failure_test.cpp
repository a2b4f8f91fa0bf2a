// Every path of the C layers that allocates, with the allocation failing. malloc and calloc are
// interposed here (the executable's definitions win over libc's for the library): armed on one
// thread, they fail the n-th allocation made there, once, with ENOMEM; every other call goes to
// libc. calloc too, because the compiler may turn a malloc and a memset into one calloc (g++
// does with _FORTIFY_SOURCE, as Android.bp's build on the host compiles).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"
#include "zvte.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);

using namespace zvt_test;

namespace {

std::atomic<pid_t> g_armed_thread{0};
thread_local int g_calls_to_skip = 0;

// Fails the (skip + 1)-th allocation (malloc or calloc) on this thread, once.
void fail_malloc(int skip) {
    g_calls_to_skip = skip;
    g_armed_thread = current_tid();
}

// True when the armed failure has not happened; disarms it.
bool disarm() { return g_armed_thread.exchange(0) != 0; }

// True for the allocation that the armed failure fails (then it is disarmed, with errno ENOMEM).
bool fail_this_allocation() {
    if (g_armed_thread.load(std::memory_order_relaxed) != 0 &&
        g_armed_thread.load() == current_tid()) {
        if (g_calls_to_skip-- == 0) {
            g_armed_thread = 0;
            errno = ENOMEM;
            return true;
        }
    }
    return false;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Skips the tests where another allocator replaces malloc (valgrind does), so that nothing fails.
class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        void *(*volatile allocate)(size_t) = malloc;
        fail_malloc(0);
        void *block = allocate(16);
        const bool interposed = block == nullptr;
        disarm();
        free(block);
        if (!interposed) GTEST_SKIP() << "malloc is replaced here; it cannot be made to fail";
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void *malloc(size_t size) {
    return fail_this_allocation() ? nullptr : __libc_malloc(size);
}

extern "C" __attribute__((visibility("default"))) void *calloc(size_t count, size_t size) {
    return fail_this_allocation() ? nullptr : __libc_calloc(count, size);
}

TEST_F(AllocationFailure, WrappingADescriptorClosesItAndSetsEnomem) {
    SocketPair pair;
    const int fd = pair.release_a();
    const int before = open_fd_count();
    LogCapture log;
    fail_malloc(0);
    errno = 0;
    EXPECT_EQ(zvte_socket_from_sockfd(fd), nullptr);
    EXPECT_FALSE(disarm()) << "zvte_socket_from_sockfd allocated nothing";
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(is_open(fd)) << "the descriptor given to zvte_socket_from_sockfd was kept open";
    EXPECT_EQ(open_fd_count(), before - 1);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
}

TEST_F(AllocationFailure, CreatingAnEndpointGivesNullAndOpensNothing) {
    TempDir dir;
    const std::string path = dir.path("l.sock");
    const int before = open_fd_count();
    fail_malloc(0);
    errno = 0;
    EXPECT_EQ(zvte_socket_unix_create(path.c_str()), nullptr);
    EXPECT_FALSE(disarm());
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(open_fd_count(), before);
}

// The buffer's n bytes cannot be allocated: -ENOMEM, a null buffer, the length read, and the data
// still unread on the stream for the next read.
TEST_F(AllocationFailure, ByteBufferReceiveGivesEnomemAndLeavesTheDataUnread) {
    SocketPair pair;
    zvte_socket_t *endpoint = zvte_socket_from_sockfd(pair.release_a());
    ASSERT_NE(endpoint, nullptr);
    write_all(pair.b, concat({words({3}), {7, 8, 9}, words({0x01020304})}));
    uint8_t *buffer = reinterpret_cast<uint8_t *>(&pair);  // not null before the call
    uint32_t length = 0;
    fail_malloc(0);
    EXPECT_EQ(zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length), -ENOMEM);
    EXPECT_FALSE(disarm()) << "the receive allocated nothing";
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 3u);
    uint8_t data[3] = {};
    ASSERT_EQ(zvte_socket_read(endpoint, data, sizeof(data)), 0);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{7, 8, 9}));
    uint32_t word = 0;
    ASSERT_EQ(zvte_socket_read(endpoint, &word, sizeof(word)), 0);
    EXPECT_EQ(word, 0x01020304u);
    zvte_socket_delete(endpoint);
}

// zvte_connect allocates the connection, the command endpoint and the event endpoint; whichever
// fails, it returns null with nothing left open, the passed descriptor included.
TEST_F(AllocationFailure, ConnectGivesNullAndLeavesNothingOpenWhicheverAllocationFails) {
    const struct {
        int skip;
        const char *what;
    } cases[] = {{0, "the connection"}, {1, "the command endpoint"}, {2, "the event endpoint"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path("d.sock");
        const int listener = listen_at(path);
        ASSERT_NE(listener, -1);
        const int before = open_fd_count();
        SocketPair channel;
        // The daemon passes the event channel when the client connects, then sees the client
        // go (end of stream) in every case.
        // Only the event endpoint fails after the client has connected.
        std::thread daemon([&] {
            if (c.skip != 2) return;
            const int command = accept(listener, nullptr, nullptr);
            ASSERT_NE(command, -1);
            send_fds(command, {channel.b});
            close(channel.release_b());
            pollfd gone = {command, POLLIN, 0};
            uint8_t byte;
            EXPECT_TRUE(poll(&gone, 1, 5000) == 1 && recv(command, &byte, 1, 0) == 0)
                << "the client kept the command channel open";
            close(command);
        });
        fail_malloc(c.skip);
        zvte_connection *connection = zvte_connect(path.c_str());
        EXPECT_FALSE(disarm()) << "fewer allocations than expected";
        EXPECT_EQ(connection, nullptr);
        daemon.join();
        zvte_close(connection);
        // The channel's far end sees the passed descriptor closed.
        if (c.skip == 2) {
            uint8_t byte;
            EXPECT_EQ(recv(channel.a, &byte, 1, MSG_DONTWAIT), 0);
        }
        close(channel.release_a());
        if (channel.b != -1) close(channel.release_b());
        EXPECT_EQ(open_fd_count(), before);
        close(listener);
    }
}
