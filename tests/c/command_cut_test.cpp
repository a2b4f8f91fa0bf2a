// A command cut at every byte boundary of its reply, for every command of the protocol: the
// daemon has sent the first bytes of the reply, a cancel ends the command there, the daemon then
// sends the rest, and the next command must still get its own answer, with the exact bytes on
// the wire and the exact log records. The catch-up that drops the rest is cut at every byte too.

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "test_support.h"
#include "zvte.h"

using namespace zvt_test;

namespace {

constexpr uint32_t kOk = 0x00C03D06;
constexpr uint32_t kFailure = 0x00C03D07;
constexpr uint32_t kNotSupported = 0x00C03D08;
constexpr uint32_t kCapacity = 5;  // of the finger identifier list

Bytes pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3);
    return bytes;
}

Bytes bytes_of(const void *data, size_t length) {
    const auto *begin = static_cast<const uint8_t *>(data);
    return Bytes(begin, begin + length);
}

// One reply item as the daemon sends it, and what the command returns when it is cut there.
struct Item {
    Bytes bytes;
    int64_t status_when_cut;
};

// A command, the frame it writes and the reply the daemon gives it, item by item.
struct Row {
    std::string what;
    std::function<int64_t(zvte_connection *)> call;
    Bytes frame;
    std::vector<Item> reply;
};

const uint8_t kBlock[] = {1, 2, 3};
const uint8_t kUserId[] = {9, 8};
const char kUpgradePath[] = "/db";
constexpr int32_t kUpgradeValue = -7;

zvte_navigation_config sent_navigation() {
    zvte_navigation_config config;
    const Bytes bytes = pattern(sizeof(config), 0x11);
    memcpy(&config, bytes.data(), sizeof(config));
    return config;
}

Bytes upgrade_frame() {
    return concat({words({ZVTE_CMD_LEGACY_DB_UPGRADE, sizeof(kBlock)}), bytes_of(kBlock, 3),
                   words({static_cast<uint32_t>(kUpgradeValue), sizeof(kUpgradePath)}),
                   bytes_of(kUpgradePath, sizeof(kUpgradePath))});
}

int64_t upgrade(zvte_connection *connection) {
    uint32_t ids[kCapacity];
    uint32_t size = kCapacity;
    return zvte_legacy_db_upgrade(connection, kBlock, sizeof(kBlock), kUpgradeValue, kUpgradePath,
                                  ids, &size);
}

// A finger identifier list of count identifiers, then OK. Over the capacity, a cut after the
// count word still ends in -EOVERFLOW: the rest is being dropped.
// A cut anywhere gives -EINTR, also inside the drop of identifiers over the capacity.
std::vector<Item> upgrade_reply(uint32_t count) {
    std::vector<Item> items = {{words({count}), -EINTR}};
    Bytes ids;
    for (uint32_t i = 0; i < count; ++i) ids = concat({ids, words({0xD0000000u + i})});
    if (!ids.empty()) items.push_back({ids, -EINTR});
    items.push_back({words({kOk}), -EINTR});
    return items;
}

// Every command of the protocol with the reply its daemon sends. The replies end in OK or
// FAILURE, never in the NOT_SUPPORTED of the next command's answer.
std::vector<Row> rows() {
    std::vector<Row> rows;
    for (const PlainCommand &command : kPlainCommands) {
        rows.push_back({command.name, command.send, words({command.number}),
                        {{words({kOk}), -EINTR}}});
    }
    const std::vector<Item> code_only = {{words({kOk}), -EINTR}};
    rows.push_back({"zvte_send_verify_user",
                    [](zvte_connection *c) {
                        return zvte_send_verify_user(c, kBlock, sizeof(kBlock), "abc", 3);
                    },
                    concat({words({2, 3}), bytes_of(kBlock, 3), words({3}), bytes_of("abc", 3)}),
                    code_only});
    rows.push_back({"zvte_send_is_user_id_valid",
                    [](zvte_connection *c) {
                        return zvte_send_is_user_id_valid(c, kUserId, sizeof(kUserId));
                    },
                    concat({words({4, 2}), bytes_of(kUserId, 2)}), code_only});
    rows.push_back({"zvte_send_capture",
                    [](zvte_connection *c) { return zvte_send_capture(c, 1, 0); }, words({6, 1}),
                    code_only});
    rows.push_back({"zvte_send_set_navigation_enabled",
                    [](zvte_connection *c) { return zvte_send_set_navigation_enabled(c, 1); },
                    words({17, 1}), code_only});
    rows.push_back({"zvte_send_config_navigation",
                    [](zvte_connection *c) {
                        const zvte_navigation_config config = sent_navigation();
                        return zvte_send_config_navigation(c, &config);
                    },
                    concat({words({18}), pattern(sizeof(zvte_navigation_config), 0x11)}),
                    code_only});
    rows.push_back({"zvte_get_navigation_config",
                    [](zvte_connection *c) {
                        zvte_navigation_config config;
                        return zvte_get_navigation_config(c, &config);
                    },
                    words({19}),
                    {{pattern(sizeof(zvte_navigation_config), 0x40), -EINTR},
                     {words({kOk}), -EINTR}}});
    rows.push_back({"zvte_get_sensor_info",
                    [](zvte_connection *c) {
                        zvte_sensor_info info;
                        return zvte_get_sensor_info(c, &info);
                    },
                    words({26}),
                    {{pattern(sizeof(zvte_sensor_info), 0x60), -EINTR},
                     {words({kFailure}), -EINTR}}});
    // A cancelled read of the value gives 0, of the response code -4.
    rows.push_back({"zvte_legacy_db_pre_upgrade", zvte_legacy_db_pre_upgrade, words({15}),
                    {{pattern(8, 0x70), 0}, {words({kOk}), -EINTR}}});
    rows.push_back({"zvte_legacy_db_upgrade, no identifiers", upgrade, upgrade_frame(),
                    upgrade_reply(0)});
    rows.push_back({"zvte_legacy_db_upgrade, three identifiers", upgrade, upgrade_frame(),
                    upgrade_reply(3)});
    rows.push_back({"zvte_legacy_db_upgrade, more identifiers than the capacity", upgrade,
                    upgrade_frame(), upgrade_reply(kCapacity + 1)});
    return rows;
}

// The reply's bytes, and what the command returns when it is cut before byte `at` of them.
Bytes reply_bytes(const Row &row) {
    Bytes all;
    for (const Item &item : row.reply) all = concat({all, item.bytes});
    return all;
}

int64_t status_when_cut_at(const Row &row, size_t at) {
    for (const Item &item : row.reply) {
        if (at < item.bytes.size()) return item.status_when_cut;
        at -= item.bytes.size();
    }
    ADD_FAILURE() << "no cut past the reply";
    return 1;
}

// Bytes in the library's receive queue that it has not read yet.
int unread(const zvte_connection *connection) {
    int queued = -1;
    ioctl(connection->command_endpoint->socket_fd, FIONREAD, &queued);
    return queued;
}

// Waits until the library has read every byte the daemon sent so far: it then waits for the next
// one (or is about to), so that a cancel cuts the reply right there.
void wait_until_read(const zvte_connection *connection) {
    while (unread(connection) != 0) std::this_thread::yield();
}

// Runs call on a thread of its own and cancels it once ready() has returned, which waits for it
// to reach the point to cut; returns call's result.
int64_t cut(zvte_connection *connection, const std::function<int64_t(zvte_connection *)> &call,
            const std::function<void()> &ready) {
    int64_t status = 2;
    std::thread caller([&] { status = call(connection); });
    ready();
    zvte_cancel(connection);
    caller.join();
    return status;
}

// One fresh connection per case, so that each case stands on its own.
class CutCase {
public:
    CutCase() : connection_(daemon_.connect()) {}
    ~CutCase() { zvte_close(connection_); }
    zvte_connection *connection() const { return connection_; }
    void send(const Bytes &bytes) { write_all(daemon_.command(), bytes); }

    // Sends the first `at` bytes of the row's reply, runs the command and cuts it there; checks
    // what it wrote, returned and logged.
    void cut_reply(const Row &row, size_t at, LogCapture &log) {
        const Bytes reply = reply_bytes(row);
        send(Bytes(reply.begin(), reply.begin() + at));
        log.clear();
        const int64_t status = cut(connection_, row.call, [&] {
            // The whole frame is out, then every byte sent so far is read.
            EXPECT_EQ(read_exact(daemon_.command(), row.frame.size()), row.frame);
            wait_until_read(connection_);
        });
        EXPECT_EQ(status, status_when_cut_at(row, at));
        EXPECT_EQ(log.records(), std::vector<LogRecord>{});
        EXPECT_EQ(read_available(daemon_.command()), Bytes{}) << "more than the frame written";
    }

    // A command cut while it drops what is owed: it returns -EINTR and writes nothing.
    void cut_catch_up(LogCapture &log) {
        log.clear();
        EXPECT_EQ(cut(connection_, zvte_send_selftest, [&] { wait_until_read(connection_); }),
                  -EINTR);
        EXPECT_EQ(log.records(), std::vector<LogRecord>{});
        EXPECT_EQ(read_available(daemon_.command()), Bytes{}) << "a frame written while owing";
    }

    // The daemon sends what is left of the cut reply, then the answer of the next command, which
    // no other command's reply could be taken for: a navigation record of its own and
    // NOT_SUPPORTED. That command must read exactly its own answer.
    // With last, the daemon then ends the stream, so that a command that reads too far fails at
    // once instead of waiting.
    void expect_next_command_gets_its_own_answer(const Bytes &rest, LogCapture &log, bool last) {
        const Bytes record = pattern(sizeof(zvte_navigation_config), 0xA5);
        send(concat({rest, record, words({kNotSupported})}));
        if (last) shutdown(daemon_.command(), SHUT_WR);
        log.clear();
        zvte_navigation_config config;
        memset(&config, 0, sizeof(config));
        EXPECT_EQ(zvte_get_navigation_config(connection_, &config), -EOPNOTSUPP);
        EXPECT_EQ(bytes_of(&config, sizeof(config)), record);
        EXPECT_EQ(read_available(daemon_.command()), words({19}));
        EXPECT_EQ(log.records(),
                  std::vector<LogRecord>{
                      socket_error("zvt_handle_msg_response, Command: 19 not supported by HAL.")});
        EXPECT_EQ(unread(connection_), 0) << "bytes of the daemon left unread";
    }

private:
    DaemonPeer daemon_;
    zvte_connection *connection_;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.what; }

std::string test_name(const ::testing::TestParamInfo<Row> &info) {
    std::string name;
    for (char ch : info.param.what) {
        if (isalnum(static_cast<unsigned char>(ch))) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// Each row is a test of its own, with its own bound.
class CommandCut : public ::testing::TestWithParam<Row> {};

TEST_P(CommandCut, CutAtEveryByteOfTheReplyLeavesTheNextCommandItsOwnAnswer) {
    const Row &row = GetParam();
    const Bytes reply = reply_bytes(row);
    LogCapture log;
    for (size_t at = 0; at < reply.size(); ++at) {
        SCOPED_TRACE("cut after " + std::to_string(at) + " of " + std::to_string(reply.size()) +
                     " reply bytes");
        CutCase c;
        ASSERT_NE(c.connection(), nullptr);
        c.cut_reply(row, at, log);
        c.expect_next_command_gets_its_own_answer(Bytes(reply.begin() + at, reply.end()), log,
                                                  true);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandCut, ::testing::ValuesIn(rows()), test_name);

// The catch-up of the next command cut at every byte of the rest, after a cut at every byte. One
// row of each kind of reply: the response code alone, a fixed item before it (the value; the two
// records differ from it in size only) and the identifier lists. One connection per row, which
// each case leaves in step for the next.
class CatchUpCut : public ::testing::TestWithParam<Row> {};

TEST_P(CatchUpCut, CatchUpCutAtEveryByteOfTheRestKeepsWhatIsStillOwed) {
    const Row &row = GetParam();
    const Bytes reply = reply_bytes(row);
    LogCapture log;
    CutCase c;
    ASSERT_NE(c.connection(), nullptr);
    for (size_t at = 0; at < reply.size(); ++at) {
        for (size_t then = at; then < reply.size(); ++then) {
            SCOPED_TRACE("cut after " + std::to_string(at) + " and again after " +
                         std::to_string(then) + " of " + std::to_string(reply.size()) +
                         " reply bytes");
            c.cut_reply(row, at, log);
            c.send(Bytes(reply.begin() + at, reply.begin() + then));
            c.cut_catch_up(log);
            c.expect_next_command_gets_its_own_answer(Bytes(reply.begin() + then, reply.end()),
                                                      log, false);
            if (HasFailure()) return;
        }
    }
}

std::vector<Row> one_row_of_each_kind() {
    std::vector<Row> kinds;
    for (const Row &row : rows()) {
        if (row.what == "zvte_send_selftest" || row.what.rfind("zvte_legacy_db_", 0) == 0)
            kinds.push_back(row);
    }
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfReply, CatchUpCut, ::testing::ValuesIn(one_row_of_each_kind()),
                         test_name);

}  // namespace
