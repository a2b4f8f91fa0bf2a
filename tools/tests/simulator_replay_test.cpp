// zvt_simulator --replay against captures the test writes with the capture writer, played to a
// client of plain POSIX calls (and once to zvtctl): the exact bytes served, the mismatch message
// of every kind of difference, the files refused before anything is served, and the two paces.

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "process.h"
#include "test_support.h"
#include "wire_client.h"
#include "zvte.h"

namespace zvt_tools_test {
namespace {

using zvt_test::concat;
using zvt_test::words;
using zvt_tools::capture::Direction;
using zvt_tools::capture::Interface;
using zvt_tools::capture::Note;
using zvt_tools::capture::NoteKind;
using zvt_tools::capture::Side;
using zvt_tools::capture::Writer;

constexpr uint64_t kStart = 1700000000000000000u;  // the session's connect, in ns
constexpr double kLimit = 20;                      // seconds any process may take

// One packet or note of a capture, as the tracer would have written it.
struct Entry {
    uint64_t offset_ns;  // after kStart
    Interface channel;   // kNotes for a note
    Direction direction;
    Bytes bytes;
    Note note;
};

Entry to_daemon(uint64_t at, Interface channel, const Bytes &bytes) {
    return {at, channel, Direction::kToDaemon, bytes, {}};
}
Entry from_daemon(uint64_t at, Interface channel, const Bytes &bytes) {
    return {at, channel, Direction::kFromDaemon, bytes, {}};
}
Entry note(uint64_t at, NoteKind kind, uint8_t data_byte = 0,
           Interface channel = Interface::kCommand, Side by = Side::kLibrary) {
    return {at, Interface::kNotes, Direction::kToDaemon, {}, {kind, 1, data_byte, channel, by}};
}

const Bytes kOk = words({ZVTE_RESPONSE_OK});
const Bytes kVerify =
    concat({words({ZVTE_CMD_VERIFY_USER}), block(text("owner")), block(text("unlock"))});
const Bytes kSelftest = words({ZVTE_CMD_SELFTEST});
const Bytes kInjection = words({ZVTE_CMD_START_IMAGEINJECTION});
const Bytes kSelftestResult = words({ZVTE_CB_SELFTESTRESULT, 0, 5});
const Bytes kDimensions = concat({words({ZVTE_CB_GETSENSORDIMENSIONSRESULT}), {2, 3}});
const Bytes kInjectRequest = words({ZVTE_CB_INJECTIMAGE});
const Bytes kImageAnswer = block({1, 2, 3, 4});

// A session of three commands, the first in two reads, the test's event and the sensor's
// dimensions (2x3), an injection request answered and an event after the answer; the client
// closes both channels.
std::vector<Entry> session() {
    return {
        note(0, NoteKind::kConnect),
        note(1000, NoteKind::kEventChannel, 0x5a),
        to_daemon(2000, Interface::kCommand, Bytes(kVerify.begin(), kVerify.begin() + 6)),
        to_daemon(3000, Interface::kCommand, Bytes(kVerify.begin() + 6, kVerify.end())),
        from_daemon(4000, Interface::kCommand, kOk),
        to_daemon(5000, Interface::kCommand, kSelftest),
        from_daemon(6000, Interface::kCommand, kOk),
        from_daemon(7000, Interface::kEvent, kSelftestResult),
        from_daemon(7500, Interface::kEvent, kDimensions),
        to_daemon(8000, Interface::kCommand, kInjection),
        from_daemon(9000, Interface::kCommand, kOk),
        from_daemon(10000, Interface::kEvent, kInjectRequest),
        to_daemon(11000, Interface::kEvent, kImageAnswer),
        from_daemon(12000, Interface::kEvent, words({ZVTE_CB_SELFTESTRESULT, 1, 6})),
        note(13000, NoteKind::kClose, 0, Interface::kCommand, Side::kLibrary),
        note(14000, NoteKind::kClose, 0, Interface::kEvent, Side::kLibrary),
    };
}

// The capture file, written with the capture writer; the file's size before each entry's block.
std::vector<off_t> write_capture(const std::string &path, const std::vector<Entry> &entries) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    Writer writer(fd);
    EXPECT_TRUE(writer.start("zvt_trace 1.1.0"));
    std::vector<off_t> offsets;
    for (const Entry &entry : entries) {
        offsets.push_back(lseek(fd, 0, SEEK_CUR));
        const bool written =
            entry.channel == Interface::kNotes
                ? writer.note(kStart + entry.offset_ns, entry.note)
                : writer.read(kStart + entry.offset_ns, entry.channel, entry.direction,
                              entry.bytes.data(), entry.bytes.size());
        EXPECT_TRUE(written) << writer.error();
    }
    offsets.push_back(lseek(fd, 0, SEEK_CUR));
    close(fd);
    return offsets;
}

// The simulator replaying a capture in a folder of its own.
class Replay {
public:
    explicit Replay(const std::vector<Entry> &entries)
        : offsets(write_capture(capture(), entries)) {}

    std::string capture() const { return dir.path("session.pcapng"); }
    std::string socket() const { return dir.path("socket"); }
    std::vector<std::string> argv(const std::vector<std::string> &options = {}) const {
        std::vector<std::string> argv = {simulator_path(), "--socket", socket(), "--replay",
                                         capture()};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    // Started; false when it did not come to listen.
    bool start(const std::vector<std::string> &options = {}) {
        process.reset(new Process(argv(options)));
        return process->wait_for_output("listening on " + socket(), kLimit);
    }
    // Its log lines, without the prefix and the timestamp.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        const std::string out = process->out(), prefix = "zvt_simulator: ";
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            const bool stamped = line.compare(0, prefix.size(), prefix) == 0 &&
                                 is_log_timestamp(line.substr(prefix.size()));
            lines.push_back(stamped ? line.substr(prefix.size() + kLogTimestampWidth) : line);
        }
        return lines;
    }

    zvt_test::TempDir dir;
    std::vector<off_t> offsets;
    std::unique_ptr<Process> process;
};

// The daemon's side, byte for byte: the data byte, each reply after its command (the first sent
// in two writes), the events, the injection request answered, the event after it; the client's
// close of both channels ends the replay. A bare probe before it does not use the session up.
TEST(SimulatorReplay, ServesTheRecordedDaemonSideExactly) {
    Replay replay(session());
    ASSERT_TRUE(replay.start({"--replay-pace", "asap"})) << replay.process->err();
    // A bare probe: it connects and closes without reading, so that it never takes the channel.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, replay.socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(probe);
    ASSERT_TRUE(replay.process->wait_for_output("client 1: closed before taking", kLimit))
        << replay.process->out() << replay.process->err();
    WireClient client(replay.socket());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.data_byte(), 0x5a);
    client.send(Bytes(kVerify.begin(), kVerify.begin() + 3));
    client.send(Bytes(kVerify.begin() + 3, kVerify.end()));
    EXPECT_EQ(client.read(client.command(), 4), kOk);
    client.send(kSelftest);
    EXPECT_EQ(client.read(client.command(), 4), kOk);
    EXPECT_EQ(client.read(client.event(), kSelftestResult.size()), kSelftestResult);
    EXPECT_EQ(client.read(client.event(), kDimensions.size()), kDimensions);
    client.send(kInjection);
    EXPECT_EQ(client.read(client.command(), 4), kOk);
    EXPECT_EQ(client.read(client.event(), 4), kInjectRequest);
    EXPECT_TRUE(client.silent(client.event(), 50)) << "the event after the answer came before it";
    zvt_test::write_all(client.event(), kImageAnswer);
    EXPECT_EQ(client.read(client.event(), 12), words({ZVTE_CB_SELFTESTRESULT, 1, 6}));
    client.close_command();
    client.close_event();
    ASSERT_TRUE(replay.process->wait(kLimit));
    EXPECT_EQ(replay.process->exit_code(), 0) << replay.process->err();
    EXPECT_EQ(replay.process->err(), "");
    const std::vector<std::string> expected = {
        "listening on " + replay.socket() + " (replaying " + replay.capture() + ", 1 session(s))",
        "client 1: closed before taking the event channel",
        "client 2 connected; event channel passed (data byte 90)",
        "client 2: verify-user (2) as recorded",
        "client 2: selftest (8) as recorded",
        "client 2: start-imageinjection (20) as recorded",
        "client 2: injection answer: 4 bytes, not a 2x3 image (6 bytes) as recorded",
        "client 2: the end of its session in the capture; closing both channels",
        "the end of the capture: every session replayed",
        "stopped; removed " + replay.socket(),
    };
    // The probe may close before the channel is passed to it or after: that line, or not.
    std::vector<std::string> log = replay.log();
    const std::string passed = "client 1 connected; event channel passed (data byte 90)";
    if (log.size() > 1 && log[1] == passed) log.erase(log.begin() + 1);
    EXPECT_EQ(log, expected);
    EXPECT_NE(access(replay.socket().c_str(), F_OK), 0);
}

// One command and its reply, from the client's connect to its close of both channels.
std::vector<Entry> one_command(uint64_t at, uint8_t data_byte, const Bytes &command,
                               const Bytes &reply) {
    return {note(at, NoteKind::kConnect),
            note(at + 1, NoteKind::kEventChannel, data_byte),
            to_daemon(at + 2, Interface::kCommand, command),
            from_daemon(at + 3, Interface::kCommand, reply),
            note(at + 4, NoteKind::kClose, 0, Interface::kCommand, Side::kLibrary),
            note(at + 5, NoteKind::kClose, 0, Interface::kEvent, Side::kLibrary)};
}

// Each client that connects gets the next session of the capture; the last one ends the replay.
TEST(SimulatorReplay, EachClientGetsTheNextSession) {
    std::vector<Entry> entries = one_command(0, 1, kSelftest, kOk);
    const Bytes dimensions = words({ZVTE_CMD_GET_SENSOR_DIMENSIONS});
    const Bytes failure = words({ZVTE_RESPONSE_FAILURE});
    for (const Entry &entry : one_command(1000, 2, dimensions, failure)) entries.push_back(entry);
    Replay replay(entries);
    ASSERT_TRUE(replay.start()) << replay.process->err();
    const std::pair<Bytes, Bytes> exchanges[] = {{kSelftest, kOk}, {dimensions, failure}};
    for (size_t i = 0; i < 2; ++i) {
        WireClient client(replay.socket());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.data_byte(), i + 1);
        client.send(exchanges[i].first);
        EXPECT_EQ(client.read(client.command(), 4), exchanges[i].second);
    }
    ASSERT_TRUE(replay.process->wait(kLimit));
    EXPECT_EQ(replay.process->exit_code(), 0) << replay.process->err();
    const std::vector<std::string> expected = {
        "listening on " + replay.socket() + " (replaying " + replay.capture() + ", 2 session(s))",
        "client 1 connected; event channel passed (data byte 1)",
        "client 1: selftest (8) as recorded",
        "client 1: the end of its session in the capture; closing both channels",
        "client 2 connected; event channel passed (data byte 2)",
        "client 2: get-sensor-dimensions (14) as recorded",
        "client 2: the end of its session in the capture; closing both channels",
        "the end of the capture: every session replayed",
        "stopped; removed " + replay.socket(),
    };
    EXPECT_EQ(replay.log(), expected);
}

// The library, through zvtctl, gets from the replay what the capture holds.
TEST(SimulatorReplay, ZvtctlGetsTheRecordedResult) {
    std::vector<Entry> entries = one_command(0, 0, kSelftest, kOk);
    entries.insert(entries.begin() + 4, from_daemon(3, Interface::kEvent, kSelftestResult));
    Replay replay(entries);
    ASSERT_TRUE(replay.start()) << replay.process->err();
    const Finished finished = run({zvtctl_path(), "--socket", replay.socket(), "selftest"}, kLimit);
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out, "selftest: OK\nevent ZVTE_CB_SELFTESTRESULT: qualifier 0, result 5\n");
    ASSERT_TRUE(replay.process->wait(kLimit));
    EXPECT_EQ(replay.process->exit_code(), 0) << replay.process->err();
}

// A client that departs from the capture, and the message it gets.
struct Difference {
    const char *what;
    std::function<void(WireClient &)> drive;
    std::string message;
};

std::vector<Difference> differences() {
    const auto answered = [](WireClient &client) {
        client.send(kVerify);
        client.read(client.command(), 4);
        client.send(kSelftest);
        client.read(client.command(), 4);
        client.send(kInjection);
        client.read(client.command(), 4);
        client.read(client.event(), kSelftestResult.size() + kDimensions.size() + 4);
    };
    const Bytes other_user = concat({words({ZVTE_CMD_VERIFY_USER}), block(text("guest")),
                                     block(text("unlock"))});
    return {
        {"another command",
         [=](WireClient &client) {
             client.send(kVerify);
             client.read(client.command(), 4);
             client.send(words({ZVTE_CMD_GET_SENSOR_DIMENSIONS}));
         },
         "replay: client 1, command 2 (byte 23): recorded selftest (8) 08000000, came "
         "get-sensor-dimensions (14) 0e000000"},
        {"the command with another payload",
         [=](WireClient &client) { client.send(other_user); },
         "replay: client 1, command 1 (byte 0): recorded verify-user (2) "
         "02000000050000006f776e657206000000756e6c6f636b, came verify-user (2) "
         "0200000005000000677565737406000000756e6c6f636b"},
        {"an unknown command word",
         [=](WireClient &client) { client.send(words({99})); },
         "replay: client 1, command 1 (byte 0): recorded verify-user (2) "
         "02000000050000006f776e657206000000756e6c6f636b, came unknown command word 99 "
         "63000000"},
        {"a close in place of a command",
         [=](WireClient &client) {
             client.send(kVerify);
             client.read(client.command(), 4);
             client.close_command();
         },
         "replay: client 1, command 2 (byte 23): recorded selftest (8) 08000000, came the "
         "client's close"},
        {"a command cut short by a close",
         [=](WireClient &client) {
             client.send(Bytes(kVerify.begin(), kVerify.begin() + 10));
             client.close_command();
         },
         "replay: client 1, command 1 (byte 0): recorded verify-user (2) "
         "02000000050000006f776e657206000000756e6c6f636b, came verify-user (2) cut short "
         "02000000050000006f77"},
        {"another answer",
         [=](WireClient &client) {
             answered(client);
             zvt_test::write_all(client.event(), block({9, 9}));
         },
         "replay: client 1, answer 1 (byte 0): recorded answer to ZVTE_CB_INJECTIMAGE (12) "
         "0400000001020304, came answer to ZVTE_CB_INJECTIMAGE (12) 020000000909"},
        {"a command where the capture has the close",
         [=](WireClient &client) {
             answered(client);
             zvt_test::write_all(client.event(), kImageAnswer);
             client.send(kSelftest);
         },
         "replay: client 1, command 4 (byte 31): recorded the client's close, came selftest "
         "(8) 08000000"},
    };
}

// A client that departs from the capture gets one message naming the frame's place, what was
// recorded and what came, and exit 9.
TEST(SimulatorReplay, ADifferenceEndsTheReplayWithOneMessage) {
    for (const Difference &c : differences()) {
        SCOPED_TRACE(c.what);
        Replay replay(session());
        ASSERT_TRUE(replay.start({"--replay-pace", "asap"})) << replay.process->err();
        WireClient client(replay.socket());
        ASSERT_TRUE(client.connected());
        c.drive(client);
        ASSERT_TRUE(replay.process->wait(kLimit));
        EXPECT_EQ(replay.process->exit_code(), 9);
        EXPECT_EQ(replay.process->err(), "zvt_simulator: " + c.message + "\n");
        EXPECT_EQ(replay.log().back(), "stopped; removed " + replay.socket());
    }
}

// A file the capture reader refuses, and a capture whose commands or answers end inside a
// frame, are refused with the offset, before the path is listened on.
TEST(SimulatorReplay, RefusesACutCaptureBeforeServing) {
    std::vector<Entry> cut_command = session();
    cut_command.resize(3);  // up to the first part of verify-user
    std::vector<Entry> cut_answer = session();
    cut_answer.resize(13);
    cut_answer.back().bytes.resize(6);  // the answer's length word and two of its four bytes
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        std::string problem;
    } cases[] = {
        {"commands", cut_command,
         "at byte 0 of client 1's commands: the capture ends inside command 1, verify-user (2), "
         "after 6 bytes"},
        {"answers", cut_answer,
         "at byte 0 of client 1's answers: the capture ends inside answer 1, answer to "
         "ZVTE_CB_INJECTIMAGE (12), after 6 bytes"},
        {"a file cut inside a block", session(), ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Replay replay(c.entries);
        if (c.problem.empty()) {
            // The last block loses its last 10 bytes.
            const off_t last = replay.offsets[replay.offsets.size() - 2];
            const off_t size = replay.offsets.back();
            ASSERT_EQ(truncate(replay.capture().c_str(), size - 10), 0);
            c.problem = "at byte " + std::to_string(last) + ": the file ends inside a block (" +
                        std::to_string(size - 10 - last) + " of " + std::to_string(size - last) +
                        " bytes)";
        }
        const Finished finished = run(replay.argv(), kLimit);
        EXPECT_EQ(finished.exit_code, 6);
        EXPECT_EQ(finished.err,
                  "zvt_simulator: cannot replay " + replay.capture() + ": " + c.problem + "\n");
        EXPECT_EQ(finished.out, "");
        EXPECT_NE(access(replay.socket().c_str(), F_OK), 0);
    }
}

// Seconds from before the connect until the event recorded at offset_ns arrives, the capture's
// last packet.
double event_arrival(const std::vector<std::string> &pace, uint64_t offset_ns) {
    Replay replay({note(0, NoteKind::kConnect), note(0, NoteKind::kEventChannel),
                   from_daemon(offset_ns, Interface::kEvent, kSelftestResult)});
    EXPECT_TRUE(replay.start(pace));
    const auto before = std::chrono::steady_clock::now();
    WireClient client(replay.socket());
    EXPECT_EQ(client.read(client.event(), kSelftestResult.size(), 120000), kSelftestResult);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
    // The capture ends there: the simulator closes both channels.
    EXPECT_TRUE(client.closed_by_peer(client.command()));
    EXPECT_TRUE(client.closed_by_peer(client.event()));
    EXPECT_TRUE(replay.process->wait(kLimit));
    EXPECT_EQ(replay.process->exit_code(), 0);
    return took.count();
}

// asap sends an event recorded a minute in at once; the recorded pace no earlier than its
// time, taken as twenty times what asap took (and at least a fifth of a second).
TEST(SimulatorReplay, PacesEventsAsRecordedOrAsFastAsTheClientReads) {
    const double asap = event_arrival({"--replay-pace", "asap"}, 60000000000u);
    EXPECT_LT(asap, 60);
    const double offset = std::max(0.2, 20 * asap);
    const double recorded = event_arrival({}, static_cast<uint64_t>(offset * 1e9));
    EXPECT_GE(recorded, offset);
}

// Only recorded and asap.
TEST(SimulatorReplay, RefusesAnUnknownPace) {
    Replay replay(session());
    const Finished finished = run(replay.argv({"--replay-pace", "slow"}), kLimit);
    EXPECT_EQ(finished.exit_code, 2);
    EXPECT_EQ(finished.err,
              "zvt_simulator: --replay-pace expects recorded or asap, not 'slow' (see --help)\n");
}

}  // namespace
}  // namespace zvt_tools_test
