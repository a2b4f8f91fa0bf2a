// releaseNative while one command waits for its response and two more wait behind the
// connection's exchange lock. The release's cancel ends the first wait only; each user that
// returns from the withdrawn connection must cancel again for those still there, so that every
// queued command ends with -EINTR before it writes its frame instead of waiting on the released
// connection until the daemon happens to answer.
// Run in the main build (under AddressSanitizer in the sanitizer build) and under
// ThreadSanitizer by scripts/stages/20-tsan.sh.

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_slot.h"
#include "natives.h"
#include "stress_support.h"
#include "zvte_handle.h"

namespace {


std::mutex g_log_mutex;
std::vector<std::string> g_errors;

void capture(const struct __android_logger_data *data, const char *message) {
    if (data->priority < ANDROID_LOG_ERROR) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_errors.push_back(message);
}

std::vector<uint32_t> read_words(int fd, size_t count) {
    std::vector<uint32_t> words(count);
    size_t done = 0;
    auto *bytes = reinterpret_cast<uint8_t *>(words.data());
    while (done < count * sizeof(uint32_t)) {
        const ssize_t got = read(fd, bytes + done, count * sizeof(uint32_t) - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    words.resize(done / sizeof(uint32_t));
    return words;
}

// Everything the library writes until it closes the channel.
std::vector<uint32_t> words_until_closed(int fd) {
    std::vector<uint32_t> words;
    for (;;) {
        const std::vector<uint32_t> one = read_words(fd, 1);
        if (one.empty()) return words;
        words.push_back(one[0]);
    }
}

// The cancels made so far on a connection: each zvte_cancel leaves one byte on the event
// endpoint's cancel pipe, which nobody reads while no event loop runs. Read through a duplicate
// of the pipe's read end, which outlives the connection's close.
int cancels_made(int event_cancel_pipe) {
    int bytes = -1;
    EXPECT_EQ(ioctl(event_cancel_pipe, FIONREAD, &bytes), 0);
    return bytes;
}

TEST(ReleaseQueuedCommands, EveryCommandQueuedAtReleaseEndsCancelledWithoutWritingItsFrame) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(capture);

    int command[2], event[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, command), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, event), 0);
    zvte_connection *connection = zvte_connection_new(zvte_socket_from_sockfd(command[1]),
                                                      zvte_socket_from_sockfd(event[1]));
    ASSERT_NE(connection, nullptr);
    const int event_cancel_pipe = dup(connection->event_endpoint->cancel_read_fd);
    ASSERT_GE(event_cancel_pipe, 0);
    ASSERT_TRUE(zvt::publishConnection(connection));

    constexpr int kCallers = 3;
    jint statuses[kCallers] = {1, 1, 1};
    std::atomic<pid_t> tids[kCallers] = {{0}, {0}, {0}};
    std::mutex finished_lock;
    std::condition_variable finished_changed;
    int finished = 0;
    std::vector<std::thread> callers;
    const auto start = [&](int i, jint (*native)()) {
        callers.emplace_back([&, i, native] {
            tids[i] = zvt_stress::current_tid();
            statuses[i] = native();
            std::lock_guard<std::mutex> lock(finished_lock);
            ++finished;
            finished_changed.notify_all();
        });
        while (tids[i].load() == 0) std::this_thread::yield();
    };
    // The first command writes its frame and waits for its response.
    start(0, [] { return zvt::authenticatorCancelNative(nullptr, nullptr); });
    EXPECT_EQ(read_words(command[0], 1), std::vector<uint32_t>{ZVTE_CMD_AUTHENTICATOR_CANCEL});
    ASSERT_TRUE(zvt_stress::wait_until_polling(tids[0].load()));
    // Two more wait for the exchange lock that the first holds.
    start(1, [] { return zvt::sensorTestCancelNative(nullptr, nullptr); });
    ASSERT_TRUE(zvt_stress::wait_until_in_call(tids[1].load(), SYS_futex));
    start(2, [] { return zvt::setNavigationEnabledNative(nullptr, nullptr, JNI_TRUE); });
    ASSERT_TRUE(zvt_stress::wait_until_in_call(tids[2].load(), SYS_futex));

    // The daemon never answers: only cancels can end the waits.
    EXPECT_EQ(zvt::releaseNative(nullptr, nullptr), 0);
    int rescues = 0;
    for (int seen = 0; seen < kCallers;) {
        {
            std::unique_lock<std::mutex> lock(finished_lock);
            finished_changed.wait(lock, [&] { return finished > seen; });
            seen = finished;
        }
        // Each user that returned while others remained cancelled again before it returned: one
        // cancel for the release and one for each of them. One missing leaves a queued command
        // waiting for an answer that never comes; the test then cancels in its place, so that it
        // ends (the users still there keep the connection open).
        const int made = cancels_made(event_cancel_pipe);
        if (seen < kCallers && made < 1 + seen + rescues) {
            ADD_FAILURE() << seen << " users returned and " << made << " cancels were made, "
                          << 1 + seen + rescues << " wanted: the users still there wait on the "
                          << "released connection";
            zvte_cancel(connection);
            ++rescues;
        }
    }
    for (std::thread &caller : callers) caller.join();

    for (jint status : statuses) EXPECT_EQ(status, -EINTR);
    // Nothing written after the first frame, and the last user closed the channel.
    EXPECT_EQ(words_until_closed(command[0]), std::vector<uint32_t>{});
    EXPECT_EQ(read_words(event[0], 1), std::vector<uint32_t>{}) << "event channel still open";
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        EXPECT_EQ(g_errors, std::vector<std::string>{});
    }
    close(command[0]);
    close(event[0]);
    close(event_cancel_pipe);
    __android_log_set_logger(__android_log_stderr_logger);
}

}  // namespace
