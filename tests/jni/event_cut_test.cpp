// The event channel in step across runs of the event loop: every event, cut at every byte
// boundary (callbackCancel while the loop waits for the rest), then the daemon sends the rest
// and a further event. The next run must drop the rest of the cut event with one message, never
// deliver it, and deliver the further event whole and once. The loop runs in the JNI environment
// of the event loop's fuzz target (fuzz/event_loop/test_jni.h); the daemon is a socketpair end
// driven with plain POSIX calls.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>

#include <string.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_slot.h"
#include "natives.h"
#include "test_jni.h"
#include "test_support.h"
#include "watchdog.h"
#include "zvte_handle.h"

extern "C" int init_com_zentrovia_system_ZvtD(JNIEnv *env);

namespace {

using zvt_test::CallbackCall;
using zvt_test::Faults;
using zvt_test::TestJni;
using zvt_test::Bytes;
using zvt_test::LogCapture;
using zvt_test::LogRecord;

const char kTag[] = "zentrovia_service";
const char kLoopEntry[] = "jint callbackHandlerNative(JNIEnv *, jobject)";
const char kSubscriptionStep[] = "int handleImageSubscriptionResult(JNIEnv *, jobject)";
const char kDimensionsStep[] = "int handleGetSensorDimensionsResult(JNIEnv *, jobject)";

LogRecord debug(const std::string &message) { return {ANDROID_LOG_DEBUG, kTag, message}; }
LogRecord error(const std::string &message) { return {ANDROID_LOG_ERROR, kTag, message}; }
LogRecord exiting(int status) {
    return error("thread exiting with error " + std::to_string(status) + "\n");
}
LogRecord dropped(const std::string &name) {
    return error("callbackHandlerNative dropped the rest of cut event " + name + "\n");
}

void put(Bytes *out, const void *data, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + n);
}

// One payload item as the daemon sends it, and the message the loop logs (with the status) when
// reading it fails, if it has one.
struct Piece {
    Bytes bytes;
    std::string failure;  // text before the status; empty for none
};

Piece u8(uint8_t value, std::string failure = "") { return {{value}, std::move(failure)}; }
Piece u32(uint32_t value, std::string failure = "") {
    Piece piece{{}, std::move(failure)};
    put(&piece.bytes, &value, sizeof(value));
    return piece;
}
Piece u64(uint64_t value) {
    Piece piece;
    put(&piece.bytes, &value, sizeof(value));
    return piece;
}
Piece block(const Bytes &data, std::string failure = "") {
    Piece piece = u32(static_cast<uint32_t>(data.size()), std::move(failure));
    put(&piece.bytes, data.data(), data.size());
    return piece;
}

// One event of the table: what the daemon sends, what the loop logs around it, and the callback
// it makes when the event arrives whole.
struct EventCase {
    uint32_t word;
    std::string name;
    std::vector<Piece> payload;
    std::vector<LogRecord> entered;   // after the name
    std::vector<LogRecord> finished;  // at the end of the handling, also a failed one
    CallbackCall callback;

    Bytes wire() const {
        Bytes out;
        put(&out, &word, sizeof(word));
        for (const Piece &piece : payload) out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
        return out;
    }
    // The records of a run cut at byte `at` of the wire (0 < at < size) by a cancel.
    std::vector<LogRecord> cut_log(size_t at) const {
        std::vector<LogRecord> log = {debug(kLoopEntry)};
        if (at >= sizeof(word)) {
            log.push_back(debug(name));
            log.insert(log.end(), entered.begin(), entered.end());
            size_t end = sizeof(word);
            for (const Piece &piece : payload) {
                end += piece.bytes.size();
                if (at < end) {
                    if (!piece.failure.empty()) log.push_back(error(piece.failure + std::to_string(-EINTR)));
                    break;
                }
            }
            log.insert(log.end(), finished.begin(), finished.end());
        }
        log.push_back(exiting(-EINTR));
        return log;
    }
    // The records of the event handled whole.
    std::vector<LogRecord> whole_log() const {
        std::vector<LogRecord> log = {debug(name)};
        log.insert(log.end(), entered.begin(), entered.end());
        log.insert(log.end(), finished.begin(), finished.end());
        return log;
    }
};

// A test result of word: qualifier 1, result 0x40 + word. Events 13 to 16 mark qualifier 1 with
// bit 32, the others with bit 16.
EventCase test_result(uint32_t word, const char *name, const char *callback) {
    const uint32_t result = 0x40 + word;
    const int64_t value = result | (word >= ZVTE_CB_RESETPIXELRESULT ? 32 : 16);
    return {word, name, {u32(1), u32(result)}, {}, {}, {callback, {value}, {}}};
}

std::vector<EventCase> event_cases() {
    const std::string sub = kSubscriptionStep;
    const std::string dim = kDimensionsStep;
    return {
        {ZVTE_CB_AUTHENTICATED, "ZVTE_CB_AUTHENTICATED",
         {u32(0xFFFFFFF9u), u64(0x0102030405060708u), u64(0xFFFFFFFFFFFFFFFEu), block({1, 2, 3})},
         {}, {},
         {"nativeAuthCallback", {-7, 0x0102030405060708, -2}, {{1, 2, 3}}}},
        {ZVTE_CB_AUTHENTICATED_INFO, "ZVTE_CB_AUTHENTICATED_INFO", {u32(0x1234)}, {}, {},
         {"nativeAuthInfoCallback", {0x1234}, {}}},
        {ZVTE_CB_IS_USER_ID_VALID, "ZVTE_CB_IS_USER_ID_VALID", {u8(0x7F)},
         {debug("int handleIsUserIDValid(JNIEnv *, jobject)")}, {},
         {"nativeIsUserIDValidCallback", {1}, {}}},
        test_result(6, "ZVTE_CB_SELFTESTRESULT", "nativeSelftestCallback"),
        test_result(7, "ZVTE_CB_CHECKERBOARDTESTRESULT", "nativeCheckerboardtestCallback"),
        test_result(8, "ZVTE_CB_IMAGEQUALITYTESTRESULT", "nativeImagequalitytestCallback"),
        test_result(9, "ZVTE_CB_IMAGECAPACITANCETESTRESULT", "nativeImagecapacitancetestCallback"),
        {ZVTE_CB_IMAGESUBSCRIPTIONRESULT, "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
         {u32(2, sub + ": zvte_get_msg imageState failed with error: "),
          u32(77, sub + ": zvte_get_msg imageSequenceNumber failed with error: "),
          block({9, 8, 7}, sub + ": zvte_get_byte_buffer_msg images_blob failed with error: "),
          block({6, 5},
                sub + ": Failed to read socket data from HAL for dead_pixel_byte_list, error: ")},
         {debug(sub + ": entered")}, {debug(sub + ": finished")},
         {"nativeImageSubscriptionCallback", {2, 77}, {{9, 8, 7}, {6, 5}}}},
        {ZVTE_CB_GETSENSORDIMENSIONSRESULT, "ZVTE_CB_GETSENSORDIMENSIONSRESULT",
         {u8(0xC0, dim + ", Failed to transfer sensor width. "),
          u8(0x50, dim + ", Failed to transfer sensor height. ")},
         {debug(dim)}, {},
         {"nativeGetSensorDimensionsCallback", {192, 80}, {}}},
        test_result(13, "ZVTE_CB_RESETPIXELRESULT", "nativeImageresetpixeltestCallback"),
        test_result(14, "ZVTE_CB_AFDCALIBRATIONRESULT", "nativeAfdcalibrationtestCallback"),
        test_result(15, "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT",
                    "nativeAfdcalibrationrubberstamptestCallback"),
        test_result(16, "ZVTE_CB_AFDRUBBERSTAMPRESULT", "nativeAfdrubberstamptestCallback"),
    };
}

// The event that follows the cut one: a self-test result whose value no case above yields.
const EventCase kNext = {ZVTE_CB_SELFTESTRESULT, "ZVTE_CB_SELFTESTRESULT",
                         {u32(0), u32(0x5EC0DE)}, {}, {},
                         {"nativeSelftestCallback", {0x5EC0DE}, {}}};

// The one JNI environment of the process, with the callbacks bound.
TestJni &jni() {
    static TestJni *instance = [] {
        auto *made = new TestJni();
        made->start(Faults{}, nullptr);
        return made;
    }();
    return *instance;
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True while the thread is blocked in poll, where the loop waits for bytes or for room. Under
// user-mode emulation the system call file holds the host's number, not this build's; the
// kernel function the thread sleeps in names the wait on every host.
bool in_poll(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream in(task + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    if (number == SYS_ppoll) return true;
    std::ifstream wchan(task + "/wchan");
    std::string function;
    return wchan >> function && function == "do_sys_poll";
}

int unread(int fd) {
    int bytes = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &bytes), 0);
    return bytes;
}

void cancel_now() { zvt::callbackCancel(nullptr, nullptr); }

// A published connection over two socketpairs; the test holds the daemon's ends.
class EventCut : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(init_com_zentrovia_system_ZvtD(jni().env()), 0);
        int command[2], event[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, command), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, event), 0);
        daemon_command_ = command[0];
        daemon_event_ = event[0];
        library_event_ = event[1];
        zvte_connection *connection = zvte_connection_new(zvte_socket_from_sockfd(command[1]),
                                                          zvte_socket_from_sockfd(event[1]));
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(zvt::publishConnection(connection));
        log_.clear();
    }

    void TearDown() override {
        zvt::withdrawConnection();
        close(daemon_command_);
        close(daemon_event_);
    }

    void send(const Bytes &bytes) { zvt_test::write_all(daemon_event_, bytes); }

    // A run of the loop on a thread of its own, cut once it has read every byte sent and waits
    // for more (or for room to write): by callbackCancel, or by a signal to that thread.
    jint run_until_waiting(const Faults &faults, bool reading = true, bool by_signal = false) {
        jint status = 0;
        std::atomic<pid_t> tid{0};
        jni().start(faults, nullptr);
        std::thread loop([&] {
            tid = current_tid();
            status = zvt::callbackHandlerNative(jni().env(), jni().zvtd());
        });
        while (tid.load() == 0 || !in_poll(tid.load()) || (reading && unread(library_event_) != 0))
            std::this_thread::yield();
        if (by_signal) {
            EXPECT_EQ(pthread_kill(loop.native_handle(), SIGUSR2), 0);
        } else {
            cancel_now();
        }
        loop.join();
        return status;
    }

    // A run that delivers what is there and ends at the start of its second turn.
    jint run_one_turn(Faults faults = Faults{}) {
        faults.interrupted_at_turn = 2;
        jni().start(faults, nullptr);
        return zvt::callbackHandlerNative(jni().env(), jni().zvtd());
    }

    std::vector<LogRecord> take_log() {
        std::vector<LogRecord> records = log_.records();
        log_.clear();
        return records;
    }

    LogCapture log_;
    int daemon_command_ = -1;
    int daemon_event_ = -1;
    int library_event_ = -1;
};

// Every event, every byte boundary inside it: the run cut there makes no callback; the next run
// drops the rest with one message and delivers the following event whole and once.
TEST_F(EventCut, EveryEventCutAtEveryByteIsDroppedAndTheNextDeliveredOnce) {
    for (const EventCase &event : event_cases()) {
        const Bytes wire = event.wire();
        for (size_t at = 1; at < wire.size(); ++at) {
            SCOPED_TRACE(event.name + " cut after " + std::to_string(at) + " of " +
                         std::to_string(wire.size()) + " bytes");
            TearDown();
            SetUp();
            send(Bytes(wire.begin(), wire.begin() + static_cast<long>(at)));
            ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
            EXPECT_TRUE(jni().calls().empty());
            EXPECT_EQ(take_log(), event.cut_log(at));

            Bytes rest(wire.begin() + static_cast<long>(at), wire.end());
            const Bytes next = kNext.wire();
            rest.insert(rest.end(), next.begin(), next.end());
            send(rest);
            // Nothing more comes: a run that misreads the stream ends at its end, not in a wait.
            ASSERT_EQ(shutdown(daemon_event_, SHUT_WR), 0);
            EXPECT_EQ(run_one_turn(), 0);
            EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
            std::vector<LogRecord> expected = {debug(kLoopEntry), dropped(event.name)};
            for (const LogRecord &record : kNext.whole_log()) expected.push_back(record);
            EXPECT_EQ(take_log(), expected);
            EXPECT_EQ(unread(library_event_), 0);
            EXPECT_TRUE(zvt_test::read_available(daemon_event_).empty());
            EXPECT_TRUE(zvt_test::read_available(daemon_command_).empty());
            // The bound holds for each cut, however slow the machine or its emulation.
            zvt_test::watchdog_progress();
        }
    }
}

// A cancel while the loop waits for an event word cuts nothing: the next run delivers that event
// and the following one, each once, and drops nothing.
TEST_F(EventCut, ACancelBetweenEventsCutsNothing) {
    for (const EventCase &event : event_cases()) {
        SCOPED_TRACE(event.name);
        TearDown();
        SetUp();
        ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
        EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), exiting(-EINTR)}));
        Bytes both = event.wire();
        const Bytes next = kNext.wire();
        both.insert(both.end(), next.begin(), next.end());
        send(both);
        Faults faults;
        faults.interrupted_at_turn = 3;
        jni().start(faults, nullptr);
        ASSERT_EQ(zvt::callbackHandlerNative(jni().env(), jni().zvtd()), 0);
        EXPECT_EQ(jni().calls(), (std::vector<CallbackCall>{event.callback, kNext.callback}));
        std::vector<LogRecord> expected = {debug(kLoopEntry)};
        for (const LogRecord &record : event.whole_log()) expected.push_back(record);
        for (const LogRecord &record : kNext.whole_log()) expected.push_back(record);
        EXPECT_EQ(take_log(), expected);
    }
}

const char kInjectionStep[] = "int handleImageInjection(JNIEnv *, jobject)";
const Bytes kNoImage = {0, 0, 0, 0};

// An injection request cut inside its word never reaches Java; the next run answers it with no
// image, so that the daemon is not left waiting, then delivers the following event.
TEST_F(EventCut, AnInjectionRequestCutInsideItsWordIsAnsweredWithNoImage) {
    uint32_t word = ZVTE_CB_INJECTIMAGE;
    Bytes wire;
    put(&wire, &word, sizeof(word));
    for (size_t at = 1; at < wire.size(); ++at) {
        SCOPED_TRACE("cut after " + std::to_string(at) + " bytes");
        TearDown();
        SetUp();
        send(Bytes(wire.begin(), wire.begin() + static_cast<long>(at)));
        ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
        EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), exiting(-EINTR)}));

        Bytes rest(wire.begin() + static_cast<long>(at), wire.end());
        const Bytes next = kNext.wire();
        rest.insert(rest.end(), next.begin(), next.end());
        send(rest);
        Faults faults;
        faults.inject_null = false;
        faults.inject_length = 3;
        ASSERT_EQ(run_one_turn(faults), 0);
        EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
        EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry),
                                                      dropped("ZVTE_CB_INJECTIMAGE"),
                                                      debug("ZVTE_CB_SELFTESTRESULT")}));
        EXPECT_EQ(zvt_test::read_available(daemon_event_), kNoImage);
    }
}

// A cancel while Java prepares the image: the answer has not begun, the image is dropped with
// the run, and the next run answers with no image before it waits for the next event.
TEST_F(EventCut, AnInjectionAnswerCutBeforeItsFirstByteIsSentAsNoImage) {
    uint32_t word = ZVTE_CB_INJECTIMAGE;
    Bytes wire;
    put(&wire, &word, sizeof(word));
    send(wire);
    Faults faults;
    faults.inject_null = false;
    faults.inject_length = 3;
    faults.interrupted_at_turn = 2;
    jni().start(faults, cancel_now);
    ASSERT_EQ(zvt::callbackHandlerNative(jni().env(), jni().zvtd()), -EINTR);
    EXPECT_EQ(jni().calls(), (std::vector<CallbackCall>{{"nativeImageInjectRequest", {1, 0, 1}, {}}}));
    EXPECT_EQ(jni().outstanding_elements(), 0u);
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), debug("ZVTE_CB_INJECTIMAGE"),
                                                  debug(kInjectionStep), exiting(-EINTR)}));
    EXPECT_TRUE(zvt_test::read_available(daemon_event_).empty());

    send(kNext.wire());
    ASSERT_EQ(run_one_turn(), 0);
    EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), dropped("ZVTE_CB_INJECTIMAGE"),
                                                  debug("ZVTE_CB_SELFTESTRESULT")}));
    EXPECT_EQ(zvt_test::read_available(daemon_event_), kNoImage);
}

// An image answer cut after part of it went out cannot be finished (its bytes are gone) and must
// not be made up: every later run refuses the channel (-EIO) and sends nothing more.
TEST_F(EventCut, AnImageAnswerCutInsideLeavesTheChannelRefused) {
    // Larger than both socket buffers, so that the write waits for room while the daemon
    // does not read.
    int library_buffer = 0, daemon_buffer = 0;
    socklen_t size = sizeof(int);
    ASSERT_EQ(getsockopt(library_event_, SOL_SOCKET, SO_SNDBUF, &library_buffer, &size), 0);
    ASSERT_EQ(getsockopt(daemon_event_, SOL_SOCKET, SO_RCVBUF, &daemon_buffer, &size), 0);
    const unsigned image_length = 4u * static_cast<unsigned>(library_buffer + daemon_buffer);

    uint32_t word = ZVTE_CB_INJECTIMAGE;
    Bytes wire;
    put(&wire, &word, sizeof(word));
    send(wire);
    Faults faults;
    faults.inject_null = false;
    faults.inject_length = image_length;
    ASSERT_EQ(run_until_waiting(faults, false), -EINTR);
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), debug("ZVTE_CB_INJECTIMAGE"),
                                                  debug(kInjectionStep), exiting(-EINTR)}));

    send(kNext.wire());
    const LogRecord refused = error(
        "callbackHandlerNative event channel out of step after a cut injection answer; "
        "release the connection\n");
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(run_one_turn(), -EIO);
        EXPECT_TRUE(jni().calls().empty());
        EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), refused, exiting(-EIO)}));
    }
    // What went out is a true prefix of the answer: its length word and the first image bytes.
    const Bytes got = zvt_test::read_available(daemon_event_);
    ASSERT_GT(got.size(), 4u);
    ASSERT_LT(got.size(), 4u + image_length);
    uint32_t length;
    memcpy(&length, got.data(), sizeof(length));
    EXPECT_EQ(length, image_length);
    for (size_t i = 4; i < got.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<uint8_t>(0xA0 + (i - 4))) << "byte " << i;
    }
    EXPECT_EQ(unread(library_event_), static_cast<int>(kNext.wire().size()));
}

// A drop that is itself cut goes on where it stopped; a block longer than the drop's buffer is
// dropped whole.
TEST_F(EventCut, ADropCutItselfResumesWhereItStopped) {
    Bytes image(10000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    const EventCase event = {ZVTE_CB_AUTHENTICATED, "ZVTE_CB_AUTHENTICATED",
                             {u32(1), u64(2), u64(3), block(image)}, {}, {}, {}};
    const Bytes wire = event.wire();
    const size_t first_cut = 4 + 20 + 2;          // inside the block's length word
    const size_t second_cut = 4 + 20 + 4 + 5000;  // inside the block's bytes
    send(Bytes(wire.begin(), wire.begin() + first_cut));
    ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
    EXPECT_EQ(take_log(), event.cut_log(first_cut));

    send(Bytes(wire.begin() + first_cut, wire.begin() + second_cut));
    ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
    EXPECT_TRUE(jni().calls().empty());
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), exiting(-EINTR)}));

    Bytes rest(wire.begin() + second_cut, wire.end());
    const Bytes next = kNext.wire();
    rest.insert(rest.end(), next.begin(), next.end());
    send(rest);
    ASSERT_EQ(run_one_turn(), 0);
    EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), dropped(event.name),
                                                  debug("ZVTE_CB_SELFTESTRESULT")}));
}

void ignore_signal(int) {}

// A signal that ends the wait inside an event cuts it as a cancel does (-4), and leaves no
// cancel behind: the next run drops the rest and delivers the next event.
TEST_F(EventCut, ASignalInsideAnEventCutsItAsACancelDoes) {
    struct sigaction action = {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the wait ends with EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    const EventCase event = event_cases()[7];  // ZVTE_CB_IMAGESUBSCRIPTIONRESULT
    const Bytes wire = event.wire();
    const size_t at = 4 + 4 + 4 + 4 + 1;  // inside images_blob
    send(Bytes(wire.begin(), wire.begin() + static_cast<long>(at)));
    ASSERT_EQ(run_until_waiting(Faults{}, true, true), -EINTR);
    EXPECT_EQ(take_log(), event.cut_log(at));

    Bytes rest(wire.begin() + static_cast<long>(at), wire.end());
    const Bytes next = kNext.wire();
    rest.insert(rest.end(), next.begin(), next.end());
    send(rest);
    ASSERT_EQ(run_one_turn(), 0);
    EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), dropped(event.name),
                                                  debug("ZVTE_CB_SELFTESTRESULT")}));
    ASSERT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);
}

// What a cut leaves belongs to its connection: a connection opened after a release starts
// between events.
TEST_F(EventCut, ACutStaysWithItsConnection) {
    const EventCase event = event_cases()[1];  // ZVTE_CB_AUTHENTICATED_INFO
    const Bytes wire = event.wire();
    send(Bytes(wire.begin(), wire.begin() + 6));
    ASSERT_EQ(run_until_waiting(Faults{}), -EINTR);
    take_log();
    TearDown();
    SetUp();
    send(kNext.wire());
    ASSERT_EQ(run_one_turn(), 0);
    EXPECT_EQ(jni().calls(), std::vector<CallbackCall>{kNext.callback});
    EXPECT_EQ(take_log(), (std::vector<LogRecord>{debug(kLoopEntry), debug("ZVTE_CB_SELFTESTRESULT")}));
}

}  // namespace

namespace zvt_test {
// Lets GoogleTest print a callback in a failure message.
void PrintTo(const CallbackCall &call, std::ostream *out) { *out << describe(call); }
}  // namespace zvt_test
