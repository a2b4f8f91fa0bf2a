// The HAL client's command channel against a POSIX daemon peer: frames byte for byte, reply items,
// response codes and their messages, the connection guard, connecting and cancelling.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test_support.h"
#include "zvte.h"

using namespace zvt_test;

namespace {

// Drives client calls against a peer that the test controls, mostly on a single thread: the
// daemon's reply is queued before the call, so the call finds it waiting, and afterwards the frame
// it wrote and the log records are compared exactly. Table tests in which some cases end the
// channel build a new peer for each case. The connection tests use a listening socket at a
// temporary path, with a thread that plays the daemon. Threads also appear where a cancel has to
// hit a call that is already blocked.
constexpr uint32_t kOk = 0x00C03D06;
constexpr uint32_t kFailure = 0x00C03D07;
constexpr uint32_t kNotSupported = 0x00C03D08;

using Client = ConnectedClient;

}  // namespace

TEST_F(Client, CommandsWithoutArgumentsSendTheirWordAndMapEveryResponse) {
    // An unknown code gives the same -EIO as a failure; only the logged text tells them apart.
    struct Response {
        uint32_t code;
        int status;
        const char *message;  // %u: the command number; %c: the code as a signed decimal
    } responses[] = {
        {kOk, 0, nullptr},
        {kFailure, -EIO, "zvt_handle_msg_response, Got failure response on HAL command: %u."},
        {kNotSupported, -EOPNOTSUPP, "zvt_handle_msg_response, Command: %u not supported by HAL."},
        {7, -EIO, "zvt_handle_msg_response, Unknown reponse code: 7 received from HAL."},
        {0xFFFFFFFF, -EIO, "zvt_handle_msg_response, Unknown reponse code: -1 received from HAL."},
    };
    for (const PlainCommand &command : kPlainCommands) {
        // Every pairing runs on the same connection, so a reply word left unread by one call would
        // be taken as the answer of the next.
        for (const Response &response : responses) {
            SCOPED_TRACE(std::string(command.name) + " answered " + std::to_string(response.code));
            log.clear();
            answer(words({response.code}));
            EXPECT_EQ(command.send(connection), response.status);
            EXPECT_EQ(sent(), words({command.number}));
            std::vector<LogRecord> expected;
            if (response.message) {
                char text[128];
                snprintf(text, sizeof(text), response.message, command.number);
                expected.push_back(socket_error(text));
            }
            EXPECT_EQ(log.records(), expected);
        }
    }
}

TEST_F(Client, DaemonClosingInsteadOfAnsweringGivesOne) {
    // Ending only the sending direction lets the client still write its command; the read of the
    // response code then meets end of stream, which is reported as 1 and not logged. The next test
    // closes the socket fully, so there the write already fails.
    shutdown(daemon.command(), SHUT_WR);
    EXPECT_EQ(zvte_send_selftest(connection), 1);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
}

TEST_F(Client, WritingToAGoneDaemonGivesEpipe) {
    daemon.close_command();
    EXPECT_EQ(zvte_send_selftest(connection), -EPIPE);
}

TEST_F(Client, CaptureFlagsFoldIntoOneWord) {
    // Only the lowest bit of each flag counts, the first as bit 0 and the second as bit 1: (2, 3)
    // gives 0 + 2 = 2, and (3, 2) gives 1 + 0 = 1.
    struct Case {
        int first, second;
        uint32_t word;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}, {2, 3, 2}, {3, 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
        answer(words({kOk}));
        EXPECT_EQ(zvte_send_capture(connection, c.first, c.second), 0);
        EXPECT_EQ(sent(), words({6, c.word}));
    }
}

TEST_F(Client, NavigationSwitchSendsOneOrZero) {
    // The lowest bit decides, not whether the value is nonzero: 3 sends 1, but 2 sends 0.
    struct Case {
        int enabled;
        uint32_t word;
    } cases[] = {{1, 1}, {0, 0}, {3, 1}, {2, 0}};
    for (const Case &c : cases) {
        answer(words({kOk}));
        EXPECT_EQ(zvte_send_set_navigation_enabled(connection, c.enabled), 0);
        EXPECT_EQ(sent(), words({17, c.word}));
    }
}

TEST_F(Client, VerifyUserSendsBothBlocksWithoutTerminator) {
    answer(words({kOk}));
    EXPECT_EQ(zvte_send_verify_user(connection, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(sent(), words({2, 0, 0}));

    const uint8_t token[2] = {0xF0, 0x0D};
    answer(words({kOk}));
    // The length argument sets how much of the text goes out, not its NUL: with 3, only the first
    // three of the six characters are sent.
    EXPECT_EQ(zvte_send_verify_user(connection, token, 2, "abcdef", 3), 0);
    EXPECT_EQ(sent(), concat({words({2, 2}), Bytes{0xF0, 0x0D}, words({3}), Bytes{0x61, 0x62, 0x63}}));
}

TEST_F(Client, IsUserIdValidSendsTheIdentifierBlock) {
    const uint8_t id[5] = {1, 2, 3, 4, 5};
    answer(words({kNotSupported}));
    EXPECT_EQ(zvte_send_is_user_id_valid(connection, id, 5), -EOPNOTSUPP);
    EXPECT_EQ(sent(), concat({words({4, 5}), Bytes{1, 2, 3, 4, 5}}));
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(
                                 "zvt_handle_msg_response, Command: 4 not supported by HAL.")});

    answer(words({kOk}));
    EXPECT_EQ(zvte_send_is_user_id_valid(connection, nullptr, 0), 0);
    EXPECT_EQ(sent(), words({4, 0}));
}

TEST_F(Client, NavigationRecordTravelsByteForByte) {
    zvte_navigation_config config;
    uint8_t *raw = reinterpret_cast<uint8_t *>(&config);
    // Each byte gets a different value, 0x80 up to 0xC7 for the 72 bytes, so a shifted or
    // reordered record would show.
    for (size_t i = 0; i < sizeof(config); ++i) raw[i] = static_cast<uint8_t>(0x80 + i);
    answer(words({kOk}));
    EXPECT_EQ(zvte_send_config_navigation(connection, &config), 0);
    EXPECT_EQ(sent(), concat({words({18}), Bytes(raw, raw + 72)}));

    Bytes record(72);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
    answer(concat({record, words({kOk})}));
    zvte_navigation_config got;
    // The filler 0xEE lies outside the record's values 0 to 71, so a byte that was not written
    // would show.
    memset(&got, 0xEE, sizeof(got));
    EXPECT_EQ(zvte_get_navigation_config(connection, &got), 0);
    EXPECT_EQ(sent(), words({19}));
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&got), reinterpret_cast<uint8_t *>(&got) + 72),
              record);
    // The record is copied raw, in the machine's byte order: bytes 12 to 15 hold 0x0C, 0x0D, 0x0E
    // and 0x0F, which a little-endian machine reads as 0x0F0E0D0C.
    EXPECT_EQ(got.direction_threshold_x, 0x0F0E0D0C);
}

TEST_F(Client, SensorRecordIsKeptWhenTheDaemonFails) {
    Bytes record(56);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0xC0 ^ i);
    // The record comes before the response code, so it has already been stored when the failure is
    // read; the caller gets -EIO together with a filled record.
    answer(concat({record, words({kFailure})}));
    zvte_sensor_info info;
    EXPECT_EQ(zvte_get_sensor_info(connection, &info), -EIO);
    EXPECT_EQ(sent(), words({26}));
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + 56),
              record);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(
                                 "zvt_handle_msg_response, Got failure response on HAL command: 26.")});
}

TEST_F(Client, ReplyCutShortEndsTheCommandWithoutReadingTheCode) {
    // 30 bytes are fewer than the 56 of the record, so the stream ends inside it. With no response
    // code read, there is nothing to log.
    answer(Bytes(30, 0x11));
    shutdown(daemon.command(), SHUT_WR);
    zvte_sensor_info info;
    EXPECT_EQ(zvte_get_sensor_info(connection, &info), 1);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
}

TEST_F(Client, PreUpgradeFoldsEveryOutcomeIntoItsValue) {
    // Two little-endian halves, 2 and then 1, which make 1 * 2^32 + 2 = 4294967298.
    const Bytes value = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // One return value carries both the number and the outcome: a code other than OK gives 0, as
    // does a value cut short, while a stream that ends just before the code gives 1. A value of -1
    // with OK comes back as -1, so a negative result is not an error by itself.
    struct Case {
        const char *what;
        Bytes answer;
        bool close_after;
        int64_t result;
    } cases[] = {
        {"ok", concat({value, words({kOk})}), false, (int64_t{1} << 32) | 2},
        {"failure", concat({value, words({kFailure})}), false, 0},
        {"not supported", concat({value, words({kNotSupported})}), false, 0},
        {"unknown code", concat({value, words({7})}), false, 0},
        {"negative value", concat({Bytes(8, 0xFF), words({kOk})}), false, -1},
        {"closed after the value", value, true, 1},
        {"closed inside the value", Bytes(value.begin(), value.begin() + 3), true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonPeer peer;
        zvte_connection *conn = peer.connect();
        ASSERT_NE(conn, nullptr);
        log.clear();
        write_all(peer.command(), c.answer);
        if (c.close_after) shutdown(peer.command(), SHUT_WR);
        EXPECT_EQ(zvte_legacy_db_pre_upgrade(conn), c.result);
        EXPECT_EQ(read_available(peer.command()), words({15}));
        EXPECT_EQ(log.records(), std::vector<LogRecord>{}) << "nothing is logged";
        zvte_close(conn);
    }
}

TEST_F(Client, PreUpgradeCancelledAtTheResponseCodeGivesMinusFour) {
    // Only the value is queued, so the call reads it and blocks on the response code; the cancel
    // sent from the other thread lands exactly there.
    answer(Bytes(8, 0x01));
    const pid_t tid = current_tid();
    std::thread canceller([&] {
        wait_until_blocked(tid);
        zvte_cancel(connection);
    });
    EXPECT_EQ(zvte_legacy_db_pre_upgrade(connection), -4);
    canceller.join();
}

TEST_F(Client, UpgradeSendsTheStringWithItsNul) {
    const uint8_t block[2] = {0xAB, 0xCD};
    uint32_t ids[5] = {0, 0, 0, 0, 0};
    uint32_t size = 5;
    answer(concat({words({0}), words({kOk})}));
    // The number -2 travels as its 32-bit pattern 0xFFFFFFFE, and the string's length word is 4
    // because it counts the NUL. The size argument goes in as the capacity, 5, and comes out as
    // the number of identifiers received, 0.
    EXPECT_EQ(zvte_legacy_db_upgrade(connection, block, 2, -2, "abc", ids, &size), 0);
    EXPECT_EQ(sent(), concat({words({16, 2}), Bytes{0xAB, 0xCD}, words({0xFFFFFFFE, 4}),
                              Bytes{0x61, 0x62, 0x63, 0x00}}));
    EXPECT_EQ(size, 0u);
}

TEST_F(Client, UpgradeChecksTheCountAgainstTheCapacity) {
    // What the caller sees depends on how far the reply got: with a count over the capacity
    // neither size nor array is changed, a failure code after two identifiers leaves both stored
    // with size 2, and a reply cut after one of three keeps that identifier but leaves size at 5.
    struct Case {
        const char *what;
        Bytes answer;
        int status;
        uint32_t size_after;
        std::vector<uint32_t> ids_after;
    } cases[] = {
        {"count equal to the capacity", words({5, 10, 11, 12, 13, 14, kOk}), 0, 5,
         {10, 11, 12, 13, 14}},
        {"count of zero", words({0, kOk}), 0, 0, {99, 99, 99, 99, 99}},
        // The identifiers and the response code are read and dropped all the same.
        {"count above the capacity", words({6, 1, 2, 3, 4, 5, 6, kOk}), -EOVERFLOW, 5,
         {99, 99, 99, 99, 99}},
        {"failure after the identifiers", words({2, 7, 8, kFailure}), -EIO, 2, {7, 8, 99, 99, 99}},
        {"identifiers cut short", words({3, 7}), 1, 5, {7, 99, 99, 99, 99}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonPeer peer;
        zvte_connection *conn = peer.connect();
        ASSERT_NE(conn, nullptr);
        write_all(peer.command(), c.answer);
        // Status 1 marks the one case whose reply is cut short; without the end of stream the call
        // would wait for the missing identifiers.
        if (c.status == 1) shutdown(peer.command(), SHUT_WR);
        uint32_t ids[5] = {99, 99, 99, 99, 99};
        uint32_t size = 5;
        EXPECT_EQ(zvte_legacy_db_upgrade(conn, nullptr, 0, 0, "", ids, &size), c.status);
        EXPECT_EQ(size, c.size_after);
        EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5), c.ids_after);
        EXPECT_EQ(read_available(peer.command()), concat({words({16, 0, 0, 1}), Bytes{0}}));
        // Nothing of the reply is left on the channel for the next command.
        EXPECT_EQ(read_available(conn->command_endpoint->socket_fd), Bytes{});
        zvte_close(conn);
    }
}

// A daemon that declares more identifiers than fit and then sends them without end: the drop
// goes on until a cancel ends it, and the cancel is what the caller sees.
TEST_F(Client, CancelDuringTheDropOfIdentifiersOverTheCapacityGivesMinusFour) {
    std::atomic<size_t> streamed{0};
    std::thread stream([&] {
        write_all(daemon.command(), words({0xFFFFFFFFu}));
        const Bytes chunk(64 * 1024, 0);
        for (;;) {
            const ssize_t sent = send(daemon.command(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            streamed += static_cast<size_t>(sent);
        }
    });
    int status = 0;
    std::thread caller([&] {
        uint32_t ids[4];
        uint32_t size = 4;
        status = zvte_legacy_db_upgrade(connection, nullptr, 0, 0, "", ids, &size);
    });
    // More than the socket buffers hold has gone out: the library is dropping.
    while (streamed < (8u << 20)) std::this_thread::yield();
    EXPECT_EQ(zvte_cancel(connection), 0);
    caller.join();
    EXPECT_EQ(status, -EINTR);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
    zvte_close(connection);
    connection = nullptr;
    stream.join();
}

TEST(ClientGuard, EveryOperationOnANullHandleNamesItselfAndFails) {
    uint8_t byte = 0;
    uint32_t word = 0;
    int32_t event = 0;
    uint8_t *buffer = nullptr;
    zvte_navigation_config config;
    zvte_sensor_info info;
    struct Case {
        const char *name;
        std::function<int64_t()> call;
    } cases[] = {
        {"zvte_cancel", [] { return zvte_cancel(nullptr); }},
        {"zvte_send_verify_user", [&] { return zvte_send_verify_user(nullptr, &byte, 1, "a", 1); }},
        {"zvte_send_is_user_id_valid", [&] { return zvte_send_is_user_id_valid(nullptr, &byte, 1); }},
        {"zvte_send_capture", [] { return zvte_send_capture(nullptr, 1, 1); }},
        {"zvte_send_set_navigation_enabled", [] { return zvte_send_set_navigation_enabled(nullptr, 1); }},
        {"zvte_send_config_navigation", [&] { return zvte_send_config_navigation(nullptr, &config); }},
        {"zvte_get_navigation_config", [&] { return zvte_get_navigation_config(nullptr, &config); }},
        {"zvte_get_sensor_info", [&] { return zvte_get_sensor_info(nullptr, &info); }},
        {"zvte_legacy_db_pre_upgrade", [] { return zvte_legacy_db_pre_upgrade(nullptr); }},
        {"zvte_legacy_db_upgrade",
         [&] { return zvte_legacy_db_upgrade(nullptr, &byte, 1, 0, "", &word, &word); }},
        {"zvte_wait_event", [&] { return zvte_wait_event(nullptr, &event); }},
        {"zvte_get_msg", [&] { return zvte_get_msg(nullptr, &byte, 1); }},
        {"zvte_get_byte_buffer_msg", [&] { return zvte_get_byte_buffer_msg(nullptr, &buffer, &word); }},
        {"zvte_send_inject_image", [&] { return zvte_send_inject_image(nullptr, &byte, 1); }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const PlainCommand &command : kPlainCommands) {
        all.push_back({command.name, [&command] { return command.send(nullptr); }});
    }
    for (const Case &c : all) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.call(), -EIO);
        EXPECT_EQ(log.records(),
                  std::vector<LogRecord>{socket_error(std::string(c.name) + ", socket is disconnected")});
    }
    LogCapture log;
    // Closing a null handle is the exception: it is accepted without a log record.
    zvte_close(nullptr);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
}

TEST(ClientConnect, ReceivesTheEventChannelFirst) {
    DaemonPeer daemon;
    zvte_connection *connection = daemon.connect();
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(connection->command_endpoint, nullptr);
    ASSERT_NE(connection->event_endpoint, nullptr);
    // Writing on the daemon's event side and reading it through zvte_wait_event shows that the
    // descriptor passed while connecting became the event endpoint.
    write_all(daemon.event(), words({6}));
    int32_t event = 0;
    EXPECT_EQ(zvte_wait_event(connection, &event), 0);
    EXPECT_EQ(event, 6);
    zvte_close(connection);
    // Both channels see end of stream, and nothing was sent on them.
    EXPECT_EQ(recv(daemon.command(), &event, 4, 0), 0);
    EXPECT_EQ(recv(daemon.event(), &event, 4, 0), 0);
}

// A service whose standard input is closed may receive the event channel as descriptor 0: it is
// a descriptor like any other.
TEST(ClientConnect, TakesTheEventChannelAsDescriptorZero) {
    // Standard input comes back however the test ends.
    struct RestoreStdin {
        // The duplicate is taken before the daemon thread closes 0; the destructor also runs when
        // an ASSERT leaves the test early.
        const int saved = dup(0);
        ~RestoreStdin() {
            dup2(saved, 0);
            close(saved);
        }
    } restore;
    ASSERT_GE(restore.saved, 0);
    TempDir dir;
    const std::string path = dir.path("d.sock");
    const int listener = listen_at(path);
    ASSERT_NE(listener, -1);
    SocketPair channel;
    int command = -1;
    const pid_t client = current_tid();
    std::thread daemon([&] {
        command = accept(listener, nullptr, nullptr);
        // Once the client waits for the descriptor, 0 is the lowest free one: the kernel
        // installs the passed descriptor there.
        wait_until_blocked(client);
        close(0);
        send_fds(command, {channel.b});
    });
    zvte_connection *connection = zvte_connect(path.c_str());
    // Joining before the assertion matters: an ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    daemon.join();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->event_endpoint->socket_fd, 0);
    write_all(channel.a, words({6}));
    int32_t event = 0;
    EXPECT_EQ(zvte_wait_event(connection, &event), 0);
    EXPECT_EQ(event, 6);
    zvte_close(connection);
    // Checked before restore puts standard input back, while a closed descriptor 0 still makes
    // fcntl fail.
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "zvte_close left descriptor 0 open";
    close(command);
    close(listener);
}

TEST(ClientConnect, FailuresReturnNullAndLeaveNothingOpen) {
    // The daemon passes no descriptor and closes the connection.
    const struct {
        const char *what;
        Greeting greeting;
    } cases[] = {
        {"daemon closes without passing a descriptor", {false, {}, false}},
        {"daemon sends ordinary bytes first", {false, words({kOk}), false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonPeer daemon;
        const int before = open_fd_count();
        std::thread accepting([&] { EXPECT_TRUE(daemon.accept_client(-1, c.greeting)); });
        EXPECT_EQ(zvte_connect(daemon.path().c_str()), nullptr);
        accepting.join();
        EXPECT_EQ(open_fd_count(), before);
    }

    TempDir dir;
    LogCapture log;
    const int before = open_fd_count();
    EXPECT_EQ(zvte_connect(dir.path("nobody.sock").c_str()), nullptr);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error("failed to connect socket -2\n")});
}

TEST_F(Client, CancelWithNoCommandInFlightFailsTheNextBeforeItWrites) {
    EXPECT_EQ(zvte_cancel(connection), 0);
    answer(words({kOk}));
    // The pending cancel wins over the reply already queued and is noticed before the frame goes
    // out. As nothing was written, no reply is owed, and the OK stays for the next command.
    EXPECT_EQ(zvte_send_selftest(connection), -EINTR);
    EXPECT_EQ(sent(), Bytes{}) << "nothing was written";
    EXPECT_EQ(zvte_send_checkerboardtest(connection), 0) << "the next command reads the queued OK";
    EXPECT_EQ(sent(), words({9}));
    // The same cancel is pending on the event channel.
    int32_t event;
    EXPECT_EQ(zvte_wait_event(connection, &event), -EINTR);
}

TEST_F(Client, CancelEndsWaitsInProgressOnBothChannels) {
    int command_status = 0, event_status = 0;
    pid_t command_tid = 0, event_tid = 0;
    std::atomic<int> started{0};
    std::thread command([&] {
        command_tid = current_tid();
        // Raised only after the thread id is stored, so once the count reaches 2 both ids can be
        // read.
        started++;
        command_status = zvte_send_selftest(connection);
    });
    std::thread events([&] {
        event_tid = current_tid();
        started++;
        int32_t event;
        event_status = zvte_wait_event(connection, &event);
    });
    while (started < 2) std::this_thread::yield();
    wait_until_blocked(command_tid);
    wait_until_blocked(event_tid);
    EXPECT_EQ(zvte_cancel(connection), 0);
    command.join();
    events.join();
    EXPECT_EQ(command_status, -EINTR);
    EXPECT_EQ(event_status, -EINTR);
    // The cancelled command had sent its frame before it blocked, so the daemon still owes it a
    // reply, unlike a command stopped before writing.
    EXPECT_EQ(sent(), words({8}));

    // The command after the cancelled one first drops the late reply of the cancelled one, then
    // goes through with its own.
    answer(words({kFailure, kOk}));
    // Taken as this command's own, the first word would give -EIO and a log record; 0 shows that
    // the second was used.
    EXPECT_EQ(zvte_send_selftest(connection), 0);
    EXPECT_EQ(sent(), words({8}));
}
