// The simulator's response and fault options against the library: each gives the status that
// the library promises for it, and no call waits longer than a few seconds.

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"
#include "zvte.h"

namespace zvt_tools_test {
namespace {

using zvt_test::LogCapture;
using zvt_test::LogRecord;
using zvt_test::socket_error;

// Drives the simulator through the library's C calls and compares the statuses, log records and
// output values that come back with what the chosen options should cause. A test starts a
// simulator with its fault, response or finger-id options, connects, and runs commands and event
// waits through helpers that put them on a second thread with a time limit. The tables hold one
// row per scenario. The fault and finger-list tests start a new simulator for each row, while the
// response-code test sends its rows over one connection.
constexpr auto kLimit = std::chrono::seconds(5);

// Runs one library call on its own thread. Should it still wait after the limit, the connection
// is cancelled so that the call returns, and the test fails: nothing may hang.
template <typename Result>
Result bounded(zvte_connection *connection, const std::function<Result()> &call) {
    // launch::async forces a real thread; a deferred call would start only at get(), and
    // wait_for() would report "deferred" at once. The thread works on its own copy of the
    // callable. What the callable captured by reference stays valid because this function does not
    // return before the call does.
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the call still waited after " << kLimit.count() << " s";
        zvte_cancel(connection);
    }
    // get() has no limit of its own: after a timeout it relies on the cancel above to make the
    // call return.
    return result.get();
}

// Fixes Result to int. The template cannot deduce its type from a lambda, so without this wrapper
// each caller would have to write bounded<int>.
int bounded_status(zvte_connection *connection, const std::function<int()> &call) {
    return bounded<int>(connection, call);
}

// No connection exists until the call returns, so nullptr stands in its place. Callers check the
// returned pointer before they use it.
zvte_connection *connect_to(const Simulator &simulator) {
    return bounded<zvte_connection *>(nullptr, [&] {
        return zvte_connect(simulator.socket_path().c_str());
    });
}

// The pointers are captured by value and the call writes through word on the other thread.
// bounded() has collected the result before this returns, so the caller may read word straight
// away.
int wait_event(zvte_connection *connection, int32_t *word) {
    return bounded_status(connection, [=] { return zvte_wait_event(connection, word); });
}

// The status expected of the command itself; the event wait that follows must give 1 in all rows.
// A row with status 0 is either a close-event fault, where the command still gets its OK, or the
// pre-upgrade, which returns a value instead of a status and gives 0 when its read fails.
struct ClosingFault {
    const char *option;
    std::function<int(zvte_connection *)> command;
    int command_status;
};

// Closing a channel ends the call waiting on it with 1: the command for the command channel,
// the next event wait for the event channel (which also closes when the command channel does).
TEST(SimulatorFaults, ClosedChannelsEndTheirWaitsWithOne) {
    const std::vector<ClosingFault> faults = {
        {"selftest=close-command", zvte_send_selftest, 1},
        {"get-sensor-info=close-command",
         [](zvte_connection *c) {
             zvte_sensor_info info;
             return zvte_get_sensor_info(c, &info);
         },
         1},
        {"legacy-db-pre-upgrade=close-command",
         [](zvte_connection *c) { return static_cast<int>(zvte_legacy_db_pre_upgrade(c)); }, 0},
        {"selftest=close-event", zvte_send_selftest, 0},
        {"start-imagesubscription=close-event", zvte_send_start_imagesubscription, 0},
    };
    for (const ClosingFault &fault : faults) {
        SCOPED_TRACE(fault.option);
        // A closed channel cannot be used again, so a fault never shares its simulator or
        // connection with the next row.
        Simulator simulator({"--fault", fault.option});
        zvte_connection *connection = connect_to(simulator);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(bounded_status(connection, [&] { return fault.command(connection); }),
                  fault.command_status);
        int32_t word = 0;
        // This holds for the close-command rows too, since the event channel closes along with the
        // command channel.
        EXPECT_EQ(wait_event(connection, &word), 1);
        zvte_close(connection);
    }
}

// The name does double duty: it builds the --fault option and is looked for in the simulator's log
// line about the stall.
struct StalledCommand {
    const char *name;
    std::function<int(zvte_connection *)> command;
    int cancelled_status;
};

// A stalled daemon holds the command until zvte_cancel() ends it; the daemon then takes the
// next client as soon as this one goes.
TEST(SimulatorFaults, StalledCommandsEndWithEintrOnCancel) {
    const std::vector<StalledCommand> commands = {
        {"selftest", zvte_send_selftest, -EINTR},
        {"get-sensor-info",
         [](zvte_connection *c) {
             zvte_sensor_info info;
             return zvte_get_sensor_info(c, &info);
         },
         -EINTR},
        {"legacy-db-upgrade",
         [](zvte_connection *c) {
             uint32_t ids[5];
             uint32_t size = 5;
             const uint8_t data[] = {1};
             return zvte_legacy_db_upgrade(c, data, 1, 3, "db", ids, &size);
         },
         -EINTR},
        // Its cancelled read of the value folds into 0.
        {"legacy-db-pre-upgrade",
         [](zvte_connection *c) { return static_cast<int>(zvte_legacy_db_pre_upgrade(c)); }, 0},
    };
    for (const StalledCommand &command : commands) {
        SCOPED_TRACE(command.name);
        Simulator simulator({"--fault", std::string(command.name) + "=stall"});
        zvte_connection *connection = connect_to(simulator);
        ASSERT_NE(connection, nullptr);
        // bounded() is not used here because the test itself has to act while the command waits:
        // it cancels from this thread while the other one is blocked.
        auto pending = std::async(std::launch::async, [&] { return command.command(connection); });
        // The log line proves that the daemon has taken the request. Without this wait the cancel
        // could come before the command was sent, and the row would no longer test a stalled
        // answer.
        ASSERT_TRUE(simulator.wait_for_log("fault stall on " + std::string(command.name)));
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the command returned although the daemon did not answer";
        // Read before the cancel, so the time zvte_cancel() itself takes counts towards the one
        // second.
        const auto cancelled = std::chrono::steady_clock::now();
        EXPECT_EQ(zvte_cancel(connection), 0);
        ASSERT_EQ(pending.wait_for(kLimit), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
        EXPECT_EQ(pending.get(), command.cancelled_status);
        zvte_close(connection);

        // The daemon serves one client at a time, so the next connection is made once the first is
        // logged as gone.
        ASSERT_TRUE(simulator.wait_for_log("client 1 disconnected"));
        zvte_connection *next = connect_to(simulator);
        ASSERT_NE(next, nullptr);
        // The fault names one command only; this other one is answered as usual, which shows that
        // the stall did not outlive its client.
        EXPECT_EQ(bounded_status(next, [&] { return zvte_send_sensor_test_cancel(next); }), 0);
        zvte_close(next);
    }
}

struct Response {
    const char *name;
    std::function<int(zvte_connection *)> command;
    int status;
    std::vector<LogRecord> records;
};

// One connection carries all rows, so a reply item left unread after a refusal would shift the
// answers of the commands after it.
TEST(SimulatorFaults, ResponseCodesBecomeStatuses) {
    Simulator simulator({"--respond", "selftest=failure", "--respond",
                         "get-sensor-info=not-supported", "--respond", "checkerboardtest=7",
                         "--respond", "legacy-db-upgrade=failure", "--respond",
                         "legacy-db-pre-upgrade=failure", "--respond",
                         "get-navigation-config=not-supported", "--respond", "capture=ok"});
    zvte_connection *connection = connect_to(simulator);
    ASSERT_NE(connection, nullptr);

    // info, ids and size are filled through lambdas that capture them by reference and are checked
    // after the loop. They start as zeros and as the capacity 5, so the later checks pass only on
    // what the calls wrote.
    zvte_sensor_info info;
    memset(&info, 0, sizeof(info));
    uint32_t ids[5] = {0, 0, 0, 0, 0};
    uint32_t size = 5;
    const std::vector<Response> responses = {
        {"failure", zvte_send_selftest, -EIO,
         {socket_error("zvt_handle_msg_response, Got failure response on HAL command: 8.")}},
        {"not supported, reply items read",
         [&](zvte_connection *c) { return zvte_get_sensor_info(c, &info); }, -EOPNOTSUPP,
         {socket_error("zvt_handle_msg_response, Command: 26 not supported by HAL.")}},
        {"unknown code", zvte_send_checkerboardtest, -EIO,
         {socket_error("zvt_handle_msg_response, Unknown reponse code: 7 received from HAL.")}},
        {"failure after the identifiers",
         [&](zvte_connection *c) {
             const uint8_t data[] = {9};
             return zvte_legacy_db_upgrade(c, data, 1, -1, "path", ids, &size);
         },
         -EIO, {socket_error("zvt_handle_msg_response, Got failure response on HAL command: 16.")}},
        {"pre-upgrade folds the failure into 0",
         [](zvte_connection *c) { return static_cast<int>(zvte_legacy_db_pre_upgrade(c)); }, 0, {}},
        {"not supported",
         [](zvte_connection *c) {
             zvte_navigation_config config;
             return zvte_get_navigation_config(c, &config);
         },
         -EOPNOTSUPP, {socket_error("zvt_handle_msg_response, Command: 19 not supported by HAL.")}},
        {"ok", [](zvte_connection *c) { return zvte_send_capture(c, 1, 0); }, 0, {}},
    };
    for (const Response &response : responses) {
        SCOPED_TRACE(response.name);
        // A new capture per row, so that the comparison below sees the records of this command
        // alone. The whole list is compared: an extra record fails as much as a missing one.
        LogCapture log;
        EXPECT_EQ(bounded_status(connection, [&] { return response.command(connection); }),
                  response.status);
        EXPECT_EQ(log.records(), response.records);
        // No events follow a refused command (nor an accepted capture).
        pollfd event = {connection->event_endpoint->socket_fd, POLLIN, 0};
        // 0 means that 50 ms passed with nothing to read. A closed event channel would make poll()
        // return 1, so this also shows that the channel is still open.
        EXPECT_EQ(poll(&event, 1, 50), 0);
    }
    // These values came with refused commands: the reply items precede the response code, so the
    // library had stored them before it saw the refusal.
    EXPECT_EQ(info.hardware_id, 0x0A57);
    EXPECT_STREQ(info.lot_id, "ZS4821");
    // size went in as the capacity 5 and came back as the number of identifiers, 3, although the
    // call returned -EIO.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(ids[0], 7u);
    EXPECT_EQ(ids[2], 9u);
    zvte_close(connection);
}

// size_after is what the in-out size holds after the call: the number of identifiers on success,
// and still the capacity 5 when six identifiers do not fit.
struct FingerList {
    const char *finger_ids;
    uint32_t capacity;
    int status;
    uint32_t size_after;
};

TEST(SimulatorFaults, FingerIdentifierListsAgainstTheCapacity) {
    const std::vector<FingerList> lists = {
        {"1,2,3,4,5,6", 5, -EOVERFLOW, 5},
        {"1,2,3,4,5", 5, 0, 5},
        {"", 5, 0, 0},
    };
    for (const FingerList &list : lists) {
        SCOPED_TRACE(std::string("finger ids '") + list.finger_ids + "'");
        // The empty string is passed as an argument of its own, so it counts as a value: a list
        // without identifiers, which must give status 0 and size 0.
        Simulator simulator({"--finger-ids", list.finger_ids});
        zvte_connection *connection = connect_to(simulator);
        ASSERT_NE(connection, nullptr);
        std::vector<uint32_t> ids(list.capacity, 0);
        uint32_t size = list.capacity;
        EXPECT_EQ(bounded_status(connection, [&] {
                      return zvte_legacy_db_upgrade(connection, nullptr, 0, 0, "", ids.data(),
                                                    &size);
                  }),
                  list.status);
        EXPECT_EQ(size, list.size_after);
        // Only the row that exactly fills the array has a fifth identifier to look at.
        if (list.status == 0 && size == 5) {
            EXPECT_EQ(ids[4], 5u);
        }
        zvte_close(connection);
    }
}

// The events of the simulator in the library's own framing: fixed items, byte buffers, and the
// injection answer read back.
TEST(SimulatorFaults, EventsReadThroughTheLibrary) {
    Simulator simulator({"--frame-rate", "100", "--dimensions", "64x48"});
    zvte_connection *connection = connect_to(simulator);
    ASSERT_NE(connection, nullptr);

    // The command's OK comes on one channel and its result on the other, so the order is command,
    // event word, then payload. The payload reads must follow the wire order and sizes, as a wrong
    // size would shift the reads after it.
    ASSERT_EQ(bounded_status(connection, [&] { return zvte_send_get_sensor_dimensions(connection); }), 0);
    int32_t word = 0;
    ASSERT_EQ(wait_event(connection, &word), 0);
    EXPECT_EQ(word, ZVTE_CB_GETSENSORDIMENSIONSRESULT);
    uint8_t dimensions[2] = {0, 0};
    ASSERT_EQ(zvte_get_msg(connection, dimensions, 2), 0);
    EXPECT_EQ(dimensions[0], 64);
    EXPECT_EQ(dimensions[1], 48);

    ASSERT_EQ(bounded_status(connection, [&] { return zvte_send_start_imagesubscription(connection); }), 0);
    ASSERT_EQ(wait_event(connection, &word), 0);
    EXPECT_EQ(word, ZVTE_CB_IMAGESUBSCRIPTIONRESULT);
    uint32_t state_and_sequence[2];
    ASSERT_EQ(zvte_get_msg(connection, state_and_sequence, 8), 0);
    EXPECT_EQ(state_and_sequence[1], 0u);
    uint8_t *blob = nullptr;
    uint32_t blob_length = 0;
    ASSERT_EQ(zvte_get_byte_buffer_msg(connection, &blob, &blob_length), 0);
    // Four header bytes and one byte per pixel: 4 + 64 * 48 = 3076.
    EXPECT_EQ(blob_length, 4u + 64 * 48);
    // The library hands over a buffer that the caller has to free.
    free(blob);
    uint8_t *dead = nullptr;
    uint32_t dead_length = 0;
    ASSERT_EQ(zvte_get_byte_buffer_msg(connection, &dead, &dead_length), 0);
    EXPECT_EQ(dead_length, 12u);
    free(dead);
    // At 100 frames a second, more frames may already lie unread on this event channel. The test
    // therefore closes the connection and takes a new one, where the next event word can only be
    // the injection request.
    ASSERT_EQ(bounded_status(connection, [&] { return zvte_send_stop_imagesubscription(connection); }), 0);
    zvte_close(connection);

    connection = connect_to(simulator);
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(bounded_status(connection, [&] { return zvte_send_start_imageinjection(connection); }), 0);
    ASSERT_EQ(wait_event(connection, &word), 0);
    EXPECT_EQ(word, ZVTE_CB_INJECTIMAGE);
    // The size has to match --dimensions, 64 * 48 = 3072 bytes, for the simulator to log the
    // answer as an image.
    const std::vector<uint8_t> image(64 * 48, 0x7F);
    EXPECT_EQ(zvte_send_inject_image(connection, image.data(), static_cast<uint32_t>(image.size())), 0);
    // The reconnect made this the simulator's second client, hence the number 2.
    EXPECT_TRUE(simulator.wait_for_log("client 2: injection answer: 3072 bytes, a 64x48 image"));
    zvte_close(connection);
}

}  // namespace
}  // namespace zvt_tools_test
