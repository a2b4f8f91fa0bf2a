// The simulator against a client made of plain POSIX calls: the exact bytes of every reply and
// event, the log of each exchange, the subscription rate, image injection, one client at a time,
// the stop on SIGINT and SIGTERM, what it does with the path it is given, and its options.

#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"
#include "wire_client.h"
#include "zvte.h"

namespace zvt_tools_test {
namespace {

using zvt_test::concat;
using zvt_test::words;

// Speaks the simulator's protocol byte by byte, without the library, and checks what comes back on
// the two channels, what is logged, and how the process starts and ends. A client connects to the
// socket, receives its event channel, writes requests on the command channel and reads the reply
// there; events arrive on the event channel, which also carries injection answers back. The later
// tests start the program directly to check its exit codes, its messages and what happens to the
// file at its socket path. Tests often wait for a log line before the next step, because reading
// bytes does not prove that the simulator has finished the step behind them.
constexpr uint32_t kOk = ZVTE_RESPONSE_OK;
constexpr uint32_t kFailure = ZVTE_RESPONSE_FAILURE;
constexpr uint32_t kNotSupported = ZVTE_RESPONSE_NOT_SUPPORTED;
// The size the simulator uses without --dimensions. Both values travel as single bytes, and an
// image has 128 * 160 = 20480 pixels.
constexpr uint8_t kWidth = 128;
constexpr uint8_t kHeight = 160;

// The simulated sensor's information record, byte for byte.
Bytes sensor_record() {
    // Low byte first: 57 0A is the identifier 0x0A57.
    Bytes record = {0x57, 0x0A};
    // The explicit length 7 keeps the closing NUL, which is part of the record; built from the
    // literal alone, the string would end before it. The two longer strings below do the same with
    // 12 and 8.
    const Bytes lot = text(std::string("ZS4821\0", 7));
    record.insert(record.end(), lot.begin(), lot.end());
    record.insert(record.end(), {17, 12, 30});
    const Bytes stamp = text(std::string("20240611093\0", 12));
    record.insert(record.end(), stamp.begin(), stamp.end());
    record.insert(record.end(), {0x02, 0x01});
    const Bytes companion = text(std::string("CC7316A\0", 8));
    record.insert(record.end(), companion.begin(), companion.end());
    const Bytes vendor = {0x5A, 0x56, 0x01, 0x03, 0x00, 0x2A};
    record.insert(record.end(), vendor.begin(), vendor.end());
    // The parts so far make 2 + 7 + 3 + 12 + 2 + 8 + 6 = 40 bytes. Zeros fill the record up to 54,
    // and the last two bytes bring it to 56.
    record.resize(54, 0);
    record.insert(record.end(), {6, 0});
    return record;
}

// The 18 words, 72 bytes, that the simulator reports until a client stores another configuration.
Bytes default_navigation() {
    return words({0, 0, 1, 20, 24, 30, 300, 600, 8, 8, 6, 6, 3, 3, 2, 2, 0, 0});
}

// The dead pixels of a 128x160 sensor, (x, y) pairs.
const Bytes kDeadPixels = {27, 27, 93, 46, 53, 84, 109, 105, 15, 129, 74, 146};

// An empty events field is a statement too: the test then expects silence on the event channel.
struct Exchange {
    const char *name;
    Bytes request;
    Bytes reply;   // reply items and the response code
    Bytes events;  // everything that follows on the event channel
};

TEST(SimulatorWire, EveryCommandAnswersWithItsReplyAndEvents) {
    // The option's value is RESULT or RESULT:QUALIFIER, while the event carries the qualifier
    // first. So checkerboardtest=5:1 comes back as the words 7, 1, 5, and imagequalitytest=7, with
    // no qualifier, as 8, 0, 7. The selftest has no option and reports 0, 0.
    Simulator simulator({"--test-result", "checkerboardtest=5:1", "--test-result",
                         "imagequalitytest=7", "--test-result", "imagecapacitancetest=9:3",
                         "--test-result", "resetpixeltest=5:1", "--test-result",
                         "afdcalibrationtest=11", "--test-result",
                         "afdcalibrationrubberstamptest=12:4", "--test-result",
                         "afdrubberstamptest=0xFFFFFFFF:2"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());

    // The 16-byte token of a successful verification. It travels as a block, so a length word
    // precedes it; the stranger's event has only a length word of 0 there.
    const Bytes token = concat({u64(0x2e7342a1a860d5cbULL), u64(1)});
    // An enrolled user and a stranger both get OK, and only the events tell them apart: word 4
    // first, then word 3 with the outcome. "owners" makes sure that a user id which merely begins
    // with an enrolled one is not accepted. Strings of the upgrade request include their closing
    // NUL.
    const std::vector<Exchange> exchanges = {
        {"selftest", words({8}), words({kOk}), words({6, 0, 0})},
        {"checkerboardtest", words({9}), words({kOk}), words({7, 1, 5})},
        {"imagequalitytest", words({10}), words({kOk}), words({8, 0, 7})},
        {"imagecapacitancetest", words({11}), words({kOk}), words({9, 3, 9})},
        {"resetpixeltest", words({22}), words({kOk}), words({13, 1, 5})},
        {"afdcalibrationtest", words({23}), words({kOk}), words({14, 0, 11})},
        {"afdcalibrationrubberstamptest", words({24}), words({kOk}), words({15, 4, 12})},
        {"afdrubberstamptest", words({25}), words({kOk}), words({16, 2, 0xFFFFFFFF})},
        {"verify-user enrolled",
         concat({words({2}), block(text("owner")), block(text("demo"))}), words({kOk}),
         concat({words({4, 0}), words({3, 0}), u64(1), u64(0xa692f75ab08b8cf4ULL),
                 block(token)})},
        {"verify-user stranger",
         concat({words({2}), block(text("stranger")), block({})}), words({kOk}),
         concat({words({4, 0}), words({3, 1}), u64(0), u64(0), words({0})})},
        {"is-user-id-valid enrolled", concat({words({4}), block(text("owner"))}), words({kOk}),
         concat({words({5}), Bytes{1}})},
        {"is-user-id-valid stranger", concat({words({4}), block(text("owners"))}), words({kOk}),
         concat({words({5}), Bytes{0}})},
        {"is-user-id-valid empty", concat({words({4}), block({})}), words({kOk}),
         concat({words({5}), Bytes{0}})},
        {"capture", words({6, 2}), words({kOk}), {}},
        {"authenticator-cancel", words({3}), words({kOk}), {}},
        {"sensor-test-cancel", words({7}), words({kOk}), {}},
        {"stop-imageinjection", words({21}), words({kOk}), {}},
        {"stop-imagesubscription", words({13}), words({kOk}), {}},
        {"get-sensor-dimensions", words({14}), words({kOk}),
         concat({words({11}), Bytes{kWidth, kHeight}})},
        {"legacy-db-pre-upgrade", words({15}), concat({u64((2ULL << 32) | 3), words({kOk})}), {}},
        {"legacy-db-upgrade",
         concat({words({16}), block({1, 2}), words({0xFFFFFFF9}), block(text(std::string("abc\0", 4)))}),
         words({3, 7, 8, 9, kOk}), {}},
        {"set-navigation-enabled", words({17, 1}), words({kOk}), {}},
        {"get-navigation-config", words({19}), concat({default_navigation(), words({kOk})}), {}},
        {"get-sensor-info", words({26}), concat({sensor_record(), words({kOk})}), {}},
        {"unknown command word 5", words({5}), words({kNotSupported}), {}},
    };
    // All exchanges share one client, so a surplus or missing byte would also upset the rows after
    // it.
    for (const Exchange &exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        client.send(exchange.request);
        EXPECT_EQ(client.read(client.command(), exchange.reply.size()), exchange.reply);
        EXPECT_EQ(client.read(client.event(), exchange.events.size()), exchange.events);
        // An event may come after the reply, so the event channel gets 30 ms to show a surplus
        // one. By then a surplus reply would have arrived as well, and the command channel is
        // checked without a further wait.
        EXPECT_TRUE(client.silent(client.event(), 30));
        EXPECT_TRUE(client.silent(client.command(), 0));
    }
}

TEST(SimulatorWire, LogShowsEachExchange) {
    Simulator simulator;
    {
        WireClient client(simulator.socket_path());
        ASSERT_TRUE(client.connected());
        client.send(words({8}));
        ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
        ASSERT_EQ(client.read(client.event(), 12), words({6, 0, 0}));
        ASSERT_TRUE(simulator.wait_for_log("ZVTE_CB_SELFTESTRESULT"));
        client.send(concat({words({16}), block(text("db")), words({7}), block(text(std::string("/x\0", 3)))}));
        ASSERT_EQ(client.read(client.command(), 20), words({3, 7, 8, 9, kOk}));
        client.send(words({6, 1}));
        ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    }
    ASSERT_TRUE(simulator.wait_for_log("client 1 disconnected"));
    const std::vector<std::string> expected = {
        "client 1 connected; event channel passed",
        "client 1: command selftest (8)",
        "client 1: response OK",
        "client 1: event ZVTE_CB_SELFTESTRESULT (6): qualifier 0, result 0",
        "client 1: command legacy-db-upgrade (16): data \"db\", value 7, path \"/x\"",
        "client 1: reply items: finger id count 3, finger ids 7, 8, 9",
        "client 1: response OK",
        "client 1: command capture (6): flags 1",
        "client 1: response OK",
        "client 1 disconnected",
    };
    EXPECT_EQ(simulator.log_lines(), expected);
}

TEST(SimulatorWire, NavigationConfigurationIsKeptAcrossClients) {
    Simulator simulator;
    // Differs from the default configuration, so a simulator that forgot it would be caught. The
    // 0xFFFFFFFF checks that a word with all bits set comes back unchanged.
    const Bytes config = words({1, 0, 1, 0xFFFFFFFF, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 0});
    {
        WireClient first(simulator.socket_path());
        ASSERT_TRUE(first.connected());
        first.send(concat({words({18}), config}));
        EXPECT_EQ(first.read(first.command(), 4), words({kOk}));
    }
    // The first client has to be gone by now, since a second one is not served before that; the
    // block above sees to it.
    WireClient second(simulator.socket_path());
    ASSERT_TRUE(second.connected());
    second.send(words({19}));
    // 18 configuration words and the response code: 19 * 4 = 76 bytes.
    EXPECT_EQ(second.read(second.command(), 76), concat({config, words({kOk})}));
}

// option only labels the row in a failure message; the options that take effect are those given to
// the simulator at the start of the test.
struct Override {
    const char *option;
    Bytes request;
    Bytes reply;
};

// Reply items still precede the response code, because the library reads them first; events
// of a command that was not answered with OK are not sent.
TEST(SimulatorWire, ResponseOverridesKeepReplyItemsAndDropEvents) {
    Simulator simulator({"--respond", "selftest=failure", "--respond",
                         "get-sensor-info=not-supported", "--respond", "get-navigation-config=7",
                         "--respond", "ZVTE_CMD_LEGACY_DB_UPGRADE=failure", "--respond",
                         "18=not-supported", "--respond", "get-sensor-dimensions=-1"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    const std::vector<Override> overrides = {
        {"selftest=failure", words({8}), words({kFailure})},
        {"get-sensor-info=not-supported", words({26}), concat({sensor_record(), words({kNotSupported})})},
        {"get-navigation-config=7", words({19}), concat({default_navigation(), words({7})})},
        {"legacy-db-upgrade=failure",
         concat({words({16}), block({}), words({0}), block(text(std::string("\0", 1)))}),
         words({3, 7, 8, 9, kFailure})},
        {"config-navigation=not-supported", concat({words({18}), words({1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                        1, 1, 1, 1, 1, 1, 1, 1, 1})}),
         words({kNotSupported})},
        {"get-sensor-dimensions=-1", words({14}), words({0xFFFFFFFF})},
        // The refused configuration was not stored.
        {"configuration unchanged", words({19}), concat({default_navigation(), words({7})})},
    };
    for (const Override &override_case : overrides) {
        SCOPED_TRACE(override_case.option);
        client.send(override_case.request);
        EXPECT_EQ(client.read(client.command(), override_case.reply.size()), override_case.reply);
        EXPECT_TRUE(client.silent(client.event(), 50));
    }
    EXPECT_TRUE(simulator.wait_for_log("client 1: response code 0xFFFFFFFF"));
    EXPECT_TRUE(simulator.wait_for_log("client 1: response FAILURE"));
    EXPECT_TRUE(simulator.wait_for_log("client 1: response NOT_SUPPORTED"));
}

// One image event without its leading word; blob and dead are kept without their length words.
struct Frame {
    uint32_t state = 0;
    uint32_t sequence = 0;
    Bytes blob;
    Bytes dead;
};

// Reads one image event in wire order: a 16-byte head (event word, state, sequence, blob length),
// the blob, then a length word and the dead pixels. Returns false when a part comes up short.
// timeout_ms applies to the head only; the other reads use the client's own default.
bool read_frame(WireClient &client, Frame *frame, int timeout_ms = 5000) {
    const Bytes head = client.read(client.event(), 16, timeout_ms);
    if (head.size() != 16) return false;
    uint32_t word, blob_length;
    memcpy(&word, head.data(), 4);
    memcpy(&frame->state, head.data() + 4, 4);
    memcpy(&frame->sequence, head.data() + 8, 4);
    memcpy(&blob_length, head.data() + 12, 4);
    // A wrong word fails the test without ending the read, so the message shows which event came
    // instead.
    EXPECT_EQ(word, static_cast<uint32_t>(ZVTE_CB_IMAGESUBSCRIPTIONRESULT));
    frame->blob = client.read(client.event(), blob_length);
    const Bytes dead_length = client.read(client.event(), 4);
    if (frame->blob.size() != blob_length || dead_length.size() != 4) return false;
    uint32_t length;
    memcpy(&length, dead_length.data(), 4);
    frame->dead = client.read(client.event(), length);
    return frame->dead.size() == length;
}

TEST(SimulatorWire, SubscriptionStreamsFingerprintFramesAtTheSetRateUntilStopped) {
    Simulator simulator({"--frame-rate", "50"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    client.send(words({12}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));

    // Taken after the OK has been read, so the first frame may already be on its way.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Frame> frames(6);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(read_frame(client, &frames[i])) << "frame " << i;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Five periods of 20 ms lie between the first and the sixth frame.
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));

    // 20480 pixels; with its four leading bytes the blob has 20484.
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Frame &frame = frames[i];
        EXPECT_EQ(frame.state, 1u);
        EXPECT_EQ(frame.sequence, i);
        ASSERT_EQ(frame.blob.size(), 4 + pixels);
        EXPECT_EQ(Bytes(frame.blob.begin(), frame.blob.begin() + 4),
                  (Bytes{kWidth, kHeight, 1, 8}));
        EXPECT_EQ(frame.dead, kDeadPixels);
        // The pairs are x, then y, and the pixel lies at 4 + y * width + x. The first pair (27,
        // 27) gives 4 + 27 * 128 + 27 = 3487. A pixel listed as dead must be 0 in the image
        // itself.
        for (size_t d = 0; d < kDeadPixels.size(); d += 2) {
            EXPECT_EQ(frame.blob[4 + kDeadPixels[d + 1] * kWidth + kDeadPixels[d]], 0);
        }
        // Ridges and valleys: around its mean, the middle of the finger holds plenty of both.
        std::vector<uint8_t> middle;
        // Rows 40 to 119 and columns 32 to 95, which is 80 * 64 = 5120 pixels. The border is left
        // out because the finger need not reach it.
        for (int y = kHeight / 4; y < kHeight * 3 / 4; ++y) {
            for (int x = kWidth / 4; x < kWidth * 3 / 4; ++x) {
                middle.push_back(frame.blob[4 + y * kWidth + x]);
            }
        }
        double mean = 0;
        for (uint8_t value : middle) mean += value;
        mean /= middle.size();
        size_t dark = 0, light = 0;
        for (uint8_t value : middle) {
            // A comparison adds 1 or 0, so these count the pixels more than 30 levels below or
            // above the mean. Each side must exceed a fifth of the middle, 1024 pixels; a flat
            // image would have none.
            dark += value < mean - 30;
            light += value > mean + 30;
        }
        EXPECT_GT(dark, middle.size() / 5);
        EXPECT_GT(light, middle.size() / 5);
        if (i > 0) {
            // Counts the pixels that differ from the frame before, starting at 4 to skip the
            // header. More than 20480 / 4 = 5120 must change, so a repeated image, or one with a
            // little noise, does not pass.
            size_t changed = 0;
            for (size_t p = 4; p < frame.blob.size(); ++p) {
                changed += frame.blob[p] != frames[i - 1].blob[p];
            }
            EXPECT_GT(changed, pixels / 4) << "the ridges move from frame to frame";
        }
    }

    client.send(words({13}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    // The frames the socket already held when the OK came may still be read (a slow reader
    // leaves many there), and one frame already on its way; then nothing more.
    int queued = 0;
    // The number of bytes waiting unread on the event channel just after the OK was read. It is
    // the allowance for late frames below.
    ASSERT_EQ(ioctl(client.event(), FIONREAD, &queued), 0);
    size_t late_bytes = 0, last_size = 0;
    uint32_t sequence = frames.back().sequence;
    Frame frame;
    // 150 ms is more than seven frame periods at this rate, so a stream still running would not
    // look silent.
    while (!client.silent(client.event(), 150)) {
        ASSERT_TRUE(read_frame(client, &frame));
        // Late frames must follow on from the last one read, without a gap or a repeat.
        EXPECT_EQ(frame.sequence, ++sequence);
        last_size = 16 + frame.blob.size() + 4 + frame.dead.size();
        late_bytes += last_size;
    }
    // Without its last frame, what came late must fit into what was queued. A frame takes 16 +
    // 20484 + 4 + 12 = 20516 bytes: with one queued, a second may still arrive (41032 - 20516 =
    // 20516), but a third would exceed the allowance. If nothing came late, both sums are 0.
    EXPECT_LE(late_bytes - last_size, static_cast<size_t>(queued))
        << "a frame begun after the stop's OK";

    // A new subscription counts from 0 again.
    client.send(words({12}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    ASSERT_TRUE(read_frame(client, &frame));
    EXPECT_EQ(frame.sequence, 0u);
}

TEST(SimulatorWire, DimensionsOptionShapesEventsAndFrames) {
    // A width above 127 shows that the byte is treated as unsigned: 192 is C0, 80 is 50.
    Simulator simulator({"--dimensions", "192x80"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    client.send(words({14}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    EXPECT_EQ(client.read(client.event(), 6), concat({words({11}), Bytes{0xC0, 0x50}}));
    client.send(words({12}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    Frame frame;
    ASSERT_TRUE(read_frame(client, &frame));
    ASSERT_EQ(frame.blob.size(), 4u + 192 * 80);
    EXPECT_EQ(Bytes(frame.blob.begin(), frame.blob.begin() + 4), (Bytes{192, 80, 1, 8}));
    // Still six pairs of two bytes; the number of dead pixels is the same as at the default size.
    EXPECT_EQ(frame.dead.size(), 12u);
}

// The length of the image sent back and the log line it must cause. The simulator judges an answer
// by its length alone in these rows: the full 20480 bytes, none, or something else.
struct InjectionAnswer {
    size_t length;
    const char *log;
};

TEST(SimulatorWire, InjectionRequestReadsTheAnswerBack) {
    Simulator simulator;
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    const std::vector<InjectionAnswer> answers = {
        {20480, "client 1: injection answer: 20480 bytes, a 128x160 image"},
        {0, "client 1: injection answer: no image"},
        {3, "client 1: injection answer: 3 bytes, not a 128x160 image (20480 bytes)"},
    };
    for (const InjectionAnswer &answer : answers) {
        SCOPED_TRACE(answer.log);
        client.send(words({20}));
        ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
        ASSERT_EQ(client.read(client.event(), 4), words({12}));
        // The answer goes back on the event channel, length word first; for the empty answer that
        // word is all there is. The bytes of a wrong-sized answer must be consumed too, or the
        // simulator would misread the next answer.
        zvt_test::write_all(client.event(), block(Bytes(answer.length, 0x80)));
        EXPECT_TRUE(simulator.wait_for_log(answer.log));
    }
    // Events after an answer flow as before.
    client.send(words({8}));
    EXPECT_EQ(client.read(client.command(), 4), words({kOk}));
    EXPECT_EQ(client.read(client.event(), 12), words({6, 0, 0}));
}

// A client that leaves while it answers: what it sent is still taken, not cut off by the close.
TEST(SimulatorWire, InjectionAnswerOfAClientThatLeavesIsStillRead) {
    Simulator simulator;
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    client.send(words({20}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    ASSERT_EQ(client.read(client.event(), 4), words({12}));
    client.close_command();
    usleep(100 * 1000);  // the simulator sees the command channel end first
    // Six bytes on the wire: a length word of 2 and the two bytes.
    const Bytes answer = block({1, 2});
    // With MSG_NOSIGNAL a channel closed at the other end shows up as a failed send and the
    // message below, instead of a SIGPIPE that would kill the test program.
    EXPECT_EQ(::send(client.event(), answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()))
        << "the event channel was closed before the answer came";
    client.close_event();
    ASSERT_TRUE(simulator.wait_for_log("client 1 disconnected"));
    const std::vector<std::string> lines = simulator.log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The line before the disconnection, so the answer was read before the client was given up.
    EXPECT_EQ(lines[lines.size() - 2],
              "client 1: injection answer: 2 bytes, not a 128x160 image (20480 bytes)");
}

TEST(SimulatorWire, ServesOneClientAtATime) {
    Simulator simulator;
    // Held by pointer so that the test can end this client in the middle with reset().
    auto first = std::make_unique<WireClient>(simulator.socket_path());
    ASSERT_TRUE(first->connected());
    // The connection itself is accepted by the listening socket's queue. What the client lacks is
    // its event channel, which the simulator passes only when it begins to serve it; 300 ms is how
    // long the client waits for that.
    WireClient second(simulator.socket_path(), 300);
    EXPECT_FALSE(second.connected()) << "the second client waits while the first is served";
    first.reset();
    // The same connection is used, not a new one: the queued client must be taken as soon as the
    // first is gone.
    ASSERT_TRUE(second.receive_event_channel(10000));
    second.send(words({8}));
    EXPECT_EQ(second.read(second.command(), 4), words({kOk}));
    EXPECT_TRUE(simulator.wait_for_log("client 2: response OK"));
}

// A client that goes with the descriptor message unread, as a bare probe does, closed before it
// took the event channel, also when the message went out before it closed.
TEST(SimulatorWire, AClientThatNeverTookTheEventChannelIsSaidSo) {
    Simulator simulator;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, simulator.socket_path().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_TRUE(simulator.wait_for_log("client 1 connected; event channel passed"));
    close(fd);
    ASSERT_TRUE(simulator.wait_for_log("client 1: closed before taking the event channel"));
    EXPECT_EQ(simulator.log_lines(), (std::vector<std::string>{"client 1 connected; event channel passed",
                                                               "client 1: closed before taking the event channel"}));
}

// A client that closes its event channel while frames stream must not bring the daemon down
// (no SIGPIPE); its commands are still answered and later events are dropped.
TEST(SimulatorWire, SurvivesAClientThatClosesItsEventChannel) {
    Simulator simulator({"--frame-rate", "200"});
    WireClient client(simulator.socket_path());
    ASSERT_TRUE(client.connected());
    client.send(words({12}));
    ASSERT_EQ(client.read(client.command(), 4), words({kOk}));
    Frame frame;
    // One frame is read first, so that the stream is known to be running when the channel closes.
    ASSERT_TRUE(read_frame(client, &frame));
    client.close_event();
    // The simulator notices the closed channel only when it next uses it. Waiting for the line
    // makes sure that the selftest result below meets a channel already known to be closed.
    EXPECT_TRUE(simulator.wait_for_log("client 1: event channel closed by the client"));
    client.send(words({8}));
    EXPECT_EQ(client.read(client.command(), 4), words({kOk}));
    EXPECT_TRUE(simulator.wait_for_log("client 1: event channel closed; dropped ZVTE_CB_SELFTESTRESULT"));
    EXPECT_FALSE(simulator.process().exited());
}

// An empty request means that no client connects at all.
struct StopCase {
    const char *name;
    int signal_number;
    std::vector<std::string> options;
    Bytes request;  // what the client sends before the signal
};

// Whatever the daemon is waiting on (a client, a command, a stalled exchange, a client that does
// not read its events), a signal ends it within moments, with exit status 0 and no socket left.
TEST(SimulatorWire, StopsOnSignalAndRemovesItsSocket) {
    const std::vector<StopCase> cases = {
        {"SIGTERM, no client", SIGTERM, {}, {}},
        {"SIGINT, idle client", SIGINT, {}, words({8})},
        {"SIGTERM, stalled command", SIGTERM, {"--fault", "selftest=stall"}, words({8})},
        {"SIGINT, frames nobody reads", SIGINT, {"--frame-rate", "1000"}, words({12})},
        {"SIGTERM, injection unanswered", SIGTERM, {}, words({20})},
    };
    for (const StopCase &stop : cases) {
        SCOPED_TRACE(stop.name);
        // The simulator ends with its row, so each row needs its own.
        Simulator simulator(stop.options);
        std::unique_ptr<WireClient> client;
        if (!stop.request.empty()) {
            client = std::make_unique<WireClient>(simulator.socket_path());
            ASSERT_TRUE(client->connected());
            client->send(stop.request);
            // The signal must meet a simulator that is busy with this command, not one that has
            // yet to read it.
            ASSERT_TRUE(simulator.wait_for_log("client 1: command"));
            // Let the event thread fill the socket buffer or block on its read.
            usleep(200 * 1000);
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(simulator.stop(stop.signal_number));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(simulator.process().exit_code(), 0);
        struct stat info;
        // stat() has to fail: the simulator removed its socket file before it ended.
        EXPECT_NE(stat(simulator.socket_path().c_str(), &info), 0);
        const std::vector<std::string> lines = simulator.log_lines();
        ASSERT_GE(lines.size(), 2u);
        // The signal is named on the last line but one, and the removal of the socket on the last.
        EXPECT_EQ(lines[lines.size() - 2],
                  std::string("stopping on ") + (stop.signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
        EXPECT_EQ(lines.back(), "stopped; removed " + simulator.socket_path());
        if (client) {
            // A client still connected must see the end of its command channel rather than wait on
            // it.
            EXPECT_TRUE(client->closed_by_peer(client->command()));
        }
    }
}

// args is the whole command line, program first. The exit code is 2 for a mistake in the options
// and 8 for a path that cannot be bound.
struct BadStart {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
};

// Each failure to start is one line of its own: an unknown option is named as one, and a bind
// error carries no record of the library's before it.
TEST(SimulatorWire, RejectsBadOptionsAndUnusablePathsInOneLine) {
    const std::string sim = simulator_path();
    zvt_test::TempDir dir;  // it creates a missing socket folder, but not its parents
    const std::vector<BadStart> cases = {
        {{sim, "--fault", "selftest=explode"}, 2,
         "zvt_simulator: unknown fault 'explode' (close-event, close-command or stall) (see --help)\n"},
        {{sim, "--respond", "frobnicate=failure"}, 2,
         "zvt_simulator: unknown command 'frobnicate' (see --help)\n"},
        {{sim, "--test-result", "capture=1"}, 2,
         "zvt_simulator: 'capture' is not a sensor test (see --help)\n"},
        {{sim, "--dimensions", "256x10"}, 2,
         "zvt_simulator: --dimensions expects WIDTHxHEIGHT, each from 1 to 255 (see --help)\n"},
        {{sim, "--socket"}, 2, "zvt_simulator: --socket needs a value (see --help)\n"},
        {{sim, "--bogus"}, 2, "zvt_simulator: unknown option '--bogus' (see --help)\n"},
        {{sim, "--json=1"}, 2, "zvt_simulator: --json takes no value (see --help)\n"},
        {{sim, "--socket", dir.path("missing/run/socket")}, 8,
         "zvt_simulator: cannot create " + dir.path("missing/run") +
             ": No such file or directory\n"},
    };
    for (const BadStart &bad : cases) {
        SCOPED_TRACE(bad.args[1] + " " + (bad.args.size() > 2 ? bad.args[2] : ""));
        const Finished finished = run(bad.args);
        EXPECT_EQ(finished.exit_code, bad.exit_code);
        // One message: no record of the library's before it.
        EXPECT_EQ(finished.err, bad.err);
        EXPECT_EQ(finished.out, "");
    }
}

// A socket file bound by the test and closed again: nobody listens on it.
void bind_stale_socket(const std::string &path) {
    // Bound but never listened on, and close() leaves the file in place: what remains is what a
    // daemon that died without cleaning up would leave.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts as zeros and the last byte is not written, so the path always ends with
    // a NUL.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // A failed ASSERT leaves only this function, and the macro requires one that returns void; the
    // test that called it goes on with the failure recorded.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(fd);
}

// Tells whether the file at a path is still the same one, which a test for existence could not.
// lstat() looks at the entry itself and does not follow a symbolic link. 0 stands for nothing
// there.
ino_t inode_of(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Gives an empty string if the file cannot be opened, so a comparison with expected text then
// fails.
std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// prepare is a plain function pointer, so it takes lambdas without captures as well as
// bind_stale_socket. err is only the end of the message, because the path in front of it differs
// from run to run.
struct PathCase {
    const char *name;
    void (*prepare)(const std::string &path);  // what lies at the path before the start
    int exit_code;                              // 0: it starts and serves
    std::string err;
};

// It never deletes or takes over what it did not create: a regular file, a directory or a
// socket where a daemon listens are refused; only a stale socket is replaced.
TEST(SimulatorPath, RefusesWhatIsNotItsToTake) {
    const std::vector<PathCase> cases = {
        {"regular file", [](const std::string &path) { std::ofstream(path) << "notes"; }, 7,
         ": not a socket (refusing to replace it)\n"},
        {"directory", [](const std::string &path) { mkdir(path.c_str(), 0700); }, 7,
         ": not a socket (refusing to replace it)\n"},
        {"stale socket", bind_stale_socket, 0, ""},
        {"nothing", [](const std::string &) {}, 0, ""},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        zvt_test::TempDir dir;
        const std::string path = dir.path("notes.txt");
        c.prepare(path);
        struct stat before;
        // With nothing at the path this fails and before stays unset; it is read only in the
        // refused rows, where something was prepared.
        lstat(path.c_str(), &before);
        Process simulator({simulator_path(), "--socket", path});
        if (c.exit_code != 0) {
            ASSERT_TRUE(simulator.wait(10));
            EXPECT_EQ(simulator.exit_code(), c.exit_code);
            EXPECT_EQ(simulator.err(), "zvt_simulator: cannot listen on " + path + c.err);
            EXPECT_EQ(simulator.out(), "");
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0) << "it removed what was there";
            // The same inode means that the entry was neither removed nor created anew under the
            // same name.
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(file_content(path), "notes");
            }
            // Takes away the directory that its row made. On the regular file the call fails
            // without effect, and the result is ignored.
            rmdir(path.c_str());
            continue;
        }
        // The socket can be connected to only after this line, so the client must not be created
        // earlier.
        ASSERT_TRUE(simulator.wait_for_output("listening on " + path, 10)) << simulator.err();
        WireClient client(path);
        ASSERT_TRUE(client.connected());
        client.send(words({8}));
        EXPECT_EQ(client.read(client.command(), 4), words({kOk}));
        simulator.signal(SIGTERM);
        ASSERT_TRUE(simulator.wait(10));
        EXPECT_EQ(simulator.exit_code(), 0);
        // The stale-socket row ends here as well: once replaced, the file is the simulator's own,
        // and it removes it.
        EXPECT_EQ(inode_of(path), 0u) << "its own socket was left behind";
    }
}

// A second simulator on a live socket is refused and leaves the first one serving; a socket
// that replaced the first one's while it ran is not removed by its exit.
TEST(SimulatorPath, NeverTakesOverALiveSocket) {
    // The first simulator runs through the whole test: it must survive the second start, then lose
    // its path to another socket, and recognise that at its own exit.
    Simulator first;
    const std::string path = first.socket_path();
    const ino_t own = inode_of(path);
    const Finished second = run({simulator_path(), "--socket", path});
    EXPECT_EQ(second.exit_code, 7);
    EXPECT_EQ(second.err, "zvt_simulator: cannot listen on " + path +
                              ": address in use (a daemon is listening there)\n");
    // An unchanged inode shows that the refused start did not unlink and rebind the path on its
    // way.
    EXPECT_EQ(inode_of(path), own);
    {
        WireClient client(path);
        ASSERT_TRUE(client.connected());
        client.send(words({8}));
        EXPECT_EQ(client.read(client.command(), 4), words({kOk}));
    }

    // Someone else's socket now lives at the path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    bind_stale_socket(path);
    const ino_t other = inode_of(path);
    ASSERT_TRUE(first.stop(SIGTERM));
    // The simulator must compare the file with the one it created before removing it; going by the
    // path alone would delete the other socket.
    EXPECT_EQ(inode_of(path), other) << "the exit removed a socket it did not create";
    const std::vector<std::string> lines = first.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stopped; " + path + " is no longer the socket it created, left it alone");
}

// out_start is compared with the beginning of standard output only, so that the help text can
// grow, while err must match completely.
struct OptionCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;  // what standard output starts with
    std::string err;
};

// Command-line conventions: -h, --version, --opt=value, "--", a path too long for a socket,
// and the command names zvtctl uses.
TEST(SimulatorOptions, FollowTheConventions) {
    zvt_test::TempDir dir;
    const std::string sim = simulator_path();
    // A socket address has 108 bytes for the path, one of them for the closing NUL, so 107 is the
    // longest that fits and 120 must be refused.
    const std::string long_path = zvt_test::temp_path_of_length(120);
    const std::vector<OptionCase> cases = {
        {{sim, "-h"}, 0, "usage: zvt_simulator [OPTION...]\n", ""},
        {{sim, "--help"}, 0, "usage: zvt_simulator [OPTION...]\n", ""},
        {{sim, "--version"}, 0, "zvt_simulator " ZVT_VERSION "\n", ""},
        {{sim, "--socket", long_path}, 2, "",
         "zvt_simulator: socket path too long: 120 bytes, at most 107 (see --help)\n"},
        {{sim, "--", "extra"}, 2, "", "zvt_simulator: unexpected argument 'extra' (see --help)\n"},
        {{sim, "stray"}, 2, "", "zvt_simulator: unexpected argument 'stray' (see --help)\n"},
        {{sim, "--respond=verify"}, 2, "",
         "zvt_simulator: --respond expects CMD=ANSWER, not 'verify' (see --help)\n"},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Finished finished = run(c.args);
        EXPECT_EQ(finished.exit_code, c.exit_code);
        // An empty out_start compares two empty strings and so asks nothing of the output.
        EXPECT_EQ(finished.out.substr(0, c.out_start.size()), c.out_start);
        EXPECT_EQ(finished.err, c.err);
        size_t start = 0;
        // Walks through the output line by line and keeps each line, without its newline, within
        // 80 characters. For the help rows this guards the layout of the whole text.
        while (start < finished.out.size()) {
            const size_t end = finished.out.find('\n', start);
            EXPECT_LE(end - start, 80u) << finished.out.substr(start, end - start);
            start = end + 1;
        }
    }

    // --opt=value, and zvtctl's names (verify, sensor-info) for --respond and --fault.
    const std::string path = dir.path("socket");
    // In --respond=verify=failure the first equals sign ends the option name and the second
    // belongs to its value. The closing "--" has nothing after it and must be accepted.
    Process simulator({sim, "--socket=" + path, "--respond=verify=failure",
                       "--fault", "sensor-info=close-command", "--"});
    ASSERT_TRUE(simulator.wait_for_output("listening on " + path, 10)) << simulator.err();
    const std::string out = simulator.out();
    // The log line begins with the program's name and a colon; what follows that prefix must be a
    // time stamp.
    EXPECT_TRUE(is_log_timestamp(out.substr(std::string("zvt_simulator: ").size()))) << out;
    WireClient client(path);
    ASSERT_TRUE(client.connected());
    // Command 2, verify-user, with one-byte blocks for its two arguments. The FAILURE shows that
    // the short name verify reached it.
    client.send(concat({words({2}), block({'u'}), block({'l'})}));
    EXPECT_EQ(client.read(client.command(), 4), words({kFailure}));
    client.send(words({26}));
    // sensor-info stands for command 26, whose fault closes the command channel instead of
    // answering.
    EXPECT_TRUE(client.closed_by_peer(client.command()));
    simulator.signal(SIGTERM);
    ASSERT_TRUE(simulator.wait(10));
    EXPECT_EQ(simulator.exit_code(), 0);

    // ZVT_SOCKET is the default socket, as for zvtctl; --socket wins over it.
    const std::string from_env = dir.path("env-socket");
    const std::string given = dir.path("given-socket");
    // /usr/bin/env sets the variable for the started program alone, so the test's own environment
    // stays as it is.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/usr/bin/env", "ZVT_SOCKET=" + from_env, sim},
          std::vector<std::string>{"/usr/bin/env", "ZVT_SOCKET=" + from_env, sim, "--socket",
                                   given}}) {
        // Three arguments mean that only the variable names a socket; the longer command line also
        // has --socket, which must win.
        const std::string expected = argv.size() == 3 ? from_env : given;
        SCOPED_TRACE(expected);
        Process started(argv);
        // The space after the path makes sure that the whole path was matched, not just the start
        // of a longer one.
        ASSERT_TRUE(started.wait_for_output("listening on " + expected + " ", 10))
            << started.out() << started.err();
        WireClient other(expected);
        EXPECT_TRUE(other.connected());
        started.signal(SIGTERM);
        ASSERT_TRUE(started.wait(10));
        EXPECT_EQ(started.exit_code(), 0);
        // The socket is removed at the exit whichever way its path was given.
        EXPECT_EQ(inode_of(expected), 0u);
    }
}

}  // namespace
}  // namespace zvt_tools_test
