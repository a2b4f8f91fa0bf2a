// The system calls of a cancelled wait, as the library makes them: poll and read are interposed
// here (the executable's definitions win over libc's for the library), recorded on the calling
// thread while a test records, and forwarded to libc.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zvte_socket.h"

using namespace zvt_test;

namespace {

struct Call {
    enum Kind { kPoll, kRead } kind;
    int fd;          // poll: the first entry's descriptor; read: the descriptor read
    int second_fd;   // poll: the second entry's descriptor; read: -1
    long result;
    int error;       // errno after a failed call, else 0
};

thread_local bool t_recording = false;
thread_local std::vector<Call> *t_calls = nullptr;
// Run once right after the next recorded poll returns, before the library sees its result.
thread_local std::function<void(pollfd *)> t_after_poll;

template <typename Fn>
Fn next_definition(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using ReadFn = ssize_t (*)(int, void *, size_t);
ReadFn real_read() {
    static const ReadFn real = next_definition<ReadFn>("read");
    return real;
}

// Records every poll and read that the library makes on this thread while alive.
class Recording {
public:
    Recording() {
        t_calls = &calls;
        t_recording = true;
    }
    ~Recording() {
        t_recording = false;
        t_calls = nullptr;
        t_after_poll = nullptr;
    }
    std::vector<Call> calls;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout) {
    using PollFn = int (*)(pollfd *, nfds_t, int);
    static const PollFn real = next_definition<PollFn>("poll");
    const int result = real(fds, n, timeout);
    const int error = errno;
    if (t_recording) {
        t_recording = false;  // the hook's own calls are not the library's
        t_calls->push_back({Call::kPoll, n > 0 ? fds[0].fd : -1, n > 1 ? fds[1].fd : -1, result,
                            result < 0 ? error : 0});
        if (t_after_poll) {
            auto hook = std::move(t_after_poll);
            t_after_poll = nullptr;
            hook(fds);
        }
        t_recording = true;
    }
    errno = error;
    return result;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *dst, size_t n) {
    const ssize_t result = real_read()(fd, dst, n);
    const int error = errno;
    if (t_recording) t_calls->push_back({Call::kRead, fd, -1, result, result < 0 ? error : 0});
    errno = error;
    return result;
}

namespace {

class CancelledWait : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint = zvte_socket_from_sockfd(pair.release_a());
        ASSERT_NE(endpoint, nullptr);
    }
    void TearDown() override { zvte_socket_delete(endpoint); }

    // Bytes still in the cancel pipe.
    int pending_cancels() const {
        int bytes = -1;
        const int flags = fcntl(endpoint->cancel_read_fd, F_GETFL);
        fcntl(endpoint->cancel_read_fd, F_SETFL, flags | O_NONBLOCK);
        unsigned char byte;
        bytes = 0;
        while (real_read()(endpoint->cancel_read_fd, &byte, 1) == 1) ++bytes;
        fcntl(endpoint->cancel_read_fd, F_SETFL, flags);
        return bytes;
    }

    SocketPair pair;
    zvte_socket_t *endpoint = nullptr;
};

// A cancel pending when the wait starts: one poll on the socket and the cancel pipe, one read of
// one byte from the pipe, and nothing else.
TEST_F(CancelledWait, MakesOnePollAndOneReadOfThePipe) {
    ASSERT_EQ(zvte_socket_cancel(endpoint), 0);
    uint32_t word = 0;
    int status;
    std::vector<Call> calls;
    {
        Recording recording;
        status = zvte_socket_read(endpoint, &word, sizeof(word));
        calls = recording.calls;
    }
    EXPECT_EQ(status, -EINTR);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Call::kPoll);
    EXPECT_EQ(calls[0].fd, endpoint->socket_fd);
    EXPECT_EQ(calls[0].second_fd, endpoint->cancel_read_fd);
    EXPECT_EQ(calls[0].result, 1);
    EXPECT_EQ(calls[1].kind, Call::kRead);
    EXPECT_EQ(calls[1].fd, endpoint->cancel_read_fd);
    EXPECT_EQ(calls[1].result, 1);
    EXPECT_EQ(pending_cancels(), 0);
}

// Another waiter takes the byte between this waiter's poll and its read: the read finds the pipe
// empty (EAGAIN) instead of blocking, and the waiter waits again and gets the data that arrives.
TEST_F(CancelledWait, ByteTakenByAnotherWaiterMeansWaitAgain) {
    ASSERT_EQ(zvte_socket_cancel(endpoint), 0);
    const int cancel_read_fd = endpoint->cancel_read_fd;
    const int peer = pair.b;
    uint32_t word = 0;
    int status;
    std::vector<Call> calls;
    {
        Recording recording;
        t_after_poll = [cancel_read_fd, peer](pollfd *) {
            unsigned char byte;
            ASSERT_EQ(real_read()(cancel_read_fd, &byte, 1), 1);  // the other waiter's read
            write_all(peer, words({0xFEEDF00Du}));
        };
        status = zvte_socket_read(endpoint, &word, sizeof(word));
        calls = recording.calls;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(word, 0xFEEDF00Du);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, Call::kPoll);
    EXPECT_EQ(calls[1].kind, Call::kRead);
    EXPECT_EQ(calls[1].fd, cancel_read_fd);
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[1].error, EAGAIN);
    EXPECT_EQ(calls[2].kind, Call::kPoll);
    EXPECT_EQ(calls[3].kind, Call::kRead);
    EXPECT_EQ(calls[3].fd, endpoint->socket_fd);
    EXPECT_EQ(calls[3].result, 4);
}

}  // namespace
