// releaseNative racing the calls that use the connection, round after round: the event loop
// waiting for an event, a command waiting for its response, and a callbackCancel that comes late.
// The release must end both waits, and the descriptors must be closed only after the last of
// them has returned, so that no handle or descriptor number is used after its close. Run in the
// main build (under AddressSanitizer in the sanitizer build) and under ThreadSanitizer by
// scripts/stages/20-tsan.sh, in the JNI environment of the event loop's fuzz target.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection_slot.h"
#include "natives.h"
#include "stress_support.h"
#include "watchdog.h"
#include "test_jni.h"
#include "zvte_handle.h"

namespace {

constexpr int kRounds = 10000;

std::mutex g_log_mutex;
std::map<std::string, int> g_errors;  // error records and how often each came

void capture(const struct __android_logger_data *data, const char *message) {
    if (data->priority != ANDROID_LOG_ERROR) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    ++g_errors[message];
}

// True when the peer end sees end of stream within a second, after what the library sent.
bool closed_by_library(int fd) {
    uint8_t sink[64];
    for (;;) {
        pollfd end = {fd, POLLIN, 0};
        if (poll(&end, 1, 1000) != 1) return false;
        const ssize_t got = read(fd, sink, sizeof(sink));
        if (got == 0) return true;
        if (got < 0) return false;
    }
}

// Joins its thread when it goes out of scope, also when an assertion leaves the scope early.
class Joiner {
public:
    template <typename F>
    explicit Joiner(F f) : thread_(std::move(f)) {}
    ~Joiner() { thread_.join(); }
    Joiner(const Joiner &) = delete;
    Joiner &operator=(const Joiner &) = delete;

private:
    std::thread thread_;
};

TEST(ReleaseRaceStress, ReleaseEndsEveryWaitAndClosesOnlyAfterTheLastUser) {
    zvt_test::TestJni jni;
    ASSERT_TRUE(zvt_stress::bind_bridge(jni, capture));

    int waited_rounds = 0;
    std::map<int, int> loop_statuses, command_statuses;
    for (int round = 0; round < kRounds; ++round) {
        int command[2], event[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, command), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, event), 0);
        zvte_connection *connection = zvte_connection_new(zvte_socket_from_sockfd(command[1]),
                                                          zvte_socket_from_sockfd(event[1]));
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(zvt::publishConnection(connection));

        // Three rounds in four wait until the loop and the command sleep in poll; the fourth
        // releases at once, racing their start as well.
        const bool wait_first = round % 4 != 3;
        std::atomic<bool> release{false};
        jint loop_status = 1, command_status = 1, cancel_status = 1;
        std::atomic<pid_t> loop_tid{0}, caller_tid{0};
        {
            jni.start(zvt_test::Faults{}, nullptr);
            Joiner loop([&] {
                loop_tid = zvt_stress::current_tid();
                loop_status = zvt::callbackHandlerNative(jni.env(), jni.zvtd());
            });
            Joiner caller([&] {
                caller_tid = zvt_stress::current_tid();
                command_status = zvt::authenticatorCancelNative(nullptr, nullptr);
            });
            Joiner late_cancel([&] {
                while (!release.load()) std::this_thread::yield();
                cancel_status = zvt::callbackCancel(nullptr, nullptr);
            });
            if (wait_first) {
                while (loop_tid.load() == 0 || caller_tid.load() == 0) std::this_thread::yield();
                ASSERT_TRUE(zvt_stress::wait_until_polling(loop_tid.load())) << "round " << round;
                ASSERT_TRUE(zvt_stress::wait_until_polling(caller_tid.load())) << "round " << round;
                ++waited_rounds;
            }
            release = true;
            EXPECT_EQ(zvt::releaseNative(nullptr, nullptr), 0);
            EXPECT_FALSE(zvt::connectionPublished());
        }
        // Every wait ended: cancelled, or refused as disconnected when it began after the release.
        if (wait_first) {
            ASSERT_EQ(loop_status, -EINTR) << "round " << round;
            ASSERT_EQ(command_status, -EINTR) << "round " << round;
        } else {
            ASSERT_TRUE(loop_status == -EINTR || loop_status == -EIO) << loop_status;
            ASSERT_TRUE(command_status == -EINTR || command_status == -EIO) << command_status;
        }
        ++loop_statuses[loop_status];
        ++command_statuses[command_status];
        ASSERT_EQ(cancel_status, 0);
        // The last user closed both channels.
        ASSERT_TRUE(closed_by_library(command[0])) << "round " << round;
        ASSERT_TRUE(closed_by_library(event[0])) << "round " << round;
        close(command[0]);
        close(event[0]);
        zvt_test::watchdog_progress();
    }
    EXPECT_EQ(jni.live_local_refs(), 0u);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // One exit record per run of the loop; nothing but the records of these outcomes.
        EXPECT_EQ(g_errors["thread exiting with error -4\n"], loop_statuses[-EINTR]);
        EXPECT_EQ(g_errors["thread exiting with error -5\n"], loop_statuses[-EIO]);
        EXPECT_EQ(g_errors["zvte_wait_event, socket is disconnected"], loop_statuses[-EIO]);
        EXPECT_EQ(g_errors["zvte_send_authenticator_cancel, socket is disconnected"],
                  command_statuses[-EIO]);
        int other = 0;
        for (const auto &[message, count] : g_errors) {
            if (message != "thread exiting with error -4\n" &&
                message != "thread exiting with error -5\n" &&
                message != "zvte_wait_event, socket is disconnected" &&
                message != "zvte_send_authenticator_cancel, socket is disconnected" &&
                message != "zvte_cancel, socket is disconnected") {
                ADD_FAILURE() << "unexpected record: " << message;
            }
            if (message == "zvte_cancel, socket is disconnected") other = count;
        }
        EXPECT_LE(other, kRounds);
    }
    printf("%d releases (%d with the loop and a command asleep in poll): loop ended -4 %d times, "
           "-5 %d times; command ended -4 %d times, -5 %d times; every channel closed after its "
           "last user\n",
           kRounds, waited_rounds, loop_statuses[-EINTR], loop_statuses[-EIO],
           command_statuses[-EINTR], command_statuses[-EIO]);
    __android_log_set_logger(__android_log_stderr_logger);
}

}  // namespace
