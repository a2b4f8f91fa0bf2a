// One connection shared by several threads, and a command channel that stays in step: exchanges
// never mix, a cancel ends exactly one wait, replies left owed are dropped before the next frame,
// a cut frame fails every later command, and no descriptor outlives an exec.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "zvte.h"

using namespace zvt_test;

namespace {

constexpr uint32_t kOk = 0x00C03D06;
constexpr uint32_t kFailure = 0x00C03D07;
constexpr uint32_t kNotSupported = 0x00C03D08;

// ---- A daemon that parses whole frames and answers each from what the frame carried. ----

// The bytes of a block whose first byte seeds the rest: a frame cut into or mixed with another
// breaks the pattern.
Bytes patterned(uint32_t length, uint8_t seed) {
    Bytes bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

bool is_patterned(const Bytes &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<uint8_t>(bytes[0] + i * 7)) return false;
    }
    return true;
}

// Answers frames until end of stream. Every reply names the frame it answers: a block with the
// pattern intact gets OK, a broken one FAILURE; records and values carry the number of frames of
// that command seen so far. Any frame it cannot parse ends it with an error.
class FrameDaemon {
public:
    explicit FrameDaemon(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~FrameDaemon() { join(); }
    // Waits until the daemon has answered and counted its last frame (its loop ends at end of
    // stream): a client that read the last reply may be ahead of the count.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string &error() const { return error_; }
    int frames() const { return frames_; }

private:
    bool block(Bytes *bytes) {
        uint32_t length;
        if (!read_full(fd_, &length, sizeof(length))) return false;
        if (length > (16u << 20)) return fail("block length " + std::to_string(length));
        bytes->resize(length);
        return read_full(fd_, bytes->data(), length);
    }
    bool fail(const std::string &what) {
        error_ = what;
        shutdown(fd_, SHUT_RDWR);
        return false;
    }
    void reply(const Bytes &bytes) { write_all(fd_, bytes); }
    uint32_t code_for(const Bytes &block) { return is_patterned(block) ? kOk : kFailure; }

    bool frame() {
        uint32_t command;
        if (!read_full(fd_, &command, sizeof(command))) return false;
        const uint32_t seen = counts_[command]++;
        Bytes first, second;
        uint32_t word;
        switch (command) {
            case ZVTE_CMD_VERIFY_USER:
                if (!block(&first) || !block(&second)) return fail("verify frame cut");
                reply(words({is_patterned(first) && is_patterned(second) ? kOk : kFailure}));
                break;
            case ZVTE_CMD_IS_USER_ID_VALID:
                if (!block(&first)) return fail("user id frame cut");
                reply(words({code_for(first)}));
                break;
            case ZVTE_CMD_CAPTURE:
            case ZVTE_CMD_SET_NAVIGATION_ENABLED:
                if (!read_full(fd_, &word, sizeof(word))) return fail("flag frame cut");
                reply(words({word <= 3 ? kOk : kFailure}));
                break;
            case ZVTE_CMD_CONFIG_NAVIGATION:
                first.resize(sizeof(zvte_navigation_config));
                if (!read_full(fd_, first.data(), first.size())) return fail("record cut");
                reply(words({code_for(first)}));
                break;
            case ZVTE_CMD_GET_NAVIGATION_CONFIG: {
                zvte_navigation_config config;
                memset(&config, 0, sizeof(config));
                config.switch_xy = seen;
                config.disable_y = ~seen;
                reply(concat({Bytes(reinterpret_cast<uint8_t *>(&config),
                                    reinterpret_cast<uint8_t *>(&config) + sizeof(config)),
                              words({kOk})}));
                break;
            }
            case ZVTE_CMD_GET_SENSOR_INFO: {
                zvte_sensor_info info;
                memset(&info, 0, sizeof(info));
                info.hardware_id = static_cast<uint16_t>(seen);
                info.vendor_data_size = 20;
                reply(concat({Bytes(reinterpret_cast<uint8_t *>(&info),
                                    reinterpret_cast<uint8_t *>(&info) + sizeof(info)),
                              words({kOk})}));
                break;
            }
            case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: {
                const int64_t value = 1000000 + seen;
                Bytes bytes(reinterpret_cast<const uint8_t *>(&value),
                            reinterpret_cast<const uint8_t *>(&value) + sizeof(value));
                reply(concat({bytes, words({kOk})}));
                break;
            }
            case ZVTE_CMD_LEGACY_DB_UPGRADE: {
                int32_t value;
                if (!block(&first) || !read_full(fd_, &value, sizeof(value)) || !block(&second))
                    return fail("upgrade frame cut");
                const uint32_t count = static_cast<uint32_t>(value) % 6;
                Bytes ids = words({count});
                for (uint32_t i = 0; i < count; ++i) ids = concat({ids, words({seen + i})});
                reply(concat({ids, words({code_for(first)})}));
                break;
            }
            case ZVTE_CMD_SELFTEST:
                reply(words({kNotSupported}));
                break;
            case ZVTE_CMD_CHECKERBOARDTEST:
                reply(words({kFailure}));
                break;
            default:
                if (command < ZVTE_CMD_AUTHENTICATOR_CANCEL || command > ZVTE_CMD_GET_SENSOR_INFO)
                    return fail("unknown command word " + std::to_string(command));
                reply(words({kOk}));
                break;
        }
        ++frames_;
        return true;
    }
    void run() {
        while (frame()) {
        }
    }

    int fd_;
    std::map<uint32_t, uint32_t> counts_;
    std::string error_;
    std::atomic<int> frames_{0};
    std::thread thread_;
};

using SharedConnection = ConnectedClient;

TEST_F(SharedConnection, TwoThreadsSendingEveryShapeAtOnceEachGetTheirOwnResponse) {
    constexpr int kRounds = 1000;
    std::atomic<int> mismatches{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto expect = [&](bool ok, const std::string &what) {
        if (ok) return;
        ++mismatches;
        std::lock_guard<std::mutex> lock(failures_lock);
        if (failures.size() < 10) failures.push_back(what);
    };
    {
        FrameDaemon peer(daemon.command());
        // Each command is sent by one thread only, so that the daemon's count of a command is
        // the caller's own sequence number.
        std::thread blocks([&] {
            uint32_t info_seen = 0;
            for (int round = 0; round < kRounds; ++round) {
                const std::string at = "thread 1 round " + std::to_string(round);
                switch (round % 4) {
                    case 0: {
                        // Large enough that the frame needs many writes.
                        const Bytes data = patterned(static_cast<uint32_t>(round) * 997 % 300000 + 1,
                                                     static_cast<uint8_t>(round));
                        const Bytes text = patterned(40, 3);
                        expect(zvte_send_verify_user(connection, data.data(),
                                                     static_cast<uint32_t>(data.size()),
                                                     reinterpret_cast<const char *>(text.data()),
                                                     static_cast<uint32_t>(text.size())) == 0,
                               at + ": verify");
                        break;
                    }
                    case 1: {
                        zvte_sensor_info info;
                        const int status = zvte_get_sensor_info(connection, &info);
                        expect(status == 0 && info.hardware_id == info_seen++ &&
                                   info.vendor_data_size == 20,
                               at + ": sensor info");
                        break;
                    }
                    case 2: {
                        const Bytes data = patterned(9, static_cast<uint8_t>(round));
                        uint32_t ids[5];
                        uint32_t size = 5;
                        const int32_t value = round % 5 + 1;
                        const int status = zvte_legacy_db_upgrade(connection, data.data(), 9, value,
                                                                  "/data/legacy", ids, &size);
                        expect(status == 0 && size == static_cast<uint32_t>(value), at + ": upgrade");
                        break;
                    }
                    case 3:
                        expect(zvte_send_selftest(connection) == -EOPNOTSUPP, at + ": selftest");
                        break;
                }
            }
        });
        std::thread records([&] {
            uint32_t navigation_seen = 0, pre_upgrade_seen = 0;
            for (int round = 0; round < kRounds; ++round) {
                const std::string at = "thread 2 round " + std::to_string(round);
                switch (round % 5) {
                    case 0: {
                        zvte_navigation_config config;
                        const int status = zvte_get_navigation_config(connection, &config);
                        expect(status == 0 && config.switch_xy == navigation_seen &&
                                   config.disable_y == ~navigation_seen,
                               at + ": navigation config");
                        ++navigation_seen;
                        break;
                    }
                    case 1: {
                        Bytes record = patterned(sizeof(zvte_navigation_config),
                                                 static_cast<uint8_t>(round));
                        zvte_navigation_config config;
                        memcpy(&config, record.data(), sizeof(config));
                        expect(zvte_send_config_navigation(connection, &config) == 0,
                               at + ": config");
                        break;
                    }
                    case 2:
                        expect(zvte_legacy_db_pre_upgrade(connection) == 1000000 + pre_upgrade_seen++,
                               at + ": pre-upgrade");
                        break;
                    case 3: {
                        const Bytes id = patterned(16, static_cast<uint8_t>(round));
                        expect(zvte_send_is_user_id_valid(connection, id.data(), 16) == 0,
                               at + ": user id");
                        expect(zvte_send_capture(connection, round & 1, 1) == 0, at + ": capture");
                        break;
                    }
                    case 4:
                        expect(zvte_send_checkerboardtest(connection) == -EIO, at + ": checkerboard");
                        expect(zvte_send_set_navigation_enabled(connection, 1) == 0,
                               at + ": navigation switch");
                        break;
                }
            }
        });
        blocks.join();
        records.join();
        // Ends the daemon's loop.
        zvte_close(connection);
        connection = nullptr;
        peer.join();
        EXPECT_EQ(peer.error(), "") << "the daemon met a frame it could not parse";
        // One frame a round from each thread, and a second one in two of thread 2's five rounds.
        EXPECT_EQ(peer.frames(), kRounds + kRounds + 2 * (kRounds / 5));
    }
    EXPECT_EQ(mismatches.load(), 0) << ::testing::PrintToString(failures);
}

// ---- Two waiters on one endpoint, one cancel. ----

TEST(SharedEndpoint, EachCancelEndsExactlyOneOfTwoWaitersAndTheOtherWaitsOn) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SocketPair pair;
        zvte_socket_t *endpoint = zvte_socket_from_sockfd(pair.release_a());
        ASSERT_NE(endpoint, nullptr);
        std::atomic<int> statuses[2] = {{2}, {2}};
        std::atomic<pid_t> tids[2] = {{0}, {0}};
        uint32_t values[2] = {0, 0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&, i] {
                tids[i] = current_tid();
                statuses[i] = zvte_socket_read(endpoint, &values[i], sizeof(values[i]));
            });
        }
        for (auto &tid : tids) {
            while (tid.load() == 0) std::this_thread::yield();
            wait_until_blocked(tid.load());
        }
        ASSERT_EQ(zvte_socket_cancel(endpoint), 0);
        // Exactly one waiter ends, cancelled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int ended = -1;
        while (ended < 0 && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < 2; ++i) {
                if (statuses[i].load() != 2) ended = i;
            }
            std::this_thread::yield();
        }
        ASSERT_GE(ended, 0) << "the cancel ended no wait";
        EXPECT_EQ(statuses[ended].load(), -EINTR);
        // The other still waits, and data ends its wait.
        const int other = 1 - ended;
        EXPECT_EQ(statuses[other].load(), 2);
        write_all(pair.b, words({0xC0FFEE00u + static_cast<uint32_t>(round)}));
        const auto data_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (statuses[other].load() == 2 && std::chrono::steady_clock::now() < data_deadline)
            std::this_thread::yield();
        if (statuses[other].load() == 2) {
            ADD_FAILURE() << "the other waiter stayed blocked after data arrived";
            zvte_socket_cancel(endpoint);  // lets it go, so that the test can end
        }
        for (auto &waiter : waiters) waiter.join();
        EXPECT_EQ(statuses[other].load(), 0);
        EXPECT_EQ(values[other], 0xC0FFEE00u + static_cast<uint32_t>(round));
        zvte_socket_delete(endpoint);
        if (HasFailure()) break;
    }
}

// ---- Staying in step. ----

TEST_F(SharedConnection, OverflowDropsTheIdentifiersAndTheCodeSoTheNextCommandReadsItsOwn) {
    uint32_t ids[2] = {41, 42};
    uint32_t size = 2;
    const uint8_t data[] = {1};
    answer(words({3, 7, 8, 9, kOk}));
    EXPECT_EQ(zvte_legacy_db_upgrade(connection, data, 1, 0, "", ids, &size), -EOVERFLOW);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(ids[0], 41u);
    EXPECT_EQ(ids[1], 42u);
    sent();
    answer(words({kNotSupported}));
    EXPECT_EQ(zvte_send_selftest(connection), -EOPNOTSUPP);
    EXPECT_EQ(sent(), words({8}));
    EXPECT_EQ(log.records(),
              std::vector<LogRecord>{
                  socket_error("zvt_handle_msg_response, Command: 8 not supported by HAL.")});
}

// Ends the command's wait for its reply with a cancel once the whole frame is out.
template <typename Command>
int cancelled_while_waiting(zvte_connection *connection, Command command) {
    std::atomic<pid_t> tid{0};
    int status = 0;
    std::thread caller([&] {
        tid = current_tid();
        status = command();
    });
    while (tid.load() == 0) std::this_thread::yield();
    wait_until_blocked(tid.load());
    zvte_cancel(connection);
    caller.join();
    return status;
}

struct LateReply {
    const char *what;
    std::function<int(zvte_connection *)> command;
    Bytes sent;
    Bytes first_part;  // of the reply, there before the cancel
    Bytes rest;        // of the reply, late
};

TEST_F(SharedConnection, LateReplyOfACancelledCommandIsDroppedBeforeTheNextFrame) {
    zvte_sensor_info info;
    uint32_t ids[5];
    uint32_t size = 5;
    const uint8_t data[] = {4};
    Bytes record(sizeof(zvte_sensor_info), 0x5A);
    const LateReply cases[] = {
        {"plain command, no reply yet", zvte_send_selftest, words({8}), {}, words({kOk})},
        {"record half read", [&](zvte_connection *c) { return zvte_get_sensor_info(c, &info); },
         words({26}), Bytes(record.begin(), record.begin() + 20),
         concat({Bytes(record.begin() + 20, record.end()), words({kFailure})})},
        {"upgrade cut inside its count word",
         [&](zvte_connection *c) { return zvte_legacy_db_upgrade(c, data, 1, 2, "", ids, &size); },
         concat({words({16, 1}), Bytes{4}, words({2, 1}), Bytes{0}}), Bytes{2, 0},
         concat({Bytes{0, 0}, words({77, 78, kOk})})},
        {"upgrade with identifiers owed",
         [&](zvte_connection *c) { return zvte_legacy_db_upgrade(c, data, 1, 2, "", ids, &size); },
         concat({words({16, 1}), Bytes{4}, words({2, 1}), Bytes{0}}), words({2, 77}),
         words({78, kOk})},
    };
    for (const LateReply &c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.first_part);
        EXPECT_EQ(cancelled_while_waiting(connection, [&] { return c.command(connection); }),
                  -EINTR);
        EXPECT_EQ(sent(), c.sent);
        // The late rest of the reply, then the next command's own response.
        answer(concat({c.rest, words({kNotSupported})}));
        log.clear();
        EXPECT_EQ(zvte_send_checkerboardtest(connection), -EOPNOTSUPP);
        EXPECT_EQ(sent(), words({9}));
        EXPECT_EQ(log.records(),
                  std::vector<LogRecord>{
                      socket_error("zvt_handle_msg_response, Command: 9 not supported by HAL.")});
        EXPECT_EQ(read_available(connection->command_endpoint->socket_fd), Bytes{});
    }
}

TEST_F(SharedConnection, CancelledCatchUpLeavesWhatIsStillOwed) {
    answer({});
    EXPECT_EQ(cancelled_while_waiting(connection, [&] { return zvte_send_selftest(connection); }),
              -EINTR);
    sent();
    // The next command waits for the late reply first; cancelled there, it writes nothing.
    EXPECT_EQ(cancelled_while_waiting(connection,
                                      [&] { return zvte_send_checkerboardtest(connection); }),
              -EINTR);
    EXPECT_EQ(sent(), Bytes{});
    answer(words({kFailure, kOk}));
    EXPECT_EQ(zvte_send_imagequalitytest(connection), 0);
    EXPECT_EQ(sent(), words({10}));
}

TEST_F(SharedConnection, CutFrameFailsEveryLaterCommandAtOnce) {
    // A cancel between two items of the frame: the command word went out, its payload did not.
    // The daemon's socket buffer is filled first so that the verification's block must wait.
    const int fd = connection->command_endpoint->socket_fd;
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const Bytes big(static_cast<size_t>(sndbuf) * 8, 0x11);
    EXPECT_EQ(cancelled_while_waiting(connection,
                                      [&] {
                                          return zvte_send_verify_user(
                                              connection, big.data(),
                                              static_cast<uint32_t>(big.size()), "x", 1);
                                      }),
              -EINTR);
    while (!sent().empty()) {
    }
    log.clear();
    answer(words({kOk}));
    EXPECT_EQ(zvte_send_selftest(connection), -EIO);
    zvte_navigation_config config;
    EXPECT_EQ(zvte_get_navigation_config(connection, &config), -EIO);
    EXPECT_EQ(zvte_legacy_db_pre_upgrade(connection), -EIO);
    EXPECT_EQ(sent(), Bytes{}) << "nothing written once out of step";
    const std::vector<LogRecord> expected = {
        socket_error("zvte_send_selftest, command channel out of step after a cut frame; release "
                     "the connection"),
        socket_error("zvte_get_navigation_config, command channel out of step after a cut frame; "
                     "release the connection"),
        socket_error("zvte_legacy_db_pre_upgrade, command channel out of step after a cut frame; "
                     "release the connection"),
    };
    EXPECT_EQ(log.records(), expected);
    // The queued answer was never read.
    EXPECT_EQ(read_available(fd), words({kOk}));
}

// ---- Connecting to a daemon that never passes the event channel. ----

TEST(SharedConnect, DaemonThatNeverPassesTheDescriptorTimesOutAndLeavesNothingOpen) {
    TempDir dir;
    const std::string path = dir.path("silent.sock");
    const int listener = listen_at(path);
    ASSERT_NE(listener, -1);

    LogCapture log;
    const int before = open_fd_count();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    zvte_connection *connection = nullptr;
    std::thread client([&] {
        connection = zvte_connect(path.c_str());
        returned = true;
    });
    while (!returned.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The daemon takes the client only now: it sees it gone (end of stream), or, when the
    // client still waits, ends its wait.
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    if (returned.load()) {
        char byte;
        EXPECT_EQ(read(accepted, &byte, 1), 0);
    } else {
        ADD_FAILURE() << "zvte_connect still waited after 8 s";
    }
    close(accepted);
    client.join();
    EXPECT_EQ(connection, nullptr);
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 6.0);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{socket_error(
                                 "zvte_connect, no event channel from the daemon within 3000 ms")});
    close(listener);
}

// ---- Close-on-exec. ----

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(SharedConnection, EveryDescriptorIsCloseOnExecAndAnExecdChildKeepsNoChannel) {
    for (const zvte_socket_t *endpoint : {connection->command_endpoint, connection->event_endpoint}) {
        EXPECT_TRUE(close_on_exec(endpoint->socket_fd));
        EXPECT_TRUE(close_on_exec(endpoint->cancel_read_fd));
        EXPECT_TRUE(close_on_exec(endpoint->cancel_write_fd));
        // The status flags stay as they were: non-blocking socket and write end.
        EXPECT_EQ(fcntl(endpoint->socket_fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    }
    // The child's end of this pipe is close-on-exec: end of stream on it says the exec is done
    // (or the child has gone), so that the release below comes after the exec, however slow.
    int exec_done[2];
    ASSERT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(exec_done[0]);
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(exec_done[1]);
    char ignored;
    while (read(exec_done[0], &ignored, 1) == -1 && errno == EINTR) {
    }
    close(exec_done[0]);
    // Released now: the daemon must see end of stream on both channels although the child is
    // still alive.
    zvte_close(connection);
    connection = nullptr;
    for (int fd : {daemon.command(), daemon.event()}) {
        pollfd end = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&end, 1, 2000), 1);
        char byte;
        EXPECT_EQ(read(fd, &byte, 1), 0) << "the channel is still open in the child";
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
