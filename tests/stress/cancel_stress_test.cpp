// Cancellation under contention: zvte_cancel from another thread while a command waits for its
// response code and the event channel waits for an event word, round after round, and cancels that
// race with data arriving. Each cancel must end exactly one wait on each endpoint: never none (the
// waiter would hang), never two, and a cancel that found nobody waiting must stay pending until
// the next wait. Built with ThreadSanitizer by scripts/stages/20-tsan.sh.

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "watchdog.h"

namespace {

using zvt_test::Bytes;
using zvt_test::DaemonPeer;

constexpr int kRounds = 10000;
// A wait that a cancel should have ended but that is still going after this is a lost cancel.
constexpr auto kLostCancel = std::chrono::seconds(20);

// Cancel bytes written into an endpoint's pipe and not yet consumed by a wait.
int pending_cancels(const zvte_socket_t *endpoint) {
    int bytes = -1;
    EXPECT_EQ(ioctl(endpoint->cancel_read_fd, FIONREAD, &bytes), 0);
    return bytes;
}

// Runs fn on a thread of its own, noting its thread id first so that the caller can wait until
// it sleeps in its wait.
class Waiter {
public:
    explicit Waiter(std::function<int()> fn)
        : thread_([this, fn = std::move(fn)] {
              tid_.store(zvt_test::current_tid());
              result_.set_value(fn());
          }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    void wait_until_waiting() {
        while (tid_.load() == 0) std::this_thread::yield();
        zvt_test::wait_until_blocked(tid_.load());
    }
    // The wait's status; a wait that does not end in time fails the test.
    int result() {
        std::future<int> future = result_.get_future();
        if (future.wait_for(kLostCancel) != std::future_status::ready) {
            ADD_FAILURE() << "a wait did not end: a cancel was lost";
            std::abort();  // the thread would block forever; nothing sensible can follow
        }
        thread_.join();
        return future.get();
    }

private:
    std::atomic<pid_t> tid_{0};
    std::promise<int> result_;
    std::thread thread_;
};

class CancelStress : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = daemon_.connect();
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override { zvte_close(connection_); }

    // A normal exchange on each channel: what proves that no cancel is still pending.
    void expect_channels_work() {
        zvt_test::write_all(daemon_.command(), zvt_test::words({ZVTE_RESPONSE_OK}));
        EXPECT_EQ(zvte_send_selftest(connection_), 0);
        EXPECT_EQ(zvt_test::read_available(daemon_.command()), zvt_test::words({8}));
        zvt_test::write_all(daemon_.event(), zvt_test::words({6}));
        int32_t word = 0;
        EXPECT_EQ(zvte_wait_event(connection_, &word), 0);
        EXPECT_EQ(word, 6);
    }

    DaemonPeer daemon_;
    zvte_connection *connection_ = nullptr;
};

// One zvte_cancel while a command waits for its response code and the event loop's thread waits
// for an event word: both waits end with -EINTR, once each, and no cancel byte is left over. In a
// quarter of the rounds the cancel is made without waiting for the waits to begin, so it may land
// before either has started; it must then end that wait at once (a command then fails before it
// writes its command word).
TEST_F(CancelStress, OneCancelEndsTheWaitOnEachChannel) {
    std::mt19937 random(20240601);
    int cancelled_before_writing = 0;
    for (int round = 0; round < kRounds; ++round) {
        Waiter command([&] { return zvte_send_selftest(connection_); });
        Waiter event([&] {
            int32_t word = 0;
            return zvte_wait_event(connection_, &word);
        });
        const bool early = random() % 4 == 0;
        Bytes written;
        if (!early) {
            // The command word on the wire: the command is past its write and about to wait,
            // or waiting, for the response code.
            written = zvt_test::read_exact(daemon_.command(), 4);
            command.wait_until_waiting();
            event.wait_until_waiting();
        }
        ASSERT_EQ(zvte_cancel(connection_), 0);
        ASSERT_EQ(command.result(), -EINTR) << "round " << round;
        ASSERT_EQ(event.result(), -EINTR) << "round " << round;
        ASSERT_EQ(pending_cancels(connection_->command_endpoint), 0) << "round " << round;
        ASSERT_EQ(pending_cancels(connection_->event_endpoint), 0) << "round " << round;

        // An early cancel may have come before the command's first wait: then it wrote nothing.
        if (early) written = zvt_test::read_available(daemon_.command());
        if (written.empty()) {
            ++cancelled_before_writing;
        } else {
            ASSERT_EQ(written, zvt_test::words({8})) << "round " << round;
            // The cancelled command's reply comes late; the next command drops it first.
            zvt_test::write_all(daemon_.command(), zvt_test::words({ZVTE_RESPONSE_FAILURE}));
        }
        ASSERT_TRUE(zvt_test::read_available(daemon_.command()).empty());
        ASSERT_TRUE(zvt_test::read_available(daemon_.event()).empty());
        if (round % 1000 == 999) expect_channels_work();
        zvt_test::watchdog_progress();
    }
    expect_channels_work();
    printf("%d rounds, %d cancels, %d waits ended (%d commands cancelled before writing)\n",
           kRounds, kRounds, 2 * kRounds, cancelled_before_writing);
}

// Cancels racing event words: each round the daemon sends one event word while another thread
// cancels, and the reader waits twice. Whichever comes first ends the first wait and the other
// the second: exactly one wait per round is cancelled and the word is read once, in order, never
// lost behind a cancel nor taken twice. A cancel that lands before the first wait has begun stays
// pending and still ends exactly one wait.
TEST_F(CancelStress, CancelsRacingEventsAreNeitherLostNorDoubled) {
    std::atomic<int> go{-1};
    // Daemon and canceller spin on the round number so that both act at the same moment.
    std::thread daemon([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (go.load() < round) std::this_thread::yield();
            zvt_test::write_all(daemon_.event(), zvt_test::words({static_cast<uint32_t>(round)}));
        }
    });
    std::thread canceller([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (go.load() < round) std::this_thread::yield();
            EXPECT_EQ(zvte_socket_cancel(connection_->event_endpoint), 0);
        }
    });

    int cancel_first = 0;
    for (int round = 0; round < kRounds; ++round) {
        go.store(round);
        int statuses[2];
        int32_t words[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) statuses[i] = zvte_wait_event(connection_, &words[i]);
        const int cancelled = (statuses[0] == -EINTR) + (statuses[1] == -EINTR);
        ASSERT_EQ(cancelled, 1) << "round " << round << ": statuses " << statuses[0] << ", "
                                << statuses[1];
        const int read = statuses[0] == 0 ? 0 : 1;
        ASSERT_EQ(statuses[read], 0) << "round " << round;
        ASSERT_EQ(words[read], round) << "an event word was lost or repeated";
        if (read == 1) ++cancel_first;
        zvt_test::watchdog_progress();
    }
    daemon.join();
    canceller.join();
    EXPECT_EQ(pending_cancels(connection_->event_endpoint), 0);
    EXPECT_TRUE(zvt_test::read_available(daemon_.event()).empty());
    expect_channels_work();
    printf("%d cancels racing %d event words: each ended exactly one wait (the cancel came first "
           "in %d rounds, the word in %d)\n",
           kRounds, kRounds, cancel_first, kRounds - cancel_first);
}

}  // namespace
