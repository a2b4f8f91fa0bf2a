// zvt_trace run as the program it is, between a client and a daemon that are both written here
// with plain POSIX calls: the bytes that reach each side are compared with the bytes the other
// side sent, and the trace is checked line by line.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "fd_passing.h"
#include "process.h"
#include "relay.h"
#include "test_support.h"
#include "wire_client.h"

namespace zvt_tools_test {
namespace {

using zvt_test::concat;
using zvt_test::TempDir;
using zvt_test::words;

constexpr uint32_t kOk = 0x00C03D06;
constexpr uint32_t kFailure = 0x00C03D07;
constexpr uint32_t kNotSupported = 0x00C03D08;
constexpr size_t kMiB = 1024 * 1024;
constexpr uint8_t kDataByte = 0xA5;  // the daemon's data byte, not the library's usual one

std::string trace_path() { return ZVT_TRACE_PATH; }

uint64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
    return out;
}

Bytes byte(uint8_t value) { return Bytes{value}; }

std::string hex(const Bytes &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

int listen_at(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << strerror(errno);
    }
    return fd;
}

bool is_socket(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

ino_t inode_of(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The daemon's side of one connection: it accepted the command channel and passed one end of a
// new socket pair, with one data byte, as the event channel.
struct DaemonSide {
    int command = -1;
    int event = -1;
    ino_t passed_inode = 0;
    ~DaemonSide() {
        close_fd(&command);
        close_fd(&event);
    }
};

std::unique_ptr<DaemonSide> daemon_accept(int listener, int timeout_ms = 10000) {
    pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return nullptr;
    auto side = std::make_unique<DaemonSide>();
    side->command = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int pair[2];
    if (side->command < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    const bool sent = zvt_send_fds(side->command, &pair[1], 1, kDataByte) == 0;
    side->passed_inode = inode_of(pair[1]);
    close(pair[1]);
    side->event = pair[0];
    return sent ? std::move(side) : nullptr;
}

// The library's side: connects, and takes the descriptor-passing message apart.
struct ClientSide {
    int command = -1;
    int event = -1;
    ssize_t data_bytes = -1;  // what recvmsg returned
    uint8_t data = 0;
    size_t descriptors = 0;
    ~ClientSide() {
        close_fd(&command);
        close_fd(&event);
    }
    // Waits for the descriptor-passing message; false when none came in time.
    bool receive(int timeout_ms = 10000) {
        pollfd ready = {command, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1) return false;
        iovec io = {&data, 1};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        data_bytes = recvmsg(command, &message, MSG_CMSG_CLOEXEC);
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                if (event < 0) {
                    event = fd;
                } else {
                    close(fd);
                }
                ++descriptors;
            }
        }
        return event >= 0;
    }
};

// Connects; receive() then takes the event channel once the daemon has accepted.
std::unique_ptr<ClientSide> client_connect(const std::string &path) {
    auto side = std::make_unique<ClientSide>();
    side->command = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (connect(side->command, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        return nullptr;
    }
    return side;
}

// Writes bytes on from (in pieces, pausing between them, when pieces > 1) while reading as many
// on to; returns what arrived within the timeout.
Bytes pass(int from, int to, const Bytes &bytes, int pieces = 1) {
    std::thread writer([&] {
        size_t done = 0;
        for (int i = 0; i < pieces; ++i) {
            const size_t end = i + 1 == pieces ? bytes.size() : bytes.size() * (i + 1) / pieces;
            zvt_test::write_all(from, bytes.data() + done, end - done);
            done = end;
            if (i + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> chunk(256 * 1024);
    while (got.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {to, POLLIN, 0};
        if (poll(&ready, 1, 1000) != 1) continue;
        const ssize_t n = recv(to, chunk.data(), std::min(chunk.size(), bytes.size() - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk.data(), chunk.data() + n);
    }
    writer.join();
    return got;
}

// True when fd reaches end of stream within the timeout; whatever is still unread goes to rest.
bool ends(int fd, Bytes *rest = nullptr, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        uint8_t chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
        if (n > 0 && rest != nullptr) rest->insert(rest->end(), chunk, chunk + n);
    }
    return false;
}

// Descriptors a process has open.
size_t open_descriptors(pid_t pid) {
    size_t count = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

bool quiet(int fd, int ms) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, ms) == 0;
}

// zvt_trace on a listening path of a temporary directory, in front of the daemon path there.
class Tracer {
public:
    // daemon: the daemon's path; empty for daemon.socket in dir.
    Tracer(const TempDir &dir, const std::vector<std::string> &options,
           const std::string &daemon = "")
        : listen_(dir.path("library.socket")),
          daemon_(daemon.empty() ? dir.path("daemon.socket") : daemon) {
        std::vector<std::string> argv = {trace_path(), "--listen", listen_, "--daemon", daemon_};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Process>(argv);
        // The first line, text or JSON, names the listening path.
        EXPECT_TRUE(process_->wait_for_output(listen_, 10)) << process_->err();
    }
    ~Tracer() {
        if (!process_->exited()) stop();
    }
    // Stops it with SIGINT, as Ctrl-C does; expects a clean exit.
    void stop() {
        process_->signal(SIGINT);
        ASSERT_TRUE(process_->wait(10)) << "zvt_trace did not stop on SIGINT";
        EXPECT_EQ(process_->exit_code(), 0) << process_->err();
    }
    const std::string &listen_path() const { return listen_; }
    const std::string &daemon_path() const { return daemon_; }
    Process &process() { return *process_; }
    bool wait_for(const std::string &text, double seconds = 10) {
        return process_->wait_for_output(text, seconds);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(process_->out());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string listen_;
    std::string daemon_;
    std::unique_ptr<Process> process_;
};

// Lines that hold every one of the parts.
std::vector<std::string> matching(const std::vector<std::string> &lines,
                                  const std::vector<std::string> &parts) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        bool all = true;
        for (const std::string &part : parts) all = all && line.find(part) != std::string::npos;
        if (all) out.push_back(line);
    }
    return out;
}

size_t count(const std::vector<std::string> &lines, const std::vector<std::string> &parts) {
    return matching(lines, parts).size();
}

// The frame lines of a text trace without their timestamps.
std::vector<std::string> untimed(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        const size_t space = line.find(' ');
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

// One exchange of the command channel as it travels.
struct Exchange {
    const char *name;  // the command's tool name, or "" for an unknown word
    Bytes request;
    Bytes reply;  // reply items and response code
    const char *response;
};

Bytes navigation_record() { return pattern(72, 3); }
Bytes sensor_record() { return pattern(56, 9); }

// Every command of the protocol with its payload and reply, two unknown words, and responses of
// all four kinds.
std::vector<Exchange> every_command() {
    const Bytes upgrade_path = text(std::string("/data/zvt/legacy.db") + '\0');
    return {
        {"verify-user", concat({words({2}), block(pattern(kMiB, 1)), block(text("label"))}),
         words({kOk}), "OK"},
        {"authenticator-cancel", words({3}), words({kOk}), "OK"},
        {"is-user-id-valid", concat({words({4}), block(text("owner"))}), words({kFailure}),
         "FAILURE"},
        {"capture", words({6, 3}), words({kOk}), "OK"},
        {"sensor-test-cancel", words({7}), words({kOk}), "OK"},
        {"selftest", words({8}), words({kOk}), "OK"},
        {"checkerboardtest", words({9}), words({kOk}), "OK"},
        {"imagequalitytest", words({10}), words({kOk}), "OK"},
        {"imagecapacitancetest", words({11}), words({kOk}), "OK"},
        {"start-imagesubscription", words({12}), words({kOk}), "OK"},
        {"stop-imagesubscription", words({13}), words({kOk}), "OK"},
        {"get-sensor-dimensions", words({14}), words({kOk}), "OK"},
        {"legacy-db-pre-upgrade", words({15}), concat({u64(0x0000000200000003ull), words({kOk})}),
         "OK"},
        {"legacy-db-upgrade",
         concat({words({16}), block(Bytes{1, 2, 3, 4}), words({0xFFFFFFFFu}), block(upgrade_path)}),
         words({3, 7, 8, 9, kOk}), "OK"},
        {"set-navigation-enabled", words({17, 1}), words({kOk}), "OK"},
        {"config-navigation", concat({words({18}), navigation_record()}), words({kOk}), "OK"},
        {"get-navigation-config", words({19}), concat({navigation_record(), words({kOk})}), "OK"},
        {"start-imageinjection", words({20}), words({kOk}), "OK"},
        {"stop-imageinjection", words({21}), words({kOk}), "OK"},
        {"resetpixeltest", words({22}), words({kOk}), "OK"},
        {"afdcalibrationtest", words({23}), words({kOk}), "OK"},
        {"afdcalibrationrubberstamptest", words({24}), words({7}), "code 0x00000007"},
        {"afdrubberstamptest", words({25}), words({kNotSupported}), "NOT_SUPPORTED"},
        {"get-sensor-info", words({26}), concat({sensor_record(), words({kFailure})}), "FAILURE"},
        {"", words({1}), words({kNotSupported}), "NOT_SUPPORTED"},
        {"", words({99}), words({kNotSupported}), "NOT_SUPPORTED"},
    };
}

// Every event, with the two 1 MiB buffers of a subscription frame, and two unknown words.
Bytes every_event() {
    return concat({
        words({3, 0}), u64(1), u64(0x1122334455667788ull), block(pattern(16, 5)),
        words({4, 2}),
        words({5}), byte(1),
        words({6, 0, 5}), words({7, 1, 5}), words({8, 0, 0}), words({9, 2, 4}),
        words({10, 1, 0}), block(pattern(kMiB, 2)), block(pattern(kMiB, 4)),
        words({11}), byte(0xC0), byte(0x50),
        words({12}),
        words({13, 1, 5}), words({14, 0, 1}), words({15, 3, 2}), words({16, 1, 2}),
        words({12}),
    });
}

const char *const kEventNames[] = {
    "ZVTE_CB_AUTHENTICATED", "ZVTE_CB_AUTHENTICATED_INFO", "ZVTE_CB_IS_USER_ID_VALID",
    "ZVTE_CB_SELFTESTRESULT", "ZVTE_CB_CHECKERBOARDTESTRESULT", "ZVTE_CB_IMAGEQUALITYTESTRESULT",
    "ZVTE_CB_IMAGECAPACITANCETESTRESULT", "ZVTE_CB_IMAGESUBSCRIPTIONRESULT",
    "ZVTE_CB_GETSENSORDIMENSIONSRESULT", "ZVTE_CB_INJECTIMAGE", "ZVTE_CB_RESETPIXELRESULT",
    "ZVTE_CB_AFDCALIBRATIONRESULT", "ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT",
    "ZVTE_CB_AFDRUBBERSTAMPRESULT"};

std::string json_event(const char *name) { return std::string("\"event\":\"") + name + "\""; }

// A little-endian 32-bit word of bytes, from offset.
uint32_t word_at(const Bytes &bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

TEST(TraceRelay, EveryFrameKindPassesByteForByteBothWaysAndIsDecoded) {
    TempDir dir;
    Tracer tracer(dir, {"--json", "--bytes", "4"});
    const int listener = listen_at(tracer.daemon_path());
    const uint64_t before = monotonic_us();
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());

    // The client's event channel is one that the tracer made: one data byte, the daemon's own,
    // and one descriptor that is not the daemon's socket.
    EXPECT_EQ(client->data_bytes, 1);
    EXPECT_EQ(client->data, kDataByte);
    EXPECT_EQ(client->descriptors, 1u);
    EXPECT_NE(inode_of(client->event), daemon->passed_inode);

    // The command channel, one exchange after another as the library makes them; one request
    // comes in three pieces, cut inside its length word.
    const std::vector<Exchange> exchanges = every_command();
    for (const Exchange &exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        const int pieces = std::string(exchange.name) == "legacy-db-upgrade" ? 3 : 1;
        EXPECT_EQ(pass(client->command, daemon->command, exchange.request, pieces), exchange.request);
        EXPECT_EQ(pass(daemon->command, client->command, exchange.reply), exchange.reply);
    }
    // The event channel: every event as one stream, then the two injection answers.
    const Bytes events = every_event();
    EXPECT_EQ(pass(daemon->event, client->event, events), events);
    const Bytes answers = concat({block(pattern(kMiB, 6)), words({0})});
    EXPECT_EQ(pass(client->event, daemon->event, answers), answers);

    // Cut frames: a request whose user id stops after 10 of 100 bytes, then the client closes
    // its command channel; a subscription frame whose images stop after 3 of 1000 bytes, then
    // the daemon closes the event channel.
    const Bytes cut_request = concat({words({2, 100}), pattern(10, 0)});
    EXPECT_EQ(pass(client->command, daemon->command, cut_request), cut_request);
    close_fd(&client->command);
    EXPECT_TRUE(ends(daemon->command));
    const Bytes cut_event = concat({words({10, 1, 7, 1000}), pattern(3, 0)});
    EXPECT_EQ(pass(daemon->event, client->event, cut_event), cut_event);
    close_fd(&daemon->event);
    EXPECT_TRUE(ends(client->event));
    ASSERT_TRUE(tracer.wait_for("\"type\":\"disconnect\""));
    tracer.stop();
    const uint64_t after = monotonic_us();

    const std::vector<std::string> lines = tracer.lines();
    // Each frame once, in the order it passed, timed on the monotonic clock.
    const std::vector<std::string> commands = matching(lines, {"\"type\":\"command\""});
    ASSERT_EQ(commands.size(), exchanges.size() + 1);
    const std::vector<std::string> replies = matching(lines, {"\"type\":\"reply\""});
    ASSERT_EQ(replies.size(), exchanges.size() + 1);
    for (size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        if (*exchanges[i].name == '\0') {
            EXPECT_NE(commands[i].find("\"command\":null"), std::string::npos);
            EXPECT_NE(commands[i].find("\"unknown\":true"), std::string::npos);
        }
        EXPECT_NE(replies[i].find(std::string("\"response_name\":\"") + exchanges[i].response),
                  std::string::npos);
        EXPECT_NE(commands[i].find("\"cut\":false"), std::string::npos);
        // The names zvtctl uses for the same things, and no others.
        EXPECT_EQ(commands[i].find("\"word\""), std::string::npos) << commands[i];
        EXPECT_EQ(commands[i].find("\"kind\""), std::string::npos) << commands[i];
        EXPECT_EQ(commands[i].find("\"name\""), std::string::npos) << commands[i];
        const std::string number = "\"number\":" + std::to_string(exchanges[i].request[0]) + ",";
        EXPECT_NE(commands[i].find(number), std::string::npos) << commands[i];
        EXPECT_NE(replies[i].find(number), std::string::npos) << replies[i];
        if (*exchanges[i].name != '\0') {
            EXPECT_NE(commands[i].find(std::string("\"command\":\"") + exchanges[i].name + "\""),
                      std::string::npos)
                << commands[i];
        }
    }
    uint64_t last = 0;
    for (const std::string &line : lines) {
        const size_t at = line.find("{\"t\":");
        ASSERT_EQ(at, 0u) << line;
        const uint64_t t = std::stoull(line.substr(5));
        EXPECT_GE(t, last) << line;
        if (line.find("\"type\":\"listen\"") == std::string::npos) {
            EXPECT_GE(t, before) << line;
        }
        EXPECT_LE(t, after) << line;
        last = t;
    }

    // Payload items and reply items by name with their values: numbers and records as zvtctl
    // shows them, buffers by their length and first bytes.
    EXPECT_EQ(count(commands, {"\"fields\":{\"user_id\":{\"length\":1048576,"
                               "\"bytes\":\"01080f16\"},\"label\":{\"length\":5,"
                               "\"bytes\":\"6c616265\"}}"}),
              1u);
    EXPECT_EQ(count(commands, {"\"fields\":{\"flags\":3}"}), 1u);
    // The upgrade's value is a signed word.
    EXPECT_EQ(count(commands, {"\"value\":-1,\"path\":{\"length\":20,"}), 1u);
    const Bytes navigation = navigation_record();
    const std::string navigation_fields =
        "\"fields\":{\"switch_xy\":" + std::to_string(static_cast<int32_t>(word_at(navigation, 0))) +
        ",\"flip_x\":" + std::to_string(static_cast<int32_t>(word_at(navigation, 4))) + ",";
    const std::string navigation_end =
        "\"disable_y\":" + std::to_string(static_cast<int32_t>(word_at(navigation, 68))) + "}";
    EXPECT_EQ(count(lines, {navigation_fields, navigation_end}), 2u);
    const Bytes sensor = sensor_record();
    EXPECT_EQ(count(replies, {"\"fields\":{\"hardware_id\":" +
                                  std::to_string(sensor[0] | sensor[1] << 8) + ",",
                              "\"vendor_data\":\"" + hex(Bytes(sensor.begin() + 34, sensor.begin() + 54)) +
                                  "\",\"vendor_data_size\":" + std::to_string(sensor[54]) + "}"}),
              1u);
    EXPECT_EQ(count(replies, {"\"fields\":{\"value\":8589934595}"}), 1u);
    EXPECT_EQ(count(replies, {"\"fields\":{\"count\":3,\"finger_ids\":{\"count\":3,\"values\":[7,8,9]}}"}),
              1u);

    // Events: every name once (injection twice, subscription once more cut). Unknown words end
    // what can be decoded: TraceRelay.NothingIsDecodedAfterAnUnknownEventWord.
    const std::vector<std::string> event_lines = matching(lines, {"\"type\":\"event\""});
    ASSERT_EQ(event_lines.size(), 14u + 1 + 1);
    for (const char *name : kEventNames) {
        const std::string event = name;
        const size_t expected =
            event == "ZVTE_CB_INJECTIMAGE" || event == "ZVTE_CB_IMAGESUBSCRIPTIONRESULT" ? 2 : 1;
        EXPECT_EQ(count(event_lines, {json_event(name)}), expected) << name;
    }
    EXPECT_EQ(count(event_lines, {"\"word\":3,", "\"fields\":{\"result\":0,\"finger_id\":1,"
                                  "\"secure_id\":\"0x1122334455667788\",\"token\":{\"length\":16,"
                                  "\"bytes\":\"050c131a\"}}"}),
              1u);
    EXPECT_EQ(count(event_lines, {json_event("ZVTE_CB_CHECKERBOARDTESTRESULT"), "\"word\":7,",
                                  "\"fields\":{\"qualifier\":1,\"result\":5}"}),
              1u);
    EXPECT_EQ(count(event_lines, {"\"fields\":{\"image_state\":1,\"sequence\":0,"
                                  "\"images_blob_bytes\":{\"length\":1048576,\"bytes\":\"02091017\"},"
                                  "\"dead_pixel_byte_list\":{\"length\":1048576,",
                                  "\"cut\":false"}),
              1u);
    EXPECT_EQ(count(event_lines, {"\"fields\":{\"width\":192,\"height\":80}"}), 1u);
    // The two injection answers, each matched with a request.
    const std::vector<std::string> answer_lines = matching(lines, {"\"type\":\"answer\""});
    ASSERT_EQ(answer_lines.size(), 2u);
    EXPECT_NE(answer_lines[0].find("\"fields\":{\"image\":{\"length\":1048576,"),
              std::string::npos);
    EXPECT_NE(answer_lines[1].find("\"fields\":{\"image\":{\"length\":0,"), std::string::npos);
    EXPECT_EQ(count(answer_lines, {"\"unsolicited\""}), 0u);

    // The cut frames, shown with what arrived of them, and the reply that never came.
    EXPECT_EQ(count(commands, {"\"number\":2,", "\"fields\":{\"user_id\":{"
                               "\"length\":100,\"bytes\":\"00070e15\",\"complete\":false,"
                               "\"received\":14,\"size\":104}}", "\"cut\":true"}),
              1u);
    EXPECT_NE(replies.back().find("\"number\":2,"), std::string::npos);
    EXPECT_NE(replies.back().find("\"cut\":true"), std::string::npos);
    EXPECT_EQ(count(event_lines, {"\"word\":10,", "\"sequence\":7,",
                                  "\"images_blob_bytes\":{\"length\":1000,\"bytes\":\"00070e\","
                                  "\"complete\":false,\"received\":7,\"size\":1004}}",
                                  "\"cut\":true"}),
              1u);
    // Who closed first, channel by channel.
    EXPECT_EQ(count(lines, {"\"type\":\"close\",\"channel\":\"command\",\"by\":\"client\","
                            "\"undelivered\":0"}),
              1u);
    EXPECT_EQ(count(lines, {"\"type\":\"close\",\"channel\":\"event\",\"by\":\"daemon\","
                            "\"undelivered\":0"}),
              1u);
    close(listener);
}

TEST(TraceRelay, TextTraceNamesEveryItemAndShowsTheFirstBytes) {
    TempDir dir;
    Tracer tracer(dir, {"--bytes", "3"});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    const Bytes verify = concat({words({2}), block(text("owner")), block(text("zvt-demo"))});
    EXPECT_EQ(pass(client->command, daemon->command, verify), verify);
    EXPECT_EQ(pass(daemon->command, client->command, words({kOk})), words({kOk}));
    const Bytes events = concat({words({4, 0, 3, 0}), u64(1), u64(0xABCDEF), block(pattern(16, 0)),
                                 words({7, 1, 5, 12, 42})});
    EXPECT_EQ(pass(daemon->event, client->event, events), events);
    EXPECT_EQ(pass(client->event, daemon->event, block(text("img"))), block(text("img")));
    EXPECT_EQ(pass(client->command, daemon->command, words({14, 0})), words({14, 0}));
    EXPECT_EQ(pass(daemon->command, client->command, words({kFailure})), words({kFailure}));
    const Bytes half = words({kNotSupported});
    EXPECT_EQ(pass(daemon->command, client->command, Bytes(half.begin(), half.begin() + 2)),
              Bytes(half.begin(), half.begin() + 2));
    close_fd(&daemon->command);
    EXPECT_TRUE(ends(client->command));
    close_fd(&client->event);
    EXPECT_TRUE(ends(daemon->event));
    ASSERT_TRUE(tracer.wait_for("client 1 done"));
    tracer.stop();

    const std::vector<std::string> expected = {
        "#0 session listening on " + tracer.listen_path() + "; daemon at " + tracer.daemon_path(),
        "#1 session client 1 connected",
        "#1 session daemon passed its event channel; passed a new one to the client",
        "#1 command client->daemon verify-user (2): user id=[5 bytes: 6f776e...], "
        "label=[8 bytes: 7a7674...]",
        "#1 command daemon->client reply to verify-user (2): response OK",
        "#1 event   daemon->client ZVTE_CB_AUTHENTICATED_INFO (4): info=0",
        "#1 event   daemon->client ZVTE_CB_AUTHENTICATED (3): result=0, "
        "finger=0x0000000000000001, secure id=0x0000000000abcdef, token=[16 bytes: 00070e...]",
        "#1 event   daemon->client ZVTE_CB_CHECKERBOARDTESTRESULT (7): qualifier=1, result=5",
        "#1 event   daemon->client ZVTE_CB_INJECTIMAGE (12)",
        "#1 event   daemon->client unknown event word 42; its payload is unknown, so the rest "
        "of the event channel is not decoded",
        "#1 event   client->daemon injection answer: image=[3 bytes: 696d67]",
        "#1 command client->daemon get-sensor-dimensions (14)",
        "#1 command client->daemon unknown command word 0",
        "#1 command daemon->client reply to get-sensor-dimensions (14): response FAILURE",
        "#1 command daemon->client reply to unknown command word 0 [cut after 2 of 4 bytes of "
        "the response code]",
        "#1 session command channel closed by the daemon first; closed the client's end",
        "#1 session event channel closed by the client first; closed the daemon's end",
        "#1 session client 1 done",
        "#0 session stopping on SIGINT; removed " + tracer.listen_path(),
    };
    EXPECT_EQ(untimed(tracer.lines()), expected);
    close(listener);
}

// After an unknown event word the stream cannot be framed: the bytes that follow (here shaped
// like a self-test result) pass on unchanged but are not shown as events the daemon never sent.
TEST(TraceRelay, NothingIsDecodedAfterAnUnknownEventWord) {
    TempDir dir;
    Tracer tracer(dir, {"--json"});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    const Bytes events = words({42, 6, 1, 2});
    EXPECT_EQ(pass(daemon->event, client->event, events), events);
    close_fd(&daemon->event);
    EXPECT_TRUE(ends(client->event));
    close_fd(&daemon->command);
    EXPECT_TRUE(ends(client->command));
    ASSERT_TRUE(tracer.wait_for("\"type\":\"disconnect\""));
    tracer.stop();
    const std::vector<std::string> lines = tracer.lines();
    EXPECT_EQ(count(lines, {"ZVTE_CB_SELFTESTRESULT"}), 0u);
    const std::vector<std::string> unknown = matching(lines, {"\"word\":42"});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_NE(unknown[0].find("\"unknown\":true"), std::string::npos) << unknown[0];
    EXPECT_EQ(count(lines, {"\"channel\":\"event\"", "\"undecoded\":12"}), 1u);
}

// A close of one channel on either side closes that channel on the other side, after what was
// sent before it has been delivered; the other channel goes on working.
struct CloseCase {
    const char *channel;
    const char *by;
    const char *last_words;  // what the closing side sends right before it closes, or ""
};

// Frames that a side may still send right before it closes.
Bytes last_words(const std::string &name) {
    if (name == "two_responses") return words({kOk, kOk});
    if (name == "two_1MiB_frames") {
        const Bytes frame = concat({words({10, 1, 0}), block(pattern(kMiB, 3)), block({})});
        return concat({frame, frame});
    }
    if (name == "an_injection_answer") return block(text("img"));
    return {};
}

class TraceClose : public testing::TestWithParam<CloseCase> {};

TEST_P(TraceClose, PropagatesToTheMatchingChannelAndNamesWhoClosedFirst) {
    const CloseCase &param = GetParam();
    const bool command = std::string(param.channel) == "command";
    const bool by_client = std::string(param.by) == "client";
    TempDir dir;
    Tracer tracer(dir, {"--json"});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());

    int *closing = command ? (by_client ? &client->command : &daemon->command)
                           : (by_client ? &client->event : &daemon->event);
    const int peer = command ? (by_client ? daemon->command : client->command)
                             : (by_client ? daemon->event : client->event);
    const Bytes sent = last_words(param.last_words);
    std::thread closer([&] {
        if (!sent.empty()) zvt_test::write_all(*closing, sent);
        close_fd(closing);
    });
    Bytes arrived;
    EXPECT_TRUE(ends(peer, &arrived));
    closer.join();
    EXPECT_EQ(arrived.size(), sent.size());
    EXPECT_TRUE(arrived == sent);

    // The other channel still carries bytes both ways.
    const int other_client = command ? client->event : client->command;
    const int other_daemon = command ? daemon->event : daemon->command;
    EXPECT_EQ(pass(other_client, other_daemon, words({8})), words({8}));
    EXPECT_EQ(pass(other_daemon, other_client, words({kOk})), words({kOk}));
    const std::string note = std::string("\"type\":\"close\",\"channel\":\"") + param.channel +
                             "\",\"by\":\"" + param.by + "\",\"undelivered\":0";
    EXPECT_TRUE(tracer.wait_for(note)) << tracer.process().out();

    // Closing it too ends the client's session.
    close_fd(by_client ? (command ? &daemon->event : &daemon->command)
                       : (command ? &client->event : &client->command));
    EXPECT_TRUE(ends(by_client ? (command ? client->event : client->command)
                               : (command ? daemon->event : daemon->command)));
    EXPECT_TRUE(tracer.wait_for("\"type\":\"disconnect\""));
    tracer.stop();
    EXPECT_EQ(count(tracer.lines(), {"\"type\":\"close\""}), 2u);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, TraceClose,
    testing::Values(CloseCase{"command", "client", ""}, CloseCase{"command", "daemon", ""},
                    CloseCase{"event", "client", ""}, CloseCase{"event", "daemon", ""},
                    CloseCase{"command", "daemon", "two_responses"},
                    CloseCase{"event", "daemon", "two_1MiB_frames"},
                    CloseCase{"event", "client", "an_injection_answer"}),
    [](const testing::TestParamInfo<CloseCase> &info) {
        return std::string(info.param.channel) + "_by_" + info.param.by +
               (*info.param.last_words != '\0' ? std::string("_after_") + info.param.last_words
                                                 : "");
    });

// zvtctl, which talks through the library's HAL client, against two identical simulators, one
// straight and one behind the tracer: the library gets the same answers, the daemon sees the same
// commands, and the trace holds each of them.
TEST(TraceWithSimulator, LibraryAndDaemonSeeTheSameAsWithoutTheTracer) {
    const std::vector<std::string> options = {"--test-result", "checkerboardtest=5:1",
                                              "--frame-rate", "50"};
    Simulator direct(options);
    Simulator behind(options);
    TempDir dir;
    Tracer tracer(dir, {"--json"}, behind.socket_path());
    std::ofstream(dir.path("image.raw")) << std::string(128 * 160, 'x');
    const std::vector<std::vector<std::string>> runs = {
        {"selftest"}, {"checkerboardtest"}, {"verify", "owner"}, {"user-id-valid", "stranger"},
        {"capture", "1", "0"}, {"sensor-info"}, {"dimensions"}, {"nav-get"},
        {"nav-set", "flip_x=1"}, {"nav-enable", "on"}, {"subscribe", "2", "FRAMES"},
        {"inject", "--raw", dir.path("image.raw")}, {"legacy-pre-upgrade"},
        {"legacy-upgrade", "hex:01020304", "1", "/data/zvt/legacy.db"}, {"afdrubberstamptest"}};
    for (const std::vector<std::string> &run_args : runs) {
        SCOPED_TRACE(run_args[0]);
        std::vector<std::string> straight = {zvtctl_path(), "--json", "--socket", direct.socket_path()};
        std::vector<std::string> traced = {zvtctl_path(), "--json", "--socket", tracer.listen_path()};
        // Each run writes its frames into a new folder of its own.
        for (const std::string &arg : run_args) {
            straight.push_back(arg == "FRAMES" ? dir.path("straight") : arg);
            traced.push_back(arg == "FRAMES" ? dir.path("traced") : arg);
        }
        const Finished without = run(straight);
        const Finished with = run(traced);
        EXPECT_EQ(without.exit_code, 0) << without.err;
        EXPECT_EQ(with.exit_code, without.exit_code) << with.err;
        std::string expected = without.out;
        for (size_t at; (at = expected.find(dir.path("straight"))) != std::string::npos;)
            expected.replace(at, dir.path("straight").size(), dir.path("traced"));
        EXPECT_EQ(with.out, expected);
    }
    const std::string last = "client " + std::to_string(runs.size()) + " disconnected";
    ASSERT_TRUE(direct.wait_for_log(last));
    ASSERT_TRUE(behind.wait_for_log(last));
    ASSERT_TRUE(tracer.wait_for("\"client\":" + std::to_string(runs.size()) +
                                ",\"type\":\"disconnect\""));
    tracer.stop();
    const std::vector<std::string> log = behind.log_lines();
    // How many subscription frames go out before the stop arrives depends on timing, and so
    // does the order of lines from the two channels (an injection answer and the next command);
    // the lines themselves are the same.
    auto without_frames = [](std::vector<std::string> lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string &line) {
                                       return line.find("ZVTE_CB_IMAGESUBSCRIPTIONRESULT") !=
                                              std::string::npos;
                                   }),
                    lines.end());
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(without_frames(log), without_frames(direct.log_lines()));
    EXPECT_GE(count(log, {"ZVTE_CB_IMAGESUBSCRIPTIONRESULT"}), 2u);

    // Every command, response, event and injection answer that the simulator logged, decoded.
    const std::vector<std::string> lines = tracer.lines();
    EXPECT_EQ(count(lines, {"\"type\":\"command\""}), count(log, {": command "}));
    EXPECT_EQ(count(lines, {"\"type\":\"command\"", "\"command\":null"}), 0u);
    EXPECT_EQ(count(lines, {"\"type\":\"reply\"", "\"response_name\":\"OK\""}),
              count(log, {": response OK"}));
    EXPECT_EQ(count(lines, {"\"type\":\"event\""}), count(log, {": event ZVTE_CB_"}));
    EXPECT_EQ(count(lines, {"\"type\":\"event\"", "\"event\":null"}), 0u);
    EXPECT_EQ(count(lines, {"\"type\":\"answer\"", "\"length\":20480"}),
              count(log, {": injection answer: 20480 bytes"}));
    EXPECT_EQ(count(lines, {"\"cut\":true"}), 0u);
    // Subscribe and inject stop what they started; nav-set reads the configuration first.
    EXPECT_EQ(count(log, {": command "}), runs.size() + 3);
}

TEST(TraceClients, AreServedOneAfterAnotherEachWithItsOwnDaemonConnection) {
    TempDir dir;
    Tracer tracer(dir, {});
    const int listener = listen_at(tracer.daemon_path());
    const size_t idle_descriptors = open_descriptors(tracer.process().pid());
    ASSERT_GT(idle_descriptors, 0u);
    auto first = client_connect(tracer.listen_path());
    ASSERT_NE(first, nullptr);
    auto first_daemon = daemon_accept(listener);
    ASSERT_NE(first_daemon, nullptr);
    ASSERT_TRUE(first->receive());

    // The second client waits, as it would for the daemon, until the first has gone.
    auto second = client_connect(tracer.listen_path());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(quiet(second->command, 300));
    EXPECT_EQ(daemon_accept(listener, 300), nullptr);
    EXPECT_EQ(pass(first->command, first_daemon->command, words({8})), words({8}));

    first.reset();
    EXPECT_TRUE(ends(first_daemon->command));
    EXPECT_TRUE(ends(first_daemon->event));
    auto second_daemon = daemon_accept(listener);
    ASSERT_NE(second_daemon, nullptr);
    ASSERT_TRUE(second->receive());
    EXPECT_EQ(pass(second->command, second_daemon->command, words({9})), words({9}));
    EXPECT_EQ(pass(second_daemon->event, second->event, words({4, 1})), words({4, 1}));
    second.reset();
    EXPECT_TRUE(ends(second_daemon->command));
    ASSERT_TRUE(tracer.wait_for("client 2 done"));
    // Each session closed all it opened.
    EXPECT_EQ(open_descriptors(tracer.process().pid()), idle_descriptors);
    tracer.stop();

    const std::vector<std::string> lines = untimed(tracer.lines());
    EXPECT_EQ(count(lines, {"#1 command client->daemon selftest (8)"}), 1u);
    EXPECT_EQ(count(lines, {"#2 command client->daemon checkerboardtest (9)"}), 1u);
    EXPECT_EQ(count(lines, {"#2 event   daemon->client ZVTE_CB_AUTHENTICATED_INFO (4): info=1"}),
              1u);
    const auto done = std::find(lines.begin(), lines.end(), "#1 session client 1 done");
    const auto next = std::find(lines.begin(), lines.end(), "#2 session client 2 connected");
    EXPECT_TRUE(done < next);
    close(listener);
}

TEST(TraceClients, ClientIsClosedWhenTheDaemonCannotBeReachedAndTheNextOneIsServed) {
    TempDir dir;
    Tracer tracer(dir, {});
    auto lonely = client_connect(tracer.listen_path());
    ASSERT_NE(lonely, nullptr);
    EXPECT_TRUE(ends(lonely->command));
    EXPECT_TRUE(tracer.wait_for("cannot reach the daemon at " + tracer.daemon_path()));

    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    EXPECT_EQ(pass(client->command, daemon->command, words({8})), words({8}));
    tracer.stop();
    close(listener);
}

// A daemon whose listen queue is full is busy through the tracer as it is straight: the tracer
// connects to it without waiting, keeps its own queue full meanwhile (the client that came stays
// in it), and zvtctl's retries end in "daemon busy", exit 5, either way. A stop still ends it.
TEST(TraceClients, ABusyDaemonIsBusyThroughTheTracerToo) {
    TempDir dir;
    Tracer tracer(dir, {});
    const int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(tracer.daemon_path());
    ASSERT_EQ(bind(daemon, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(daemon, 0), 0);
    // The smallest queue holds one connection that nobody accepts; a second finds it full.
    std::vector<std::unique_ptr<ClientSide>> queued;
    queued.push_back(client_connect(tracer.daemon_path()));
    ASSERT_NE(queued.back(), nullptr);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_NE(connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(errno, EAGAIN);
    close(probe);
    queued.push_back(client_connect(tracer.listen_path()));
    ASSERT_NE(queued.back(), nullptr);
    ASSERT_TRUE(tracer.wait_for("the daemon's listen queue is full"));
    for (const std::string &path : {tracer.daemon_path(), tracer.listen_path()}) {
        SCOPED_TRACE(path);
        const Finished finished = run({zvtctl_path(), "--timeout", "0.5", "--socket", path, "selftest"});
        EXPECT_EQ(finished.exit_code, 5);
        EXPECT_EQ(finished.err, "zvtctl: daemon busy: " + path +
                                    " took no connection within 0.5 s (its listen queue is full)\n");
    }
    tracer.stop();
    close(daemon);
}

// Text lines start with the seconds since the trace's first line (six decimals, from 0.000000),
// JSON lines carry the same as since_start_us beside the monotonic t.
TEST(TraceClients, LinesAreTimedFromTheFirstLine) {
    for (const bool json_mode : {false, true}) {
        SCOPED_TRACE(json_mode ? "json" : "text");
        TempDir dir;
        Tracer tracer(dir, json_mode ? std::vector<std::string>{"--json"}
                                     : std::vector<std::string>{});
        auto lonely = client_connect(tracer.listen_path());
        ASSERT_NE(lonely, nullptr);
        EXPECT_TRUE(ends(lonely->command));
        tracer.stop();
        const std::vector<std::string> lines = tracer.lines();
        ASSERT_GE(lines.size(), 4u);
        uint64_t last = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string &line = lines[i];
            uint64_t since = 0;
            if (json_mode) {
                const size_t at = line.find(",\"since_start_us\":");
                ASSERT_NE(at, std::string::npos) << line;
                since = std::stoull(line.substr(at + 18));
            } else {
                const std::string stamp = line.substr(0, line.find(' '));
                ASSERT_EQ(stamp.size() - stamp.find('.'), 7u) << line;
                since = std::stoull(stamp.substr(0, stamp.find('.'))) * 1000000 +
                        std::stoull(stamp.substr(stamp.find('.') + 1));
            }
            if (i == 0) {
                EXPECT_EQ(since, 0u) << line;
            }
            EXPECT_GE(since, last) << line;
            last = since;
        }
    }
}

// zvtctl through a tracer that cannot reach its daemon is not connected: exit 3, not success.
TEST(TraceClients, ZvtctlThroughATracerWithoutItsDaemonFailsToConnect) {
    TempDir dir;
    Tracer tracer(dir, {});
    const Finished finished =
        run({zvtctl_path(), "--socket", tracer.listen_path(), "selftest"});
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zvtctl: cannot connect to the daemon at " + tracer.listen_path() +
                                ": the daemon did not pass the event channel\n");
    tracer.stop();
}

// A daemon that does not pass its event channel: the client's descriptor-passing receive gets
// the daemon's first byte without a descriptor, or the end of the stream, and so fails as it
// would without the tracer; then the connection ends.
struct NoChannelCase {
    const char *name;
    bool sends_plain_byte;
    const char *note;
};

class TraceNoEventChannel : public testing::TestWithParam<NoChannelCase> {};

TEST_P(TraceNoEventChannel, ClientGetsWhatTheDaemonSentAndTheEnd) {
    const NoChannelCase &param = GetParam();
    TempDir dir;
    Tracer tracer(dir, {});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    pollfd ready = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    int daemon = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(daemon, 0);
    if (param.sends_plain_byte) zvt_test::write_all(daemon, words({kOk}));
    close_fd(&daemon);

    EXPECT_FALSE(client->receive());
    EXPECT_EQ(client->descriptors, 0u);
    if (param.sends_plain_byte) {
        EXPECT_EQ(client->data_bytes, 1);
        EXPECT_EQ(client->data, 0x06);  // the first byte of the response code, handed on
    } else {
        EXPECT_EQ(client->data_bytes, 0);
    }
    EXPECT_TRUE(ends(client->command));
    EXPECT_TRUE(tracer.wait_for(param.note));
    EXPECT_TRUE(tracer.wait_for("client 1 done"));
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, TraceNoEventChannel,
    testing::Values(
        NoChannelCase{"closes", false,
                      "#1 session daemon closed the command channel before passing its event "
                      "channel"},
        NoChannelCase{"sends_bytes", true,
                      "#1 session daemon sent a byte without a descriptor first; closing both "
                      "sides"}),
    [](const testing::TestParamInfo<NoChannelCase> &info) { return std::string(info.param.name); });

// Ctrl-C ends the tracer at once, also in the middle of a session, closes every channel and
// removes the listening socket, but only when it is still the one the tracer made.
TEST(TraceStop, SigintInASessionClosesEveryChannelAndRemovesOnlyItsOwnSocket) {
    TempDir dir;
    Tracer tracer(dir, {});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    ASSERT_TRUE(is_socket(tracer.listen_path()));

    tracer.stop();
    EXPECT_FALSE(is_socket(tracer.listen_path()));
    EXPECT_TRUE(is_socket(tracer.daemon_path()));
    for (int fd : {client->command, client->event, daemon->command, daemon->event}) {
        EXPECT_TRUE(ends(fd));
    }
    const std::vector<std::string> lines = untimed(tracer.lines());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "#0 session stopping on SIGINT; removed " + tracer.listen_path());
    close(listener);
}

TEST(TraceStop, LeavesASocketThatReplacedItsOwnInPlace) {
    TempDir dir;
    Tracer tracer(dir, {"--json"});
    ASSERT_EQ(unlink(tracer.listen_path().c_str()), 0);
    const int replacement = listen_at(tracer.listen_path());
    tracer.stop();
    EXPECT_TRUE(is_socket(tracer.listen_path()));
    const std::vector<std::string> lines = tracer.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"type\":\"stop\",\"signal\":\"SIGINT\",\"removed\":false"),
              std::string::npos)
        << lines.back();
    close(replacement);
}

// Polls until a socket stands at path (the trace goes to a file, so no line says it); false
// after the timeout.
bool wait_for_socket(const std::string &path, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!is_socket(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *folder = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --output never replaces an existing file unless --force: the file stays as it was, the tracer
// exits 6 before it listens; with --force the trace replaces it.
TEST(TraceOutput, AnExistingFileIsReplacedOnlyWithForce) {
    TempDir dir;
    const std::string file = dir.path("trace.txt");
    std::ofstream(file) << "an earlier trace\n";
    const std::string listen = dir.path("library.socket");
    const Finished refused = run({trace_path(), "--listen", listen, "--daemon",
                                  dir.path("daemon.socket"), "--output", file});
    EXPECT_EQ(refused.exit_code, 6);
    EXPECT_EQ(refused.err, "zvt_trace: cannot write " + file +
                               ": File exists (--force replaces it)\n");
    EXPECT_FALSE(is_socket(listen));
    std::ifstream kept(file);
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "an earlier trace\n");

    Process forced({trace_path(), "--listen", listen, "--daemon", dir.path("daemon.socket"),
                    "--output", file, "--force"});
    // Its first line is written before it accepts: once a client is served, the file holds it.
    ASSERT_TRUE(wait_for_socket(listen));
    auto client = client_connect(listen);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(ends(client->command));
    forced.signal(SIGINT);
    ASSERT_TRUE(forced.wait(10));
    EXPECT_EQ(forced.exit_code(), 0) << forced.err();
    std::ifstream replaced(file);
    std::string first;
    std::getline(replaced, first);
    EXPECT_NE(first.find("session listening on " + listen), std::string::npos) << first;
}

// A trace that cannot be written stops the tracer at once, saying why, with its socket removed.
TEST(TraceOutput, AFailedWriteStopsTheTracerAtOnce) {
    TempDir dir;
    const std::string listen = dir.path("library.socket");
    const Finished full = run({trace_path(), "--listen", listen, "--daemon",
                               dir.path("daemon.socket"), "--output", "/dev/full"});
    EXPECT_EQ(full.exit_code, 6);
    EXPECT_EQ(full.err,
              "zvt_trace: writing the trace to /dev/full failed: No space left on device; "
              "stopped\n");
    EXPECT_FALSE(is_socket(listen));
}

// A trace file of its own that cannot be written to its end (here past the file size limit)
// stops the tracer, exit 6, and is removed.
TEST(TraceOutput, ATraceFileThatCannotBeWrittenIsRemoved) {
    TempDir dir;
    const std::string file = dir.path("trace.txt");
    const std::string listen = dir.path("library.socket");
    // At most 512 bytes a file (ulimit -f counts 512-byte blocks); with SIGXFSZ ignored, the
    // write past it fails with EFBIG.
    Process tracer({"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 1 && exec \"$0\" \"$@\"",
                    trace_path(), "--listen", listen, "--daemon", dir.path("daemon.socket"),
                    "--output", file});
    ASSERT_TRUE(wait_for_socket(listen)) << tracer.err();
    // Each client finds no daemon and adds its lines, until the limit stops the tracer.
    for (int i = 0; i < 100 && !tracer.wait(0); ++i) {
        auto client = client_connect(listen);
        if (client != nullptr) ends(client->command);
    }
    ASSERT_TRUE(tracer.wait(10));
    EXPECT_EQ(tracer.exit_code(), 6);
    EXPECT_EQ(tracer.err(), "zvt_trace: writing the trace to " + file +
                                " failed: File too large; stopped\n");
    EXPECT_EQ(folder_entries(dir.dir()), std::vector<std::string>{"library.socket.lock"});
}

namespace capture = zvt_tools::capture;

uint64_t wall_clock_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool read_capture(const std::string &path, capture::Capture *read, std::string *error) {
    const std::string bytes = file_content(path);
    return capture::read(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), read,
                         error);
}

// A note as the test writes what it expects: kind, client, then what the kind holds.
std::string note_text(const capture::Note &note) {
    std::string text = capture::kNoteNames[static_cast<int>(note.kind)] + std::string(" ") +
                       std::to_string(note.client);
    if (note.kind == capture::NoteKind::kEventChannel)
        text += " byte " + std::to_string(note.data_byte);
    if (note.kind == capture::NoteKind::kClose) {
        text += std::string(" ") + capture::kInterfaceNames[static_cast<int>(note.channel)] +
                " by " + (note.by == capture::Side::kLibrary ? "library" : "daemon");
    }
    return text;
}

// --capture records every byte that passed, on both channels and both ways, each read with its
// wall-clock time, and the session's notes in the order they happened, whatever the pieces.
TEST(TraceCapture, HoldsEveryByteOfBothChannelsBothWaysAndTheNotesInOrder) {
    TempDir dir;
    const std::string file = dir.path("session.pcapng");
    Tracer tracer(dir, {"--capture", file});
    const int listener = listen_at(tracer.daemon_path());
    const uint64_t before = wall_clock_ns();
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    Bytes requests, replies;
    for (const Exchange &exchange : every_command()) {
        const int pieces = exchange.request.size() > 4 ? 3 : 1;
        ASSERT_EQ(pass(client->command, daemon->command, exchange.request, pieces),
                  exchange.request);
        ASSERT_EQ(pass(daemon->command, client->command, exchange.reply, 2), exchange.reply);
        requests = concat({requests, exchange.request});
        replies = concat({replies, exchange.reply});
    }
    const Bytes events = every_event();
    ASSERT_EQ(pass(daemon->event, client->event, events, 4), events);
    const Bytes answers = concat({block(pattern(kMiB, 6)), words({0})});
    ASSERT_EQ(pass(client->event, daemon->event, answers, 2), answers);
    close_fd(&client->command);
    EXPECT_TRUE(ends(daemon->command));
    close_fd(&daemon->event);
    EXPECT_TRUE(ends(client->event));
    ASSERT_TRUE(tracer.wait_for("client 1 done"));
    tracer.stop();
    const uint64_t after = wall_clock_ns();

    capture::Capture read;
    std::string error;
    ASSERT_TRUE(read_capture(file, &read, &error)) << error;
    EXPECT_EQ(read.application, "zvt_trace " ZVT_VERSION);
    std::map<std::pair<capture::Interface, capture::Direction>, Bytes> streams;
    std::vector<std::string> notes;
    uint64_t last = before;
    for (const capture::Record &record : read.records) {
        EXPECT_GE(record.time_ns, last);
        last = record.time_ns;
        if (record.interface == capture::Interface::kNotes) {
            notes.push_back(note_text(record.note));
        } else {
            Bytes &stream = streams[{record.interface, record.direction}];
            stream.insert(stream.end(), record.bytes.begin(), record.bytes.end());
        }
    }
    EXPECT_LE(last, after);
    using Key = std::pair<capture::Interface, capture::Direction>;
    EXPECT_EQ(streams[Key(capture::Interface::kCommand, capture::Direction::kToDaemon)], requests);
    EXPECT_EQ(streams[Key(capture::Interface::kCommand, capture::Direction::kFromDaemon)], replies);
    EXPECT_EQ(streams[Key(capture::Interface::kEvent, capture::Direction::kFromDaemon)], events);
    EXPECT_EQ(streams[Key(capture::Interface::kEvent, capture::Direction::kToDaemon)], answers);
    EXPECT_EQ(notes, (std::vector<std::string>{"connect 1", "event-channel 1 byte 165",
                                               "close 1 command by library",
                                               "close 1 event by daemon", "stop 0"}));
    close(listener);
}

// --timeline writes the trace-event JSON that Perfetto opens: a process per client and a named
// thread per channel, a span per command from its first byte to its response code, an instant
// per event and injection answer with its fields as args.
TEST(TraceTimeline, ASpanPerCommandFromItsFirstByteAndAnInstantPerEvent) {
    TempDir dir;
    const std::string file = dir.path("timeline.json");
    Tracer tracer(dir, {"--timeline", file, "--bytes", "4"});
    const int listener = listen_at(tracer.daemon_path());
    auto client = client_connect(tracer.listen_path());
    ASSERT_NE(client, nullptr);
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    // Each command's first byte goes alone; once the daemon has it, the rest and the reply
    // follow after a pause. The span holds at least what the test measures from the daemon's
    // first byte to the reply it sends.
    const std::vector<Exchange> exchanges = every_command();
    std::vector<uint64_t> held_us;
    for (const Exchange &exchange : exchanges) {
        const Bytes first(exchange.request.begin(), exchange.request.begin() + 1);
        const Bytes rest(exchange.request.begin() + 1, exchange.request.end());
        ASSERT_EQ(pass(client->command, daemon->command, first), first);
        const uint64_t got_first = monotonic_us();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(pass(client->command, daemon->command, rest), rest);
        held_us.push_back(monotonic_us() - got_first);
        ASSERT_EQ(pass(daemon->command, client->command, exchange.reply), exchange.reply);
    }
    // Two events (a test result, an injection request) and the injection's answer.
    const Bytes events = concat({words({6, 0, 5}), words({12})});
    ASSERT_EQ(pass(daemon->event, client->event, events), events);
    const Bytes answer = block(pattern(64, 6));
    ASSERT_EQ(pass(client->event, daemon->event, answer), answer);
    close_fd(&client->command);
    EXPECT_TRUE(ends(daemon->command));
    close_fd(&client->event);
    EXPECT_TRUE(ends(daemon->event));
    ASSERT_TRUE(tracer.wait_for("client 1 done"));
    tracer.stop();

    const nlohmann::json timeline = nlohmann::json::parse(file_content(file), nullptr, false);
    ASSERT_TRUE(timeline.is_object()) << file_content(file);
    ASSERT_TRUE(timeline["traceEvents"].is_array());
    std::map<std::string, std::string> names;  // "M" events: what they name, by track
    std::vector<nlohmann::json> spans, instants;
    for (const nlohmann::json &event : timeline["traceEvents"]) {
        for (const char *key : {"ph", "ts", "pid", "tid", "name"})
            ASSERT_TRUE(event.contains(key)) << key << " missing in " << event.dump();
        EXPECT_EQ(event["pid"], 1) << event.dump();
        const std::string track = std::to_string(event["tid"].get<int>());
        if (event["ph"] == "M")
            names[event["name"].get<std::string>() + " " + track] = event["args"]["name"];
        if (event["ph"] == "X") spans.push_back(event);
        if (event["ph"] == "i") instants.push_back(event);
    }
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"process_name 0", "client 1"},
                                                         {"thread_name 1", "command channel"},
                                                         {"thread_name 2", "event channel"}}));
    ASSERT_EQ(spans.size(), exchanges.size());
    uint64_t last_end = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const nlohmann::json &span = spans[i];
        SCOPED_TRACE(span.dump());
        const std::string name = *exchanges[i].name != '\0'
                                     ? exchanges[i].name
                                     : "unknown command word " +
                                           std::to_string(word_at(exchanges[i].request, 0));
        EXPECT_EQ(span["name"], name);
        EXPECT_EQ(span["tid"], 1);
        EXPECT_EQ(span["args"]["response_name"], exchanges[i].response);
        EXPECT_GE(span["dur"].get<uint64_t>(), held_us[i]);
        EXPECT_GE(span["ts"].get<uint64_t>(), last_end);
        last_end = span["ts"].get<uint64_t>() + span["dur"].get<uint64_t>();
    }
    EXPECT_EQ(spans[2]["args"]["command"],
              nlohmann::json::parse(R"({"user_id":{"length":5,"bytes":"6f776e65"}})"));
    ASSERT_EQ(instants.size(), 3u);
    const std::vector<std::string> instant_names = {
        "ZVTE_CB_SELFTESTRESULT", "ZVTE_CB_INJECTIMAGE", "injection answer"};
    for (size_t i = 0; i < instants.size(); ++i) {
        EXPECT_EQ(instants[i]["name"], instant_names[i]);
        EXPECT_EQ(instants[i]["tid"], 2);
        EXPECT_EQ(instants[i]["s"], "t");
        EXPECT_GE(instants[i]["ts"].get<uint64_t>(), last_end);
    }
    EXPECT_EQ(instants[0]["args"], nlohmann::json::parse(R"({"qualifier":0,"result":5})"));
    EXPECT_EQ(instants[2]["args"],
              nlohmann::json::parse(R"({"image":{"length":64,"bytes":"060d141b"}})"));
    close(listener);
}

// The relay of one session runs in process too, as a program that records its own exchange uses
// it: with a capture and no trace, over the library's socket and a connection to the daemon, it
// hands the event channel on, relays both ways, ends when both channels are closed and has
// recorded every byte; its stop descriptor ends it at once.
TEST(TraceCapture, TheRelayOfOneSessionRunsInProcessWithACaptureAlone) {
    TempDir dir;
    const std::string file = dir.path("session.pcapng");
    const int listener = listen_at(dir.path("daemon.socket"));
    int library[2], stop[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, library), 0);
    ASSERT_EQ(pipe(stop), 0);
    auto client = std::make_unique<ClientSide>();
    client->command = library[0];
    zvt_tools::UniqueFd to_daemon;
    ASSERT_EQ(zvt_tools::connect_socket(dir.path("daemon.socket"), true, 5, &to_daemon), 0);
    const int capture_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(capture_fd, 0);
    zvt_trace::CaptureRecorder recorder(capture_fd);
    ASSERT_TRUE(recorder.start("zvtctl " ZVT_VERSION));
    zvt_trace::RelaySettings settings;
    settings.daemon_path = dir.path("daemon.socket");
    settings.recorders = {&recorder};
    settings.stop = stop[0];
    bool ended = false;
    std::thread relay([&] {
        ended = zvt_trace::relay_session(7, zvt_tools::UniqueFd(library[1]), std::move(to_daemon),
                                         0, settings);
    });
    auto daemon = daemon_accept(listener);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(client->receive());
    EXPECT_EQ(client->data, kDataByte);
    const Bytes request = concat({words({4}), block(text("owner"))}), reply = words({kFailure});
    EXPECT_EQ(pass(client->command, daemon->command, request), request);
    EXPECT_EQ(pass(daemon->command, client->command, reply), reply);
    const Bytes event = words({6, 0, 5});
    EXPECT_EQ(pass(daemon->event, client->event, event), event);
    close_fd(&client->command);
    close_fd(&client->event);
    relay.join();
    EXPECT_TRUE(ended);
    close(capture_fd);
    capture::Capture read;
    std::string error;
    ASSERT_TRUE(read_capture(file, &read, &error)) << error;
    EXPECT_EQ(read.application, "zvtctl " ZVT_VERSION);
    Bytes sent, replied, events;
    std::vector<std::string> notes;
    for (const capture::Record &record : read.records) {
        if (record.interface == capture::Interface::kNotes) notes.push_back(note_text(record.note));
        Bytes *to = record.interface == capture::Interface::kEvent ? &events
                    : record.direction == capture::Direction::kToDaemon ? &sent
                                                                         : &replied;
        if (record.interface != capture::Interface::kNotes)
            to->insert(to->end(), record.bytes.begin(), record.bytes.end());
    }
    EXPECT_EQ(sent, request);
    EXPECT_EQ(replied, reply);
    EXPECT_EQ(events, event);
    EXPECT_EQ(notes, (std::vector<std::string>{"connect 7", "event-channel 7 byte 165",
                                               "close 7 command by library",
                                               "close 7 event by library"}));

    // A second session, ended by its stop descriptor while both channels are open.
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    auto other = std::make_unique<ClientSide>();
    other->command = second[0];
    zvt_tools::UniqueFd again;
    ASSERT_EQ(zvt_tools::connect_socket(dir.path("daemon.socket"), true, 5, &again), 0);
    zvt_trace::RelaySettings plain = settings;
    plain.recorders.clear();
    std::thread stopped([&] {
        ended = zvt_trace::relay_session(8, zvt_tools::UniqueFd(second[1]), std::move(again), 0,
                                         plain);
    });
    auto daemon2 = daemon_accept(listener);
    ASSERT_NE(daemon2, nullptr);
    ASSERT_TRUE(other->receive());
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    stopped.join();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(ends(daemon2->command));
    close(stop[0]);
    close(stop[1]);
    close(listener);
}

// What stands at a file's path before the start.
enum class FileOccupant { kFile, kLink, kDanglingLink, kSecondName };

// --output, --capture and --timeline never write through a symlink and never into a file they
// did not create: a file or a symlink under the name, dangling or not, is refused and left as it
// was; --force writes a new file and renames it over the entry, so that the link's target, or
// the old file under its other name, keeps its content, and no file appears where a dangling
// link points.
TEST(TraceFiles, NeverWriteThroughASymlinkOrIntoTheOldFile) {
    const struct {
        const char *name;
        FileOccupant occupant;
        bool force;
    } cases[] = {
        {"file", FileOccupant::kFile, false},
        {"link to a file", FileOccupant::kLink, false},
        {"dangling link", FileOccupant::kDanglingLink, false},
        {"link to a file, --force", FileOccupant::kLink, true},
        {"dangling link, --force", FileOccupant::kDanglingLink, true},
        {"a file with a second name, --force", FileOccupant::kSecondName, true},
    };
    // Each file's option, and what it holds once the tracer stopped.
    const struct {
        const char *option;
        std::function<bool(const std::string &)> written;
    } files[] = {
        {"--output",
         [](const std::string &path) {
             return file_content(path).find("session listening on") != std::string::npos;
         }},
        {"--capture",
         [](const std::string &path) {
             capture::Capture read;
             std::string error;
             return read_capture(path, &read, &error);
         }},
        {"--timeline",
         [](const std::string &path) {
             return file_content(path).rfind("{\"traceEvents\":[", 0) == 0;
         }},
    };
    for (const auto &f : files) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(f.option) + ", " + c.name);
            TempDir dir;
            const std::string file = dir.path("file");
            const std::string other = dir.path("other");
            const std::string earlier = "an earlier file\n";
            if (c.occupant != FileOccupant::kDanglingLink) std::ofstream(other) << earlier;
            if (c.occupant == FileOccupant::kFile) {
                ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
            } else if (c.occupant == FileOccupant::kSecondName) {
                ASSERT_EQ(link(other.c_str(), file.c_str()), 0);
            } else {
                ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
            }
            const std::string listen = dir.path("library.socket");
            std::vector<std::string> argv = {trace_path(), "--listen", listen, "--daemon",
                                             dir.path("daemon.socket"), f.option, file};
            if (c.force) argv.push_back("--force");
            Process tracer(argv);
            if (c.force) {
                ASSERT_TRUE(wait_for_socket(listen)) << tracer.err();
                tracer.signal(SIGINT);
            }
            ASSERT_TRUE(tracer.wait(10));
            EXPECT_FALSE(is_socket(listen));
            struct stat info;
            ASSERT_EQ(lstat(file.c_str(), &info), 0);
            if (c.force) {
                EXPECT_EQ(tracer.exit_code(), 0) << tracer.err();
                EXPECT_TRUE(S_ISREG(info.st_mode));
                EXPECT_EQ(info.st_nlink, 1u);
                EXPECT_TRUE(f.written(file));
            } else {
                EXPECT_EQ(tracer.exit_code(), 6);
                EXPECT_EQ(tracer.err(), "zvt_trace: cannot write " + file +
                                            ": File exists (--force replaces it)\n");
                EXPECT_EQ(S_ISLNK(info.st_mode), c.occupant != FileOccupant::kFile);
            }
            if (c.occupant == FileOccupant::kDanglingLink) {
                EXPECT_NE(lstat(other.c_str(), &info), 0) << "a file appeared where the link points";
            } else {
                EXPECT_EQ(file_content(c.occupant == FileOccupant::kFile && !c.force ? file : other),
                          earlier);
            }
            // Nothing else is left: no file under a temporary name, no socket.
            std::vector<std::string> left = {"file", "library.socket.lock"};
            if (c.occupant == FileOccupant::kLink || c.occupant == FileOccupant::kSecondName)
                left.push_back("other");
            EXPECT_EQ(folder_entries(dir.dir()), left);
        }
    }
}

// A capture that cannot be written stops the tracer with its message and exit 6: at once on a
// full device, and in the middle of a run past the file size limit, which also removes the part
// written (the capture's writer reports a write cut short at the limit as it is).
TEST(TraceCapture, AFailedWriteStopsTheTracer) {
    TempDir dir;
    const std::string listen = dir.path("library.socket");
    const Finished full = run({trace_path(), "--listen", listen, "--daemon",
                               dir.path("daemon.socket"), "--capture", "/dev/full"});
    EXPECT_EQ(full.exit_code, 6);
    EXPECT_EQ(full.err,
              "zvt_trace: writing the capture to /dev/full failed: No space left on device; "
              "stopped\n");
    EXPECT_FALSE(is_socket(listen));

    const std::string file = dir.path("session.pcapng");
    Process tracer({"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 1 && exec \"$0\" \"$@\"",
                    trace_path(), "--listen", listen, "--daemon", dir.path("daemon.socket"),
                    "--capture", file});
    ASSERT_TRUE(tracer.wait_for_output("listening on", 10)) << tracer.err();
    // Each client finds no daemon and adds its connect note, until the limit stops the tracer.
    for (int i = 0; i < 100 && !tracer.wait(0); ++i) {
        auto client = client_connect(listen);
        if (client != nullptr) ends(client->command);
    }
    ASSERT_TRUE(tracer.wait(10));
    EXPECT_EQ(tracer.exit_code(), 6);
    const std::string head = "zvt_trace: writing the capture to " + file + " failed: ";
    const std::string err = tracer.err();
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    const std::string reason = err.substr(head.size());
    EXPECT_TRUE(reason == "File too large; stopped\n" ||
                (reason.rfind("short write (", 0) == 0 &&
                 reason.find(" bytes); stopped\n") != std::string::npos))
        << reason;
    EXPECT_EQ(folder_entries(dir.dir()), std::vector<std::string>{"library.socket.lock"});
    EXPECT_FALSE(is_socket(listen));
}

// What lies at the listening path before the tracer starts.
enum class Occupant { kLiveSocket, kStaleSocket, kFile };

struct StartCase {
    const char *name;
    Occupant occupant;
    int exit_code;  // -1: the tracer runs
};

class TraceStart : public testing::TestWithParam<StartCase> {};

TEST_P(TraceStart, TakesOverOnlyAStaleSocket) {
    const StartCase &param = GetParam();
    TempDir dir;
    const std::string path = dir.path("library.socket");
    int live = -1;
    ino_t inode = 0;
    switch (param.occupant) {
        case Occupant::kLiveSocket:
            live = listen_at(path);
            break;
        case Occupant::kStaleSocket:
            close(listen_at(path));
            break;
        case Occupant::kFile:
            std::ofstream(path) << "not a socket\n";
            break;
    }
    struct stat before;
    if (lstat(path.c_str(), &before) == 0) inode = before.st_ino;
    Process process({trace_path(), "--listen", path, "--daemon", dir.path("daemon.socket")});
    if (param.exit_code >= 0) {
        ASSERT_TRUE(process.wait(10));
        EXPECT_EQ(process.exit_code(), param.exit_code);
        EXPECT_EQ(process.out(), "");
        EXPECT_NE(process.err().find(path), std::string::npos) << process.err();
        if (param.occupant == Occupant::kFile) {
            std::ifstream in(path);
            std::string content;
            std::getline(in, content);
            EXPECT_EQ(content, "not a socket");
        } else {
            // Still the live daemon's socket, the same file.
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_TRUE(S_ISSOCK(after.st_mode));
            EXPECT_EQ(after.st_ino, inode);
        }
    } else {
        ASSERT_TRUE(process.wait_for_output("listening on " + path, 10)) << process.err();
        process.signal(SIGINT);
        ASSERT_TRUE(process.wait(10));
        EXPECT_EQ(process.exit_code(), 0);
        EXPECT_FALSE(is_socket(path));
    }
    if (live >= 0) close(live);
}

INSTANTIATE_TEST_SUITE_P(Occupants, TraceStart,
                         testing::Values(StartCase{"live_socket", Occupant::kLiveSocket, 7},
                                         StartCase{"stale_socket", Occupant::kStaleSocket, -1},
                                         StartCase{"regular_file", Occupant::kFile, 7}),
                         [](const testing::TestParamInfo<StartCase> &info) {
                             return std::string(info.param.name);
                         });

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    const char *out;  // a part of standard output, or ""
    const char *err;  // a part of standard error, or ""
};

class TraceUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(TraceUsage, ExitsWithItsCodeAndSaysWhy) {
    const UsageCase &param = GetParam();
    std::vector<std::string> argv = {trace_path()};
    argv.insert(argv.end(), param.args.begin(), param.args.end());
    const Finished finished = run(argv);
    EXPECT_EQ(finished.exit_code, param.exit_code);
    EXPECT_NE(finished.out.find(param.out), std::string::npos) << finished.out;
    EXPECT_NE(finished.err.find(param.err), std::string::npos) << finished.err;
    if (param.exit_code == 2) {
        EXPECT_EQ(finished.out, "");
    } else {
        EXPECT_EQ(finished.err, "");
    }
}

// Paths the usage errors name: refused before anything is made there.
const std::string kUnusedA = zvt_test::temp_root() + "/zvt-unused-a";
const std::string kUnusedB = zvt_test::temp_root() + "/zvt-unused-b";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, TraceUsage,
    testing::Values(
        UsageCase{"help", {"--help"}, 0, "usage: zvt_trace --listen PATH --daemon PATH", ""},
        UsageCase{"version", {"--version"}, 0, "zvt_trace ", ""},
        UsageCase{"no_daemon", {"--listen", kUnusedA}, 2, "",
                  "zvt_trace: --listen and --daemon are both needed (see --help)"},
        UsageCase{"same_path", {"--listen=" + kUnusedA, "--daemon=" + kUnusedA}, 2, "",
                  "--listen and --daemon name the same path"},
        UsageCase{"force_without_output", {"--listen", kUnusedA, "--daemon", kUnusedB, "--force"}, 2, "",
                  "--force needs --output, --capture or --timeline"},
        UsageCase{"bad_bytes", {"--listen", kUnusedA, "--daemon", kUnusedB, "--bytes", "-1"}, 2,
                  "", "--bytes takes a number from 0 to 1048576, not '-1'"},
        UsageCase{"long_path", {"--listen", kUnusedA, "--daemon", "/" + std::string(108, 'd')}, 2,
                  "", "socket path too long: 109 bytes, at most 107"},
        UsageCase{"unknown_option", {"--listen", kUnusedA, "--daemon", kUnusedB, "--fast"}, 2, "",
                  "unknown option '--fast'"},
        UsageCase{"stray_argument", {"--listen", kUnusedA, "--daemon", kUnusedB, "x"}, 2, "",
                  "unexpected argument 'x'"}),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvt_tools_test
