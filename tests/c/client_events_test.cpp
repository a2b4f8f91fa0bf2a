// The event channel primitives against a POSIX daemon peer.

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "zvte.h"

using namespace zvt_test;

namespace {

// Plays the daemon's side of the event channel by hand: a test writes words and payload bytes,
// then takes them off in the same order with zvte_wait_event, zvte_get_msg and
// zvte_get_byte_buffer_msg. The reads after an event word are chosen by the caller, which must
// know the payload's layout. A cancel reaches both channels, and some tests also look at the
// command side.
class Events : public ::testing::Test {
protected:
    DaemonPeer daemon;
    zvte_connection *connection = nullptr;

    void SetUp() override {
        connection = daemon.connect();
        ASSERT_NE(connection, nullptr);
    }
    void TearDown() override { zvte_close(connection); }
};

}  // namespace

TEST_F(Events, ReadsAnEventWordAndItsPayloadItems) {
    write_all(daemon.event(), concat({words({0xFFFFFFFF, 3, 0x11223344}), Bytes{0xC0},
                                      words({2}), Bytes{0xAA, 0xBB}}));
    int32_t event = 0;
    EXPECT_EQ(zvte_wait_event(connection, &event), 0);
    EXPECT_EQ(event, -1) << "any word is returned unexamined";
    EXPECT_EQ(zvte_wait_event(connection, &event), 0);
    EXPECT_EQ(event, 3);

    uint32_t word = 0;
    uint8_t byte = 0;
    EXPECT_EQ(zvte_get_msg(connection, &word, 4), 0);
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_EQ(zvte_get_msg(connection, &byte, 1), 0);
    EXPECT_EQ(byte, 0xC0);

    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(zvte_get_byte_buffer_msg(connection, &buffer, &length), 0);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xAA, 0xBB}));
    free(buffer);
    EXPECT_EQ(read_available(daemon.command()), Bytes{}) << "the command channel is untouched";
}

TEST_F(Events, ZeroLengthItemDoesNotWait) {
    ASSERT_EQ(zvte_cancel(connection), 0);
    // Asking for zero bytes returns before any wait, so it neither needs a destination nor uses up
    // the cancel.
    EXPECT_EQ(zvte_get_msg(connection, nullptr, 0), 0);
    int32_t event;
    EXPECT_EQ(zvte_wait_event(connection, &event), -EINTR) << "the cancel stayed pending";
}

TEST_F(Events, DaemonClosingTheChannelWhileWaitingGivesOne) {
    const pid_t tid = current_tid();
    std::thread closer([&] {
        wait_until_blocked(tid);
        // Closing once the reader is blocked ends a wait in progress, rather than one that starts
        // on a closed channel.
        daemon.close_event();
    });
    int32_t event;
    EXPECT_EQ(zvte_wait_event(connection, &event), 1);
    closer.join();
}

TEST_F(Events, CancelDuringAWaitConsumesNothing) {
    const pid_t tid = current_tid();
    std::thread canceller([&] {
        wait_until_blocked(tid);
        zvte_cancel(connection);
    });
    int32_t event = 0;
    EXPECT_EQ(zvte_wait_event(connection, &event), -EINTR);
    canceller.join();
    // The same cancel also went to the command channel.
    EXPECT_EQ(zvte_send_selftest(connection), -EINTR);

    // The cancel was used up by the one wait it ended; a word sent later arrives whole.
    write_all(daemon.event(), words({12}));
    EXPECT_EQ(zvte_wait_event(connection, &event), 0);
    EXPECT_EQ(event, 12);
}

TEST_F(Events, InjectionAnswerGoesOnTheEventChannelOnly) {
    EXPECT_EQ(zvte_send_inject_image(connection, nullptr, 0), 0);
    EXPECT_EQ(read_available(daemon.event()), words({0}));

    const uint8_t image[3] = {9, 8, 7};
    EXPECT_EQ(zvte_send_inject_image(connection, image, 3), 0);
    // The answer is a length word and the bytes, with no command number before them.
    EXPECT_EQ(read_available(daemon.event()), concat({words({3}), Bytes{9, 8, 7}}));
    EXPECT_EQ(read_available(daemon.command()), Bytes{});
}

TEST_F(Events, BufferCutShortIsReleasedAndReported) {
    // The length word announces 100 bytes but only 10 follow before the stream ends, so the call
    // has to give up a partly filled block.
    write_all(daemon.event(), concat({words({100}), Bytes(10, 1)}));
    daemon.close_event();
    uint8_t *buffer = reinterpret_cast<uint8_t *>(&buffer);
    uint32_t length = 0;
    EXPECT_EQ(zvte_get_byte_buffer_msg(connection, &buffer, &length), 1);
    EXPECT_EQ(buffer, nullptr);
}
