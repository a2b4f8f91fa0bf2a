// Soak and fault tests of the C API against a daemon that is a real process: thousands of
// open/release cycles and a million events with the descriptor count and resident memory flat,
// and the daemon killed with SIGKILL in the middle of a command, of an event payload and of an
// image, each giving the status a closed channel gives, leaving nothing open, and a reconnect
// working afterwards. The daemon is a forked child made of the fake daemon's plain POSIX calls
// that allocate nothing (fake_daemon.h).

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "test_support.h"
#include "watchdog.h"

namespace {

using zvt_test::Bytes;
using zvt_test::read_full;

constexpr int kCycles = 10000;
constexpr int kEvents = 1000000;
// Growth of the resident set allowed between the end of the warm-up and the end of a run: far
// below what one leaked allocation or descriptor per cycle or event would cost.
constexpr long kFlatRssBytes = 512 * 1024;

long resident_bytes() {
    FILE *statm = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (statm == nullptr || fscanf(statm, "%ld %ld", &pages, &resident) != 2) abort();
    fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// What a forked daemon does with one connection once it has passed the event channel: it gets
// the accepted command socket and its end of the event channel, and a descriptor on which it
// reports that it has reached the point where the test kills it.
using Script = void (*)(int command, int event, int notify);

// The child's writes, and its reads through read_full: plain system calls only (it is the
// child of a multi-threaded parent).
bool child_write(int fd, const void *src, size_t n) { return zvt_test::send_all(fd, src, n); }

bool child_write_u32(int fd, uint32_t value) { return child_write(fd, &value, sizeof(value)); }

[[noreturn]] void stall(int notify) {
    const char ready = 'R';
    if (write(notify, &ready, 1) != 1) _exit(3);
    for (;;) pause();
}

// The daemon process: listens at path and serves one connection after another with script.
class Daemon {
public:
    Daemon(const std::string &path, Script script) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(notify_) != 0) abort();
        pid_ = fork();
        if (pid_ < 0) abort();
        if (pid_ == 0) {
            close(ready[0]);
            close(notify_[0]);
            run(path, script, ready[1], notify_[1]);
        }
        close(ready[1]);
        close(notify_[1]);
        char byte;
        if (read(ready[0], &byte, 1) != 1) abort();  // listening
        close(ready[0]);
    }
    ~Daemon() {
        kill_now();
        close(notify_[0]);
    }
    // Blocks until the script reports that it has reached its stall point.
    void wait_until_stalled() {
        char byte;
        ASSERT_EQ(read(notify_[0], &byte, 1), 1) << "the daemon ended before its stall point";
    }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] static void run(const std::string &path, Script script, int ready, int notify) {
        const int listener = zvt_test::listen_at(path, 4);
        if (listener < 0) _exit(2);
        const char byte = 'L';
        if (write(ready, &byte, 1) != 1) _exit(2);
        close(ready);
        for (;;) {
            const int command = zvt_test::accept_within(listener, -1);
            if (command < 0) _exit(2);
            const int event = zvt_test::pass_event_channel(command);
            if (event < 0) _exit(2);
            script(command, event, notify);
            close(event);
            close(command);
        }
    }

    pid_t pid_ = -1;
    int notify_[2] = {-1, -1};
};

// Answers every command word with ZVTE_RESPONSE_OK until the client closes.
void answer_ok(int command, int, int) {
    uint32_t word;
    while (read_full(command, &word, sizeof(word))) {
        if (!child_write_u32(command, ZVTE_RESPONSE_OK)) return;
    }
}

// The events of one batch, one of each payload shape, and the number of injection requests in it.
Bytes event_batch() {
    const Bytes image(1024, 0x7E);
    const Bytes dead_pixels = {1, 2, 3};
    return zvt_test::concat({
        zvt_test::words({3, 1, 2, 0, 3, 0, 5}), Bytes{'t', 'o', 'k', 'e', 'n'},
        zvt_test::words({4, 9}),
        zvt_test::words({5}), Bytes{1},
        zvt_test::words({6, 0, 5}),
        zvt_test::words({10, 1, 42, static_cast<uint32_t>(image.size())}), image,
        zvt_test::words({static_cast<uint32_t>(dead_pixels.size())}), dead_pixels,
        zvt_test::words({11}), Bytes{0xC0, 0x50},
        zvt_test::words({12}),
        zvt_test::words({13, 1, 5}),
    });
}
constexpr int kEventsPerBatch = 8;

// Sends event batches until the client has had kEvents events, reading every injection answer.
void send_events(int, int event, int) {
    const Bytes batch = event_batch();
    for (int sent = 0; sent < kEvents; sent += kEventsPerBatch) {
        if (!child_write(event, batch.data(), batch.size())) return;
        uint32_t length;  // the answer to the one injection request in the batch
        if (!read_full(event, &length, sizeof(length))) return;
        uint8_t image[16];
        if (length > sizeof(image) || !read_full(event, image, length)) return;
    }
    uint8_t byte;
    read_full(event, &byte, 1);  // until the client closes
}

// Reads events the way the event loop does, releasing every buffer; returns the events read.
int read_events(zvte_connection *connection, int limit, int *status) {
    int handled = 0;
    while (handled < limit) {
        int32_t word;
        if ((*status = zvte_wait_event(connection, &word)) != 0) return handled;
        uint8_t item[8];
        uint8_t *buffer = nullptr;
        uint32_t length = 0;
        switch (word) {
            case ZVTE_CB_AUTHENTICATED:
                *status = zvte_get_msg(connection, item, 4);
                if (*status == 0) *status = zvte_get_msg(connection, item, 8);
                if (*status == 0) *status = zvte_get_msg(connection, item, 8);
                if (*status == 0) *status = zvte_get_byte_buffer_msg(connection, &buffer, &length);
                free(buffer);
                break;
            case ZVTE_CB_AUTHENTICATED_INFO:
                *status = zvte_get_msg(connection, item, 4);
                break;
            case ZVTE_CB_IS_USER_ID_VALID:
                *status = zvte_get_msg(connection, item, 1);
                break;
            case ZVTE_CB_IMAGESUBSCRIPTIONRESULT:
                *status = zvte_get_msg(connection, item, 4);
                if (*status == 0) *status = zvte_get_msg(connection, item, 4);
                for (int i = 0; i < 2 && *status == 0; ++i) {
                    *status = zvte_get_byte_buffer_msg(connection, &buffer, &length);
                    free(buffer);
                }
                break;
            case ZVTE_CB_GETSENSORDIMENSIONSRESULT:
                *status = zvte_get_msg(connection, item, 2);
                break;
            case ZVTE_CB_INJECTIMAGE: {
                const uint8_t image[3] = {1, 2, 3};
                *status = zvte_send_inject_image(connection, image, sizeof(image));
                break;
            }
            default:
                *status = zvte_get_msg(connection, item, 4);
                if (*status == 0) *status = zvte_get_msg(connection, item, 4);
                break;
        }
        if (*status != 0) return handled;
        ++handled;
        zvt_test::watchdog_progress();
    }
    return handled;
}

// Stall points: the daemon sends part of a reply or an event and reports; the test kills it.
void stall_in_command(int command, int, int notify) {
    uint32_t word;
    if (!read_full(command, &word, sizeof(word))) _exit(4);
    uint8_t part[20];
    for (size_t i = 0; i < sizeof(part); ++i) part[i] = static_cast<uint8_t>(0x40 + i);
    child_write(command, part, sizeof(part));  // 20 of the 56 bytes of the sensor record
    stall(notify);
}

void stall_in_event_payload(int, int event, int notify) {
    const uint8_t frame[] = {6, 0, 0, 0, 0, 0};  // a self-test result: word 6, half a qualifier
    child_write(event, frame, sizeof(frame));
    stall(notify);
}

void stall_in_image(int, int event, int notify) {
    child_write_u32(event, ZVTE_CB_IMAGESUBSCRIPTIONRESULT);
    child_write_u32(event, 1);
    child_write_u32(event, 7);
    child_write_u32(event, 64 * 1024);  // the image's length, then only part of it
    const Bytes part(1000, 0x33);
    child_write(event, part.data(), part.size());
    stall(notify);
}

class SoakTest : public ::testing::Test {
protected:
    zvt_test::TempDir dir_;
    const std::string path_ = dir_.path("daemon.sock");
};

TEST_F(SoakTest, OpenReleaseCyclesLeaveNoDescriptorAndNoMemory) {
    Daemon daemon(path_, answer_ok);
    const int descriptors = zvt_test::open_fd_count();
    long warm_rss = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        zvte_connection *connection = zvte_connect(path_.c_str());
        ASSERT_NE(connection, nullptr) << "cycle " << cycle;
        ASSERT_EQ(zvte_send_selftest(connection), 0) << "cycle " << cycle;
        zvte_close(connection);
        zvt_test::watchdog_progress();
        if (cycle == kCycles / 10) warm_rss = resident_bytes();
        if (cycle % 1000 == 0) {
            ASSERT_EQ(zvt_test::open_fd_count(), descriptors) << "cycle " << cycle;
        }
    }
    const long rss = resident_bytes();
    EXPECT_EQ(zvt_test::open_fd_count(), descriptors);
    EXPECT_LE(rss - warm_rss, kFlatRssBytes);
    printf("%d open/command/release cycles: descriptors %d before and after, resident %ld KiB "
           "after %d cycles and %ld KiB at the end\n",
           kCycles, descriptors, warm_rss / 1024, kCycles / 10, rss / 1024);
}

TEST_F(SoakTest, AMillionEventsThroughOneConnectionKeepMemoryFlat) {
    Daemon daemon(path_, send_events);
    const int descriptors = zvt_test::open_fd_count();
    zvte_connection *connection = zvte_connect(path_.c_str());
    ASSERT_NE(connection, nullptr);
    int status = 0;
    int handled = read_events(connection, kEvents / 10, &status);
    ASSERT_EQ(status, 0);
    const long warm_rss = resident_bytes();
    handled += read_events(connection, kEvents - handled, &status);
    ASSERT_EQ(status, 0);
    const long rss = resident_bytes();
    EXPECT_EQ(handled, kEvents);
    EXPECT_LE(rss - warm_rss, kFlatRssBytes);
    zvte_close(connection);
    EXPECT_EQ(zvt_test::open_fd_count(), descriptors);
    printf("%d events (%d byte buffers, %d injection answers) through one connection: resident "
           "%ld KiB after %d events and %ld KiB at the end\n",
           handled, handled / kEventsPerBatch * 3, handled / kEventsPerBatch, warm_rss / 1024,
           kEvents / 10, rss / 1024);
}

// The daemon killed with SIGKILL while the library waits in the middle of an item: the wait ends
// with 1 (the daemon closed the channel), a partly received buffer is released, closing leaves no
// descriptor open, and a new daemon at the same path takes a new connection.
struct KillCase {
    const char *name;
    Script script;
    std::function<void(zvte_connection *)> interrupted;  // the call the kill interrupts, checked
};

TEST_F(SoakTest, DaemonKilledMidwayGivesEndOfStreamAndReconnectWorks) {
    const KillCase cases[] = {
        {"in a command's reply", stall_in_command,
         [](zvte_connection *connection) {
             zvte_sensor_info info;
             memset(&info, 0, sizeof(info));
             EXPECT_EQ(zvte_get_sensor_info(connection, &info), 1);
             const auto *bytes = reinterpret_cast<const uint8_t *>(&info);
             EXPECT_EQ(bytes[0], 0x40);  // the part that arrived is kept
             EXPECT_EQ(bytes[19], 0x53);
             EXPECT_EQ(bytes[20], 0);
         }},
        {"in an event payload", stall_in_event_payload,
         [](zvte_connection *connection) {
             int32_t word = 0;
             ASSERT_EQ(zvte_wait_event(connection, &word), 0);
             EXPECT_EQ(word, ZVTE_CB_SELFTESTRESULT);
             uint32_t qualifier = 0;
             EXPECT_EQ(zvte_get_msg(connection, &qualifier, sizeof(qualifier)), 1);
         }},
        {"in an image", stall_in_image,
         [](zvte_connection *connection) {
             int32_t word = 0;
             uint32_t items[2];
             ASSERT_EQ(zvte_wait_event(connection, &word), 0);
             ASSERT_EQ(zvte_get_msg(connection, items, sizeof(items)), 0);
             uint8_t *image = reinterpret_cast<uint8_t *>(items);
             uint32_t length = 0;
             EXPECT_EQ(zvte_get_byte_buffer_msg(connection, &image, &length), 1);
             EXPECT_EQ(image, nullptr);
         }},
    };
    for (const KillCase &kill_case : cases) {
        SCOPED_TRACE(kill_case.name);
        const int descriptors = zvt_test::open_fd_count();
        {
            Daemon daemon(path_, kill_case.script);
            zvte_connection *connection = zvte_connect(path_.c_str());
            ASSERT_NE(connection, nullptr);
            std::atomic<pid_t> tid{0};
            std::thread client([&] {
                tid = zvt_test::current_tid();
                kill_case.interrupted(connection);
            });
            daemon.wait_until_stalled();
            while (tid.load() == 0) std::this_thread::yield();
            zvt_test::wait_until_blocked(tid.load());
            daemon.kill_now();
            client.join();
            zvte_close(connection);
        }
        EXPECT_EQ(zvt_test::open_fd_count(), descriptors) << "left open";

        Daemon fresh(path_, answer_ok);
        zvte_connection *connection = zvte_connect(path_.c_str());
        ASSERT_NE(connection, nullptr) << "reconnect";
        EXPECT_EQ(zvte_send_selftest(connection), 0);
        zvte_close(connection);
        printf("daemon killed %s: status 1, nothing left open, reconnect works\n", kill_case.name);
    }
}

}  // namespace
