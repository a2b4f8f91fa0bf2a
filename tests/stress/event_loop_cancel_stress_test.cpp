// The event loop cancelled from another thread, round after round: callbackCancel while
// callbackHandlerNative waits (or is about to wait) for the next event word. Each cancel must end
// exactly one run of the loop with -4, no event may be lost or delivered twice, and each cancel
// leaves exactly one byte on the command channel's cancel pipe. Built with ThreadSanitizer by
// scripts/stages/20-tsan.sh, in the JNI environment of the event loop's fuzz target.

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection_slot.h"
#include "natives.h"
#include "stress_support.h"
#include "watchdog.h"
#include "zvte_handle.h"
#include "test_jni.h"

namespace {

constexpr int kRounds = 10000;

std::mutex g_log_mutex;
std::vector<std::string> g_errors;  // the loop's error records, in order
long g_debug_records = 0;

void capture(const struct __android_logger_data *data, const char *message) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (data->priority == ANDROID_LOG_ERROR) {
        g_errors.push_back(message);
    } else {
        ++g_debug_records;
    }
}

int pending_cancels(const zvte_socket_t *endpoint) {
    int bytes = -1;
    EXPECT_EQ(ioctl(endpoint->cancel_read_fd, FIONREAD, &bytes), 0);
    return bytes;
}

// Sends the words with one send, so that the loop never has to wait inside them.
void put_words(int fd, std::vector<uint32_t> words) {
    const ssize_t size = static_cast<ssize_t>(words.size() * sizeof(uint32_t));
    ASSERT_EQ(send(fd, words.data(), static_cast<size_t>(size), MSG_NOSIGNAL), size);
}

TEST(EventLoopCancelStress, EachCallbackCancelEndsExactlyOneRunOfTheLoop) {
    zvt_test::TestJni jni;
    ASSERT_TRUE(zvt_stress::bind_bridge(jni, capture));

    int command[2], event[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, command), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, event), 0);
    zvte_connection *connection = zvte_connection_new(zvte_socket_from_sockfd(command[1]),
                                                      zvte_socket_from_sockfd(event[1]));
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(connection->command_endpoint, nullptr);
    ASSERT_NE(connection->event_endpoint, nullptr);
    ASSERT_TRUE(zvt::publishConnection(connection));

    // The Java thread that runs the loop: one call of callbackHandlerNative per round.
    std::atomic<int> go{-1}, done{-1};
    std::atomic<pid_t> tid{0};
    std::vector<int> statuses(kRounds + 1);
    std::vector<std::vector<zvt_test::CallbackCall>> delivered(kRounds + 1);
    std::thread loop([&] {
        tid = zvt_stress::current_tid();
        for (int round = 0; round <= kRounds; ++round) {
            while (go.load() < round) std::this_thread::yield();
            jni.start(zvt_test::Faults{}, nullptr);
            statuses[round] = zvt::callbackHandlerNative(jni.env(), jni.zvtd());
            delivered[round] = jni.calls();
            done.store(round);
        }
    });

    // Mostly the cancel comes once the loop has delivered a self-test result and waits for the
    // next event; every eighth round it comes at once, racing an event word without payload (an
    // unhandled word, 100000 + round), which the loop either has taken or leaves for its next run.
    // (A cancel may also land inside an event's payload, which then stays unread on the channel;
    // that case is not raced here.)
    std::mt19937 random(7);
    std::vector<int> raced_words;
    for (int round = 0; round <= kRounds; ++round) {
        const bool race = round < kRounds && random() % 8 == 0;
        // The last round sends nothing: it collects what an earlier cancel left unread.
        if (race) {
            raced_words.push_back(100000 + round);
            put_words(event[0], {static_cast<uint32_t>(raced_words.back())});
        } else if (round < kRounds) {
            put_words(event[0], {ZVTE_CB_SELFTESTRESULT, 0, static_cast<uint32_t>(round)});
        }
        go.store(round);
        if (!race) {
            while (tid.load() == 0) std::this_thread::yield();
            ASSERT_TRUE(zvt_stress::wait_until_polling(tid.load())) << "round " << round;
        }
        ASSERT_EQ(zvt::callbackCancel(jni.env(), jni.zvtd()), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (done.load() < round) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a cancel was lost, round " << round;
            std::this_thread::yield();
        }
        ASSERT_EQ(statuses[round], -EINTR) << "round " << round;
        if (round == kRounds) break;
        // Whatever the race, the cancel ended this run only.
        ASSERT_EQ(pending_cancels(connection->event_endpoint), 0) << "round " << round;
        zvt_test::watchdog_progress();
    }
    loop.join();

    // Every event arrived exactly once and in order.
    std::vector<int64_t> expected_results, results;
    for (int round = 0; round < kRounds; ++round) {
        if (std::find(raced_words.begin(), raced_words.end(), 100000 + round) == raced_words.end())
            expected_results.push_back(round);
    }
    for (const auto &calls : delivered) {
        for (const zvt_test::CallbackCall &call : calls) {
            ASSERT_EQ(call.name, "nativeSelftestCallback");
            ASSERT_EQ(call.values.size(), 1u);
            results.push_back(call.values[0]);
        }
    }
    EXPECT_EQ(results, expected_results) << "an event was lost or repeated";
    EXPECT_EQ(pending_cancels(connection->event_endpoint), 0);
    // zvte_cancel also cancels the command channel: one byte per cancel, none consumed since.
    EXPECT_EQ(pending_cancels(connection->command_endpoint), kRounds + 1);
    {
        // One exit per run, and every raced word taken once, in order.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        std::vector<std::string> unknown;
        size_t exits = 0;
        for (const std::string &record : g_errors) {
            if (record == "thread exiting with error -4\n") {
                ++exits;
            } else {
                unknown.push_back(record);
            }
        }
        EXPECT_EQ(exits, static_cast<size_t>(kRounds + 1));
        std::vector<std::string> expected_unknown;
        for (int word : raced_words)
            expected_unknown.push_back("callbackHandlerNative unknown message: " +
                                       std::to_string(word) + "\n");
        EXPECT_EQ(unknown, expected_unknown);
    }
    EXPECT_EQ(jni.live_local_refs(), 0u);
    printf("%d cancels of the event loop (%zu racing an event word): each ended exactly one run "
           "with -4; %zu events delivered and %zu raced words taken, each once and in order\n",
           kRounds + 1, raced_words.size(), results.size(), raced_words.size());

    zvt::withdrawConnection();
    close(command[0]);
    close(event[0]);
    __android_log_set_logger(__android_log_stderr_logger);
}

}  // namespace
