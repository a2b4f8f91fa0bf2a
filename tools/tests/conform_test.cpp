// zvtctl conform against daemons whose faults are known: the simulator as it is, the simulator
// with each of its faults and with failing responses, and small daemons written here with plain
// POSIX calls, each broken in one way. Every row of the table names the checks that must fail
// (and, where it matters, those that must be skipped) and a text that names the fault. The rows
// of a table run at once, each against its own daemon, with a per-wait timeout derived from how
// long a plain zvtctl exchange takes on this machine; what a row waits out is that timeout.

#include <errno.h>
#include <poll.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "process.h"
#include "test_support.h"
#include "watchdog.h"
#include "wire.h"

namespace zvt_tools_test {
namespace {

using Args = std::vector<std::string>;
using Names = std::set<std::string>;
using nlohmann::json;

constexpr uint32_t kOk = 0x00C03D06;
constexpr uint32_t kNotSupported = 0x00C03D08;

// How a small daemon is broken.
enum class Flaw {
    kNone,
    kByteBeforeDescriptor,  // an ordinary data byte, then the descriptor message
    kTwoDescriptors,        // the descriptor message carries a second descriptor
    kShortNavigationRecord, // 71 bytes of the 72-byte navigation record, then the code
    kWrongTestEvent,        // the self-test reports with the checkerboard test's event word
    kCutTestEvent,          // the self-test's event stops after its first word
    kNoFrames,              // the subscription starts but no frame is ever sent
    kByteAfterResponse,     // get-sensor-info sends one byte more after its response code
    kManyClients,           // serves a second client while the first is connected
    kLongSensorRecord,      // 57 bytes for the 56-byte sensor record: the code comes shifted
    kUnreadAnswer,          // never reads the event channel, so an injection answer stays there
};

void put(std::vector<uint8_t> *out, const void *data, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + n);
}
void put32(std::vector<uint8_t> *out, uint32_t word) { put(out, &word, 4); }

bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, void *data, size_t n) {
    auto *bytes = static_cast<uint8_t *>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = recv(fd, bytes + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool skip_block(int fd) {
    uint32_t length;
    if (!recv_all(fd, &length, 4) || length > (1u << 20)) return false;
    std::vector<uint8_t> block(length);
    return recv_all(fd, block.data(), length);
}

// A daemon of the protocol on plain POSIX calls, one client at a time (unless kManyClients): the
// self-test, subscription (a frame every 10 ms), injection, dimensions, verification, the user
// identifier check and the navigation and sensor records; the other tests and the legacy
// database answer NOT_SUPPORTED. Runs on a thread of the test, its socket in a folder of TMPDIR.
class SmallDaemon {
public:
    // hold_at: the command (counted over every connection, from 1) that is read, and applied,
    // but never answered: the session waits for its client to go. 0: none.
    explicit SmallDaemon(Flaw flaw, int hold_at = 0) : flaw_(flaw), hold_at_(hold_at) {
        navigation_[8] = 1;
        path_ = dir_.path("socket");
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path_.c_str());
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 4) != 0 || pipe(stop_) != 0) {
            abort();
        }
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~SmallDaemon() {
        const char byte = 0;
        if (write(stop_[1], &byte, 1) != 1) abort();
        thread_.join();
        for (std::thread &client : clients_) client.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // Waits until the held command has come; false after the timeout.
    bool wait_holding(double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return held_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return holding_; });
    }
    std::vector<uint8_t> navigation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<uint8_t>(navigation_, navigation_ + sizeof(navigation_));
    }

private:
    bool stopping() const {
        pollfd ready = {stop_[0], POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            if (fds[1].revents != 0) return;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            if (flaw_ == Flaw::kManyClients) {
                clients_.emplace_back([this, client] { serve(client); });
            } else {
                serve(client);
            }
        }
    }

    void serve(int command) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
        const int event = pair[0];
        if (flaw_ == Flaw::kByteBeforeDescriptor) send_all(command, {0x5a});
        const int count = flaw_ == Flaw::kTwoDescriptors ? 2 : 1;
        const int passed_fds[2] = {pair[1], pair[1]};
        uint8_t byte = 0;
        iovec data = {&byte, 1};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(header), passed_fds, count * sizeof(int));
        const bool passed = sendmsg(command, &message, MSG_NOSIGNAL) == 1;
        close(pair[1]);
        if (passed) session(command, event);
        close(event);
        close(command);
    }

    void frame(int event, uint32_t sequence) {
        std::vector<uint8_t> out;
        put32(&out, 10);
        put32(&out, 0);
        put32(&out, sequence);
        put32(&out, 16);
        out.resize(out.size() + 16, 0x80);
        put32(&out, 0);
        send_all(event, out);
    }

    // The command read and applied, then no answer until the client goes; true when it was the
    // one to hold.
    bool hold(int command) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (++commands_ != hold_at_) return false;
            holding_ = true;
        }
        held_.notify_all();
        uint8_t byte;
        while (recv(command, &byte, 1, 0) > 0) {
        }
        return true;
    }

    void session(int command, int event) {
        bool subscribed = false;
        uint32_t sequence = 0;
        for (;;) {
            // Without POLLIN for the event channel, poll still reports the client's hang-up.
            const short event_events = flaw_ == Flaw::kUnreadAnswer ? 0 : POLLIN;
            pollfd fds[3] = {
                {command, POLLIN, 0}, {event, event_events, 0}, {stop_[0], POLLIN, 0}};
            const int ready = poll(fds, 3, subscribed ? 10 : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (fds[2].revents != 0) return;
            if (ready == 0) {
                if (flaw_ != Flaw::kNoFrames) frame(event, sequence++);
                continue;
            }
            if (fds[1].revents & POLLIN) {  // an injection answer
                if (!skip_block(event)) return;
                continue;
            }
            if (fds[1].revents != 0) return;
            uint32_t word;
            if (!recv_all(command, &word, 4)) return;
            std::vector<uint8_t> reply, events;
            uint32_t code = kOk;
            switch (word) {
                case 2:  // verify-user: two blocks; info, then authenticated
                    if (!skip_block(command) || !skip_block(command)) return;
                    put32(&events, 4);
                    put32(&events, 0);
                    put32(&events, 3);
                    put32(&events, 0);
                    for (uint64_t value : {uint64_t{1}, uint64_t{77}}) put(&events, &value, 8);
                    put32(&events, 0);
                    break;
                case 4: {  // is-user-id-valid: one block; a one-byte answer
                    if (!skip_block(command)) return;
                    put32(&events, 5);
                    events.push_back(1);
                    break;
                }
                case 6:
                case 17: {
                    uint32_t flags;
                    if (!recv_all(command, &flags, 4)) return;
                    break;
                }
                case 8:  // selftest
                    if (flaw_ == Flaw::kWrongTestEvent) {
                        put32(&events, 7);
                        put32(&events, 0);
                        put32(&events, 0);
                    } else {
                        put32(&events, 6);
                        put32(&events, 0);
                        if (flaw_ != Flaw::kCutTestEvent) put32(&events, 0);
                    }
                    break;
                case 12: subscribed = true; break;
                case 13: subscribed = false; break;
                case 14:
                    put32(&events, 11);
                    events.push_back(16);
                    events.push_back(12);
                    break;
                case 16: {
                    uint32_t value;
                    if (!skip_block(command) || !recv_all(command, &value, 4) ||
                        !skip_block(command)) {
                        return;
                    }
                    put32(&reply, 0);
                    code = kNotSupported;
                    break;
                }
                case 15:
                    reply.resize(8, 0);
                    code = kNotSupported;
                    break;
                case 18: {
                    uint8_t written[sizeof(navigation_)];
                    if (!recv_all(command, written, sizeof(written))) return;
                    std::lock_guard<std::mutex> lock(mutex_);
                    memcpy(navigation_, written, sizeof(written));
                    break;
                }
                case 19: {
                    std::lock_guard<std::mutex> lock(mutex_);
                    put(&reply, navigation_,
                        flaw_ == Flaw::kShortNavigationRecord ? sizeof(navigation_) - 1
                                                              : sizeof(navigation_));
                    break;
                }
                case 20: put32(&events, 12); break;
                case 26:
                    reply.resize(56, 0x41);
                    if (flaw_ == Flaw::kLongSensorRecord) reply.push_back(0xee);
                    break;
                case 3:
                case 7:
                case 21: break;
                default: code = kNotSupported; break;  // the other tests
            }
            if (hold(command)) return;
            put32(&reply, code);
            if (word == 26 && flaw_ == Flaw::kByteAfterResponse) reply.push_back(0xee);
            if (!send_all(command, reply)) return;
            if (!events.empty()) send_all(event, events);
        }
    }

    const Flaw flaw_;
    const int hold_at_;
    std::mutex mutex_;
    std::condition_variable held_;
    int commands_ = 0;
    bool holding_ = false;
    uint8_t navigation_[72] = {};
    zvt_test::TempDir dir_;
    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// What conform printed, check by check.
struct Outcome {
    int exit_code = -1;
    Names failed, skipped, passed;
    std::map<std::string, std::string> actual;  // FAIL: the actual line; SKIP: the reason
    std::map<std::string, std::string> expected;  // FAIL: the expected line
    std::vector<std::string> order;               // every check, as the lines came
    std::string out, err;

    std::string said(const std::string &name) const {
        const auto found = actual.find(name);
        return found == actual.end() ? "(no such check)" : found->second;
    }
};

// A plain zvtctl exchange (the measurement of timeout_text) ends well within this; one that does
// not is a failed measurement, not a killed test program.
constexpr double kExchangeBound = 15;

Outcome parse(int exit_code, const std::string &out, const std::string &err) {
    Outcome o;
    o.exit_code = exit_code;
    o.out = out;
    o.err = err;
    std::istringstream lines(out);
    std::string line, last_failed;
    while (std::getline(lines, line)) {
        const std::string name = line.size() > 5 ? line.substr(5, line.find_first_of(" :", 5) - 5)
                                                 : "";
        const bool check = line.compare(0, 5, "PASS ") == 0 || line.compare(0, 5, "FAIL ") == 0 ||
                           line.compare(0, 5, "SKIP ") == 0;
        if (check) o.order.push_back(name);
        if (line.compare(0, 5, "PASS ") == 0) o.passed.insert(name);
        if (line.compare(0, 5, "FAIL ") == 0) {
            o.failed.insert(name);
            last_failed = name;
        }
        if (line.compare(0, 5, "SKIP ") == 0) {
            o.skipped.insert(name);
            o.actual[name] = line.substr(line.find(": ") + 2);
        }
        if (line.compare(0, 15, "     actual:   ") == 0) o.actual[last_failed] = line.substr(15);
        if (line.compare(0, 15, "     expected: ") == 0) o.expected[last_failed] = line.substr(15);
    }
    return o;
}

// The kit's per-wait timeout for the rows, as given on the command line ("0.25"). A healthy
// daemon answers every wait of the kit in far less than a whole zvtctl run takes (a process
// start, a connection, an exchange and an event), so the timeout is 25 such runs, measured here
// against a small daemon; and at least 0.25 s, 12 periods of the slowest subscription frames of
// the rows (the simulator's at 50 Hz), since the kit waits for two frames within it.
const std::string &timeout_text();
double timeout_seconds() { return strtod(timeout_text().c_str(), nullptr); }

// How long a conform run may go without ending a check before it counts as hung. The kit prints
// (and flushes) each check's line as the check ends, and a check waits out at most a few of its
// timeouts (a command, then its replay on a raw socket: a connection, the handshake, the
// exchange), so ten timeouts. The timeout is measured on this machine under its load of the
// moment, so a loaded or sanitized build widens the bound with it, while a hang still fails
// within seconds.
double quiet_bound() { return 10 * timeout_seconds(); }

// "nothing within 0.25 s": the kit's words for the timeout.
std::string within() {
    char text[48];
    snprintf(text, sizeof(text), "nothing within %g s", timeout_seconds());
    return text;
}

Args conform_args(const std::string &socket, const Args &extra = {}) {
    Args argv = {zvtctl_path(), "conform", "--socket", socket, "--timeout", timeout_text()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Runs conform against every socket at once and returns what each printed, in order. Each run is
// bounded by its progress, not by its whole length (all rows share the machine, and a loaded one
// makes them slower together): a run that ends no check within quiet_bound() has hung, and is a
// failed row with its output, killed. The test's watchdog holds for the same progress.
std::vector<Outcome> conform_all(const std::vector<std::string> &sockets,
                                 const std::vector<Args> &extras = {}) {
    using Clock = std::chrono::steady_clock;
    struct Run {
        std::unique_ptr<Process> process;
        size_t printed = 0;
        Clock::time_point last_progress;
        bool ended = false;
        bool hung = false;
    };
    const auto quiet = std::chrono::duration<double>(quiet_bound());
    std::vector<Run> runs;
    for (size_t i = 0; i < sockets.size(); ++i) {
        const Args extra = i < extras.size() ? extras[i] : Args();
        runs.push_back(
            {std::make_unique<Process>(conform_args(sockets[i], extra)), 0, Clock::now()});
    }
    for (size_t left = runs.size(); left > 0;) {
        for (Run &run : runs) {
            if (run.ended) continue;
            if (run.process->wait(0)) {
                run.ended = true;
                --left;
                continue;
            }
            const size_t printed = run.process->out().size();
            if (printed != run.printed) {
                run.printed = printed;
                run.last_progress = Clock::now();
                zvt_test::watchdog_progress();
            } else if (Clock::now() - run.last_progress > quiet) {
                run.hung = true;
                run.process->signal(SIGKILL);
                run.ended = run.process->wait(kExchangeBound);
                --left;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Outcome> outcomes;
    char hung[96];
    snprintf(hung, sizeof(hung), "[no check ended within %.1f s: killed]", quiet_bound());
    for (const Run &run : runs) {
        outcomes.push_back(parse(run.hung ? -2 : run.process->exit_code(), run.process->out(),
                                 run.process->err() + (run.hung ? hung : "")));
    }
    return outcomes;
}

const std::string &timeout_text() {
    static const std::string text = [] {
        SmallDaemon daemon(Flaw::kNone);
        double slowest = 0;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const Finished done =
                run({zvtctl_path(), "--socket", daemon.path(), "--timeout", "10", "sensor-info"},
                    kExchangeBound);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
            slowest = std::max(slowest, took.count());
        }
        char rounded[32];
        snprintf(rounded, sizeof(rounded), "%.2f", std::max(0.25, 25 * slowest));
        return std::string(rounded);
    }();
    return text;
}

std::string listing(const Names &names) {
    std::string out;
    for (const std::string &name : names) out += (out.empty() ? "" : ", ") + name;
    return "{" + out + "}";
}

// The checks of one full run, as conform names them.
Names every_check() {
    Names names = {"handshake.first-message", "handshake.event-channel",
                   "handshake.nothing-after", "handshake.library-connect",
                   "state.navigation-config", "robustness.mid-frame-disconnect",
                   "robustness.pending-event-disconnect", "robustness.second-client",
                   "events.start-imagesubscription", "events.stop-imagesubscription",
                   "events.start-imageinjection", "events.inject-answer"};
    for (const char *command :
         {"verify-user", "authenticator-cancel", "is-user-id-valid", "capture",
          "sensor-test-cancel", "selftest", "checkerboardtest", "imagequalitytest",
          "imagecapacitancetest", "start-imagesubscription", "stop-imagesubscription",
          "get-sensor-dimensions", "legacy-db-pre-upgrade", "legacy-db-upgrade",
          "set-navigation-enabled", "config-navigation", "get-navigation-config",
          "start-imageinjection", "stop-imageinjection", "resetpixeltest", "afdcalibrationtest",
          "afdcalibrationrubberstamptest", "afdrubberstamptest", "get-sensor-info"}) {
        names.insert(std::string("commands.") + command);
    }
    for (const char *command :
         {"get-sensor-dimensions", "selftest", "checkerboardtest", "imagequalitytest",
          "imagecapacitancetest", "resetpixeltest", "afdcalibrationtest",
          "afdcalibrationrubberstamptest", "afdrubberstamptest", "verify-user",
          "is-user-id-valid"}) {
        names.insert(std::string("events.") + command);
    }
    return names;
}

// What the small daemon leaves out: answered NOT_SUPPORTED, skipped by the kit.
const Names kSmallDaemonSkips = {
    "commands.checkerboardtest",   "commands.imagequalitytest",
    "commands.imagecapacitancetest", "commands.resetpixeltest",
    "commands.afdcalibrationtest", "commands.afdcalibrationrubberstamptest",
    "commands.afdrubberstamptest", "commands.legacy-db-pre-upgrade",
    "commands.legacy-db-upgrade",  "events.checkerboardtest",
    "events.imagequalitytest",     "events.imagecapacitancetest",
    "events.resetpixeltest",       "events.afdcalibrationtest",
    "events.afdcalibrationrubberstamptest", "events.afdrubberstamptest",
};

struct Row {
    const char *daemon;
    Args simulator_options;  // for the simulator rows
    Flaw flaw;               // for the small daemon rows
    bool small;
    Names failing;
    std::string named_check;  // the check whose actual text must name the fault
    std::string names_fault;
};

void expect_row(const Row &row, const Outcome &o, const Names &skips) {
    SCOPED_TRACE(row.daemon);
    EXPECT_EQ(listing(o.failed), listing(row.failing)) << o.out << o.err;
    EXPECT_EQ(o.exit_code, row.failing.empty() ? 0 : 1) << o.out;
    if (!row.named_check.empty()) {
        EXPECT_NE(o.said(row.named_check).find(row.names_fault), std::string::npos)
            << row.named_check << ": " << o.said(row.named_check);
    }
    // Every check ran, once, and those not failing or skipped passed.
    Names all = o.passed;
    all.insert(o.failed.begin(), o.failed.end());
    all.insert(o.skipped.begin(), o.skipped.end());
    EXPECT_EQ(listing(all), listing(every_check()));
    EXPECT_EQ(listing(o.skipped), listing(skips)) << o.out;
    const std::string summary = "\nsummary: " + std::to_string(all.size()) + " checks, " +
                                std::to_string(o.passed.size()) + " passed, " +
                                std::to_string(o.failed.size()) + " failed, " +
                                std::to_string(o.skipped.size()) + " skipped\n";
    EXPECT_NE(o.out.find(summary), std::string::npos) << o.out;
    const std::string verdict =
        row.failing.empty() ? "conform: PASS\n"
                            : "conform: FAIL (" + std::to_string(row.failing.size()) + " check" +
                                  (row.failing.size() == 1 ? "" : "s") + " failed)\n";
    EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), verdict.size())), verdict);
}


TEST(Conform, SimulatorFaultsFailExactlyTheChecksTheyBreak) {
    const std::vector<Row> rows = {
        {"simulator", {}, Flaw::kNone, false, {}, "", ""},
        {"simulator --fault selftest=close-event",
         {"--fault", "selftest=close-event"}, Flaw::kNone, false,
         {"commands.selftest", "events.selftest"},
         "commands.selftest", "the daemon closed the event channel"},
        {"simulator --fault capture=close-command",
         {"--fault", "capture=close-command"}, Flaw::kNone, false, {"commands.capture"},
         "commands.capture", "0 of 4 bytes, then the daemon closed the command channel"},
        {"simulator --fault get-navigation-config=stall",
         {"--fault", "get-navigation-config=stall"}, Flaw::kNone, false,
         {"commands.get-navigation-config", "state.navigation-config"},
         "commands.get-navigation-config", "0 of 76 bytes, then " + within()},
        {"simulator --respond get-navigation-config=failure",
         {"--respond", "get-navigation-config=failure"}, Flaw::kNone, false,
         {"commands.get-navigation-config", "state.navigation-config"},
         "commands.get-navigation-config", "FAILURE to a valid request"},
        {"simulator --respond selftest=not-supported",
         {"--respond", "selftest=not-supported"}, Flaw::kNone, false,
         {"commands.selftest", "events.selftest"},
         "commands.selftest", "NOT_SUPPORTED, but every daemon must serve selftest"},
        {"simulator --finger-ids 1,2,3,4,5,6",
         {"--finger-ids", "1,2,3,4,5,6"}, Flaw::kNone, false, {"commands.legacy-db-upgrade"},
         "commands.legacy-db-upgrade",
         "a count of more than 5 finger identifiers, more than the service takes"},
        // A code outside the three in hex, as every response code is shown.
        {"simulator --respond get-sensor-info=12345",
         {"--respond", "get-sensor-info=12345"}, Flaw::kNone, false,
         {"commands.get-sensor-info"},
         "commands.get-sensor-info",
         "code 0x00003039; that code is none of the three defined"},
    };
    std::vector<std::unique_ptr<Simulator>> simulators;
    std::vector<std::string> sockets;
    for (const Row &row : rows) {
        Args options = {"--frame-rate", "50"};
        options.insert(options.end(), row.simulator_options.begin(), row.simulator_options.end());
        simulators.push_back(std::make_unique<Simulator>(options));
        sockets.push_back(simulators.back()->socket_path());
    }
    const std::vector<Outcome> outcomes = conform_all(sockets);
    for (size_t i = 0; i < rows.size(); ++i) expect_row(rows[i], outcomes[i], {});
}

TEST(Conform, BrokenDaemonsFailExactlyTheChecksTheyBreak) {
    Names unreachable = every_check();
    for (const char *name : {"handshake.first-message", "handshake.event-channel",
                             "handshake.nothing-after", "handshake.library-connect"}) {
        unreachable.erase(name);
    }
    const std::vector<Row> rows = {
        {"small daemon", {}, Flaw::kNone, true, {}, "", ""},
        {"a data byte before the descriptor", {}, Flaw::kByteBeforeDescriptor, true,
         {"handshake.first-message", "handshake.library-connect"},
         "handshake.first-message", "1 data byte without a descriptor (5a), then a byte with 1 "
                                    "descriptor"},
        {"two descriptors in the first message", {}, Flaw::kTwoDescriptors, true,
         {"handshake.first-message"}, "handshake.first-message", "a byte with 2 descriptors"},
        {"a reply item one byte short", {}, Flaw::kShortNavigationRecord, true,
         {"commands.get-navigation-config", "state.navigation-config"},
         "commands.get-navigation-config", "75 of 76 bytes, then " + within()},
        {"a wrong event word after a test", {}, Flaw::kWrongTestEvent, true,
         {"events.selftest"},
         "events.selftest", "ZVTE_CB_CHECKERBOARDTESTRESULT (7), then qualifier 0, result 0"},
        {"an event payload cut short", {}, Flaw::kCutTestEvent, true, {"events.selftest"},
         "events.selftest",
         "ZVTE_CB_SELFTESTRESULT (6), then qualifier 0; result (4 bytes): " + within()},
        {"no subscription frames", {}, Flaw::kNoFrames, true,
         {"events.start-imagesubscription"},
         "events.start-imagesubscription", "no frame: " + within()},
        {"a byte after the response code", {}, Flaw::kByteAfterResponse, true,
         {"commands.get-sensor-info"},
         "commands.get-sensor-info", "the response code, then 1 more byte (ee)"},
        {"two clients at once", {}, Flaw::kManyClients, true, {"robustness.second-client"},
         "robustness.second-client",
         "the second client got its event channel while the first was connected"},
        // The shifted response code reads as OK's bytes behind the extra one.
        {"a response code shifted by a reply one byte long", {}, Flaw::kLongSensorRecord, true,
         {"commands.get-sensor-info"}, "commands.get-sensor-info",
         "the library returned -EIO (a FAILURE response or a code outside the three); replayed "
         "on a raw socket: code 0xC03D06EE, then 1 more bytes (00); that code is "
         "none of the three defined"},
        // Said without a count: the only figure the system gives is buffer memory, not bytes.
        {"an injection answer the daemon never reads", {}, Flaw::kUnreadAnswer, true,
         {"events.inject-answer"}, "events.inject-answer",
         "the daemon had not read the whole answer (196 bytes) after " +
             within().substr(strlen("nothing within "))},
    };
    std::vector<std::unique_ptr<SmallDaemon>> daemons;
    std::vector<std::string> sockets;
    for (const Row &row : rows) {
        daemons.push_back(std::make_unique<SmallDaemon>(row.flaw));
        sockets.push_back(daemons.back()->path());
    }
    const std::vector<Outcome> outcomes = conform_all(sockets);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        const Outcome &o = outcomes[i];
        Names skips = kSmallDaemonSkips;
        if (row.flaw == Flaw::kByteBeforeDescriptor) {
            skips = unreachable;
        } else if (row.flaw == Flaw::kNoFrames) {
            skips.insert("events.stop-imagesubscription");
        }
        expect_row(row, o, skips);
        if (row.flaw == Flaw::kByteBeforeDescriptor) {
            EXPECT_NE(o.said("commands.selftest").find("no library connection: zvte_connect()"),
                      std::string::npos)
                << o.said("commands.selftest");
        }
        if (row.flaw == Flaw::kShortNavigationRecord) {
            EXPECT_NE(o.said("commands.get-navigation-config").find(
                          "they end with the response code OK, so the reply items are 1 byte "
                          "short"),
                      std::string::npos)
                << o.said("commands.get-navigation-config");
        }
        if (row.flaw == Flaw::kNone) {
            EXPECT_EQ(o.said("commands.legacy-db-pre-upgrade"),
                      "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        }
        if (row.flaw == Flaw::kUnreadAnswer || row.flaw == Flaw::kLongSensorRecord) {
            EXPECT_EQ(o.said(row.named_check), row.names_fault);
        }
    }
}

double json_number(const std::string &json, const std::string &key, size_t from = 0) {
    const size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return -1;
    return strtod(json.c_str() + at + key.size() + 3, nullptr);
}

size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}


TEST(Conform, JsonDocumentGroupsAndExitCodes) {
    Simulator simulator({"--respond", "get-navigation-config=failure"});
    const std::string socket = simulator.socket_path();

    // One group, one failing check: the whole document.
    Finished f = run({zvtctl_path(), "conform", "--socket", socket, "--json", "--only", "state",
                      "--timeout", "2"});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out,
              "{\"tool\":\"zvtctl\",\"subcommand\":\"conform\",\"socket\":\"" + socket +
                  "\",\"timeout_s\":2.000,\"ok\":false,\"exit_code\":1,\"reason\":\"daemon-failure\","
                  "\"checks\":[{\"group\":\"state\",\"name\":\"state.navigation-config\","
                  "\"result\":\"FAIL\",\"expected\":\"a navigation configuration written with "
                  "config-navigation is read back equal by get-navigation-config\",\"actual\":"
                  "\"reading the configuration: get-navigation-config: the library returned -EIO "
                  "(a FAILURE response or a code outside the three)\",\"timings_ms\":{}}],"
                  "\"summary\":{\"checks\":1,\"passed\":0,\"failed\":1,\"skipped\":0,\"groups\":"
                  "[{\"group\":\"state\",\"checks\":1,\"passed\":0,\"failed\":1,\"skipped\":0,"
                  "\"p50_ms\":null,\"p99_ms\":null}]}}\n");

    // Two groups that pass: every check with its timing, percentiles per group.
    f = run({zvtctl_path(), "conform", "--socket", socket, "--json", "--only=handshake,events",
             "--timeout", "2"});
    EXPECT_EQ(f.exit_code, 0) << f.out;
    EXPECT_EQ(occurrences(f.out, "\"result\":\"PASS\""), 19u) << f.out;
    EXPECT_EQ(occurrences(f.out, "\"group\":\"commands\""), 0u);
    EXPECT_NE(f.out.find("{\"group\":\"events\",\"name\":\"events.selftest\",\"result\":"
                         "\"PASS\",\"expected\":\"OK, then ZVTE_CB_SELFTESTRESULT (6): qualifier "
                         "(4 bytes), result (4 bytes) within 2 s\",\"actual\":\"\",\"timings_ms\":"
                         "{\"event_ms\":"),
              std::string::npos)
        << f.out;
    for (const char *group : {"handshake", "events"}) {
        // The first timing of every check of the group, and their nearest-rank percentiles.
        std::vector<double> times;
        const std::string head = std::string("{\"group\":\"") + group + "\",\"name\":";
        for (size_t at = f.out.find(head); at != std::string::npos; at = f.out.find(head, at + 1)) {
            const size_t timings = f.out.find("\"timings_ms\":{", at);
            const size_t colon = f.out.find(':', timings + 14);
            if (f.out[timings + 14] != '}') times.push_back(strtod(f.out.c_str() + colon + 1, nullptr));
        }
        ASSERT_FALSE(times.empty()) << group;
        std::sort(times.begin(), times.end());
        auto rank = [&](double p) {
            const size_t r = static_cast<size_t>(std::ceil(p / 100 * times.size()));
            return times[std::max<size_t>(r, 1) - 1];
        };
        const size_t at = f.out.find(std::string("{\"group\":\"") + group + "\",\"checks\":");
        ASSERT_NE(at, std::string::npos) << group;
        const double p50 = json_number(f.out, "p50_ms", at), p99 = json_number(f.out, "p99_ms", at);
        EXPECT_NEAR(p50, rank(50), 0.0005) << group;
        EXPECT_NEAR(p99, rank(99), 0.0005) << group;
        EXPECT_GT(p50, 0) << group;
        EXPECT_LT(p99, 2000) << group;
    }

    // Nothing at the socket; usage errors. Each a message on standard error with zvtctl's prefix,
    // as the other subcommands give.
    zvt_test::TempDir dir;
    const std::string missing = dir.path("socket");
    f = run({zvtctl_path(), "conform", "--socket", missing});
    EXPECT_EQ(f.exit_code, 3);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "zvtctl: cannot connect to the daemon at " + missing +
                         ": No such file or directory\n");
    f = run({zvtctl_path(), "conform", "--socket", socket, "--only", "commands,bogus"});
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "zvtctl: conform: unknown group 'bogus' (handshake, commands, events, "
                     "state, robustness) (see 'zvtctl help conform')\n");
    f = run({zvtctl_path(), "conform", "--socket", socket, "--timeout", "0"});
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "zvtctl: conform needs a --timeout above 0: every check waits on the daemon "
                     "(see 'zvtctl help conform')\n");
    f = run({zvtctl_path(), "--json", "conform", "--socket", socket, "--only", "nothing"});
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.out, "{\"tool\":\"zvtctl\",\"subcommand\":\"conform\",\"socket\":\"" + socket +
                         "\",\"timeout_s\":5.000,\"ok\":false,\"exit_code\":2,\"reason\":"
                         "\"usage\",\"error\":\"conform: unknown group 'nothing' (handshake, "
                         "commands, events, state, robustness)\",\"checks\":[],\"summary\":{"
                         "\"checks\":0,\"passed\":0,\"failed\":0,\"skipped\":0,\"groups\":[]}}\n");
    f = run({zvtctl_path(), "help", "conform"});
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_NE(f.out.find("usage: zvtctl [OPTION...] conform [conform OPTION...]"),
              std::string::npos)
        << f.out;
    EXPECT_NE(f.out.find("--only GROUP"), std::string::npos) << f.out;
    // Neither a usage error nor the help reached the daemon: every connection it logs is one of
    // the runs above, and has ended (the last end may be logged after zvtctl exits). A client
    // that leaves with the descriptor message unread has closed before taking the event channel.
    auto open_clients = [&] {
        std::set<std::string> open;
        for (const std::string &line : simulator.log_lines()) {
            if (line.compare(0, 7, "client ") != 0) continue;
            const std::string client = line.substr(7, line.find_first_of(" :", 7) - 7);
            if (line.find("connected; event channel passed") != std::string::npos) open.insert(client);
            if (line.find(" disconnected") != std::string::npos ||
                line.find("command channel failed with") != std::string::npos ||
                line.find("closed before taking the event channel") != std::string::npos) {
                open.erase(client);
            }
        }
        return open.size();
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(quiet_bound());
    while (open_clients() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(open_clients(), 0u) << simulator.process().out();
}

// Ctrl-C (SIGINT) or SIGTERM while a check waits: the run ends at once with the checks done so
// far, their summary and "interrupted", and with --json one valid document that holds them.
TEST(Conform, CtrlCEndsWithTheSummarySoFarAndInterrupted) {
    // The kit runs the handshake group, then the commands in table order; selftest is the sixth
    // command, so nine checks are done when the stalled selftest is interrupted.
    const std::string done_checks =
        "handshake.first-message handshake.event-channel handshake.nothing-after "
        "handshake.library-connect commands.verify-user commands.authenticator-cancel "
        "commands.is-user-id-valid commands.capture commands.sensor-test-cancel";
    for (const int signal_number : {SIGINT, SIGTERM}) {
        const bool as_json = signal_number == SIGTERM;
        const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        Simulator simulator({"--fault", "selftest=stall"});
        // A timeout that the run cannot reach before the signal comes.
        Args argv = {zvtctl_path(), "conform", "--socket", simulator.socket_path(), "--timeout",
                     std::to_string(static_cast<int>(4 * std::max(kExchangeBound, quiet_bound())))};
        if (as_json) argv.push_back("--json");
        Process client(argv);
        ASSERT_TRUE(simulator.wait_for_log("fault stall on selftest"));
        client.signal(signal_number);
        ASSERT_TRUE(client.wait(quiet_bound())) << "conform did not end";
        EXPECT_EQ(client.exit_code(), 128 + signal_number);
        EXPECT_EQ(client.err(), "zvtctl: interrupted by " + name + " while checking the daemon\n");
        if (as_json) {
            const json doc = json::parse(client.out());
            EXPECT_EQ(doc["ok"], false);
            EXPECT_EQ(doc["exit_code"], 143);
            EXPECT_EQ(doc["reason"], "interrupted");
            EXPECT_EQ(doc["error"], "interrupted by SIGTERM while checking the daemon");
            std::string names;
            for (const json &check : doc["checks"]) {
                names += (names.empty() ? "" : " ") + check["name"].get<std::string>();
                EXPECT_EQ(check["result"], "PASS") << check.dump();
            }
            EXPECT_EQ(names, done_checks);
            EXPECT_EQ(doc["summary"]["checks"], 9);
            EXPECT_EQ(doc["summary"]["passed"], 9);
            EXPECT_EQ(doc["summary"]["groups"].size(), 2u);
            continue;
        }
        const Outcome o = parse(client.exit_code(), client.out(), client.err());
        std::string names, line;
        for (std::istringstream lines(client.out()); std::getline(lines, line);) {
            if (line.compare(0, 5, "PASS ") == 0) {
                names += (names.empty() ? "" : " ") + line.substr(5, line.find(' ', 5) - 5);
            }
        }
        EXPECT_EQ(names, done_checks) << client.out();
        EXPECT_TRUE(o.failed.empty() && o.skipped.empty()) << client.out();
        const std::string end = "\nsummary: 9 checks, 9 passed, 0 failed, 0 skipped\n";
        const size_t summary = client.out().find(end);
        ASSERT_NE(summary, std::string::npos) << client.out();
        const std::string tail = client.out().substr(summary + end.size());
        EXPECT_EQ(tail.substr(tail.find("conform: ")), "conform: interrupted by SIGINT\n")
            << client.out();
    }
}

// Ctrl-C at any step of the state group (the configuration read, the changed one written, read
// back, the daemon's own written back): the kit puts the daemon's own configuration back before
// it ends, also when the change was applied but not yet answered.
TEST(Conform, AnInterruptAtAnyStepLeavesTheNavigationAsItWas) {
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("interrupted at command " + std::to_string(step));
        SmallDaemon daemon(Flaw::kNone, step);
        const std::vector<uint8_t> own = daemon.navigation();
        Args argv = {zvtctl_path(), "conform", "--socket", daemon.path(), "--only", "state", "--timeout",
                     std::to_string(static_cast<int>(4 * std::max(kExchangeBound, quiet_bound())))};
        Process kit(argv);
        ASSERT_TRUE(daemon.wait_holding(quiet_bound())) << kit.out() << kit.err();
        kit.signal(SIGINT);
        ASSERT_TRUE(kit.wait(quiet_bound())) << "conform did not end";
        EXPECT_EQ(kit.exit_code(), 130) << kit.out() << kit.err();
        EXPECT_EQ(kit.err(), "zvtctl: interrupted by SIGINT while checking the daemon\n");
        EXPECT_EQ(daemon.navigation(), own);
    }
}

// Listens with the smallest queue and fills it with connections that nobody accepts.
class FullQueue {
public:
    FullQueue() : path_(dir_.path("socket")) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 0) != 0) {
            abort();
        }
        for (int i = 0; i < 64 && !full_; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                waiting_.push_back(fd);
                continue;
            }
            full_ = errno == EAGAIN;
            close(fd);
            if (!full_) break;
        }
    }
    ~FullQueue() {
        for (int fd : waiting_) close(fd);
        close(listener_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    bool full() const { return full_; }

private:
    zvt_test::TempDir dir_;
    std::string path_;
    int listener_ = -1;
    std::vector<int> waiting_;
    bool full_ = false;
};

// A daemon whose listen queue stays full is busy, as the other subcommands say: "daemon busy",
// exit 5, after waiting for room until the timeout.
TEST(Conform, ABusyDaemonIsDaemonBusyExit5) {
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    const std::string busy = "zvtctl: daemon busy: " + queue.path() +
                             " took no connection within " +
                             within().substr(strlen("nothing within ")) +
                             " (its listen queue is full)\n";
    const auto start = std::chrono::steady_clock::now();
    // It waits out one timeout for room, then ends without a check.
    const Finished text = run(conform_args(queue.path()), timeout_seconds() + quiet_bound());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text.exit_code, 5);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, busy);
    EXPECT_GE(took.count(), timeout_seconds()) << "it gave up before the timeout";

    Args argv = conform_args(queue.path());
    argv.push_back("--json");
    const Finished as_json = run(argv, timeout_seconds() + quiet_bound());
    EXPECT_EQ(as_json.exit_code, 5);
    EXPECT_EQ(as_json.err, busy);
    const json doc = json::parse(as_json.out);
    EXPECT_EQ(doc["exit_code"], 5);
    EXPECT_EQ(doc["reason"], "daemon-busy");
    EXPECT_EQ(doc["error"], busy.substr(strlen("zvtctl: "), busy.size() - strlen("zvtctl: ") - 1));
    EXPECT_TRUE(doc["checks"].empty());
}

// --- the JUnit report ---

// An XML file as python3's xml.etree.ElementTree reads it: each element as {"tag", "attrib",
// "text", "children"}. Null when the parser refuses it.
json read_xml(const std::string &path) {
    static const char kScript[] = R"(import json, sys, xml.etree.ElementTree as tree
def element(e):
    return {"tag": e.tag, "attrib": e.attrib, "text": e.text or "",
            "children": [element(c) for c in e]}
print(json.dumps(element(tree.parse(sys.argv[1]).getroot())))
)";
    const Finished f = run({ZVT_PYTHON3_PATH, "-c", kScript, path});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    return f.exit_code == 0 ? json::parse(f.out) : json();
}

std::string attribute(const json &element, const char *name) {
    return element["attrib"].value(name, std::string("(none)"));
}

// The daemon's sensor record as zvtctl's sensor-info gives it: each field's value as text.
std::map<std::string, std::string> sensor_fields(const std::string &socket) {
    const Finished f = run({zvtctl_path(), "--json", "--socket", socket, "sensor-info"});
    EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
    std::map<std::string, std::string> fields;
    const json doc = json::parse(f.out);
    for (const auto &field : doc["records"][0]["fields"].items()) {
        fields["sensor." + field.key()] = field.value().is_string()
                                              ? field.value().get<std::string>()
                                              : field.value().dump();
    }
    return fields;
}

// One testsuite (inside testsuites, with the same counts), the kit's version, socket and the
// sensor record as properties, then a testcase per check in the order the kit printed them:
// PASS empty, FAIL with a failure holding the expected and actual lines, SKIP with skipped.
void expect_junit(const json &doc, const Outcome &o, const std::string &socket) {
    ASSERT_EQ(doc.value("tag", ""), "testsuites") << doc.dump();
    ASSERT_EQ(doc["children"].size(), 1u);
    const json &suite = doc["children"][0];
    EXPECT_EQ(suite["tag"], "testsuite");
    EXPECT_EQ(attribute(suite, "name"), "zvtctl conform");
    EXPECT_EQ(attribute(suite, "tests"), std::to_string(o.order.size()));
    EXPECT_EQ(attribute(suite, "failures"), std::to_string(o.failed.size()));
    EXPECT_EQ(attribute(suite, "errors"), "0");
    EXPECT_EQ(attribute(suite, "skipped"), std::to_string(o.skipped.size()));
    for (const char *count : {"name", "tests", "failures", "errors", "skipped", "time"})
        EXPECT_EQ(attribute(doc, count), attribute(suite, count)) << count;
    ASSERT_EQ(suite["children"].size(), o.order.size() + 1);
    const json &properties = suite["children"][0];
    EXPECT_EQ(properties["tag"], "properties");
    std::map<std::string, std::string> expected = sensor_fields(socket), got;
    const std::string version = run({zvtctl_path(), "--version"}).out;
    expected["version"] = version.substr(strlen("zvtctl "), version.size() - strlen("zvtctl ") - 1);
    expected["socket"] = socket;
    char timeout[32];
    snprintf(timeout, sizeof(timeout), "%.3f", timeout_seconds());
    expected["timeout_s"] = timeout;
    for (const json &property : properties["children"])
        got[attribute(property, "name")] = attribute(property, "value");
    EXPECT_EQ(json(got).dump(), json(expected).dump());
    double sum = 0;
    for (size_t i = 0; i < o.order.size(); ++i) {
        const json &testcase = suite["children"][i + 1];
        const std::string &name = o.order[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(testcase["tag"], "testcase");
        EXPECT_EQ(attribute(testcase, "classname") + "." + attribute(testcase, "name"), name);
        sum += strtod(attribute(testcase, "time").c_str(), nullptr);
        const json &inside = testcase["children"];
        if (o.passed.count(name) != 0) {
            EXPECT_TRUE(inside.empty()) << inside.dump();
            continue;
        }
        ASSERT_EQ(inside.size(), 1u) << testcase.dump();
        if (o.skipped.count(name) != 0) {
            EXPECT_EQ(inside[0]["tag"], "skipped");
            EXPECT_EQ(attribute(inside[0], "message"), o.said(name));
            continue;
        }
        const std::string e = o.expected.at(name), a = o.actual.at(name);
        EXPECT_EQ(inside[0]["tag"], "failure");
        EXPECT_EQ(attribute(inside[0], "message"), "expected: " + e + "; actual: " + a);
        EXPECT_EQ(inside[0]["text"], "expected: " + e + "\nactual:   " + a);
    }
    // The testcases' times are the run's, check by check.
    const double time = strtod(attribute(suite, "time").c_str(), nullptr);
    EXPECT_GT(sum, 0);
    EXPECT_LE(sum, time);
}

// --junit against the simulator as it is (every check a passing testcase) and against one that
// answers a command FAILURE, closes the event channel after the self-test and leaves a factory
// test out: those failures and skips, named, with what was expected and what came.
TEST(Conform, JunitXmlHasATestcasePerCheckAndNamesTheFailures) {
    zvt_test::TempDir dir;
    const Simulator honest({"--frame-rate", "50"});
    const Simulator wrong({"--frame-rate", "50", "--respond", "get-navigation-config=failure",
                           "--fault", "selftest=close-event", "--respond",
                           "checkerboardtest=not-supported"});
    const std::vector<std::string> files = {dir.path("honest.xml"), dir.path("wrong.xml")};
    const std::vector<std::string> sockets = {honest.socket_path(), wrong.socket_path()};
    const std::vector<Outcome> o =
        conform_all(sockets, {{"--junit", files[0]}, {"--junit", files[1]}});
    EXPECT_EQ(o[0].exit_code, 0) << o[0].out << o[0].err;
    EXPECT_EQ(listing(o[0].passed), listing(every_check()));
    EXPECT_EQ(o[1].exit_code, 1) << o[1].out << o[1].err;
    EXPECT_EQ(listing(o[1].failed),
              listing({"commands.get-navigation-config", "state.navigation-config",
                       "commands.selftest", "events.selftest"}));
    EXPECT_EQ(listing(o[1].skipped),
              listing({"commands.checkerboardtest", "events.checkerboardtest"}));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        expect_junit(read_xml(files[i]), o[i], sockets[i]);
    }
    const json wrong_suite = read_xml(files[1])["children"][0];
    std::map<std::string, std::string> failures;
    for (const json &testcase : wrong_suite["children"]) {
        if (!testcase["children"].empty() && testcase["children"][0]["tag"] == "failure") {
            failures[attribute(testcase, "classname") + "." + attribute(testcase, "name")] =
                attribute(testcase["children"][0], "message");
        }
    }
    EXPECT_NE(failures["commands.get-navigation-config"].find("; FAILURE to a valid request"),
              std::string::npos);
    EXPECT_NE(failures["commands.selftest"].find("the daemon closed the event channel"),
              std::string::npos);
}

// A run that ends before its checks is one testcase with an error. Every text is escaped: a
// socket path with markup, quotes, a tab, a newline, a control character and a byte that is no
// UTF-8 comes back from the parser as it was, but for those two, which XML cannot carry (U+FFFD).
TEST(Conform, JunitXmlOfARunThatEndedEarlyIsEscaped) {
    zvt_test::TempDir dir;
    const std::string socket = dir.path("a&b<c>\"d'\t\n\x01\xff");
    const std::string shown = dir.path("a&b<c>\"d'\t\n\xef\xbf\xbd\xef\xbf\xbd");
    const Finished f = run(conform_args(socket, {"--junit", dir.path("report.xml")}));
    EXPECT_EQ(f.exit_code, 3) << f.err;
    const json doc = read_xml(dir.path("report.xml"));
    ASSERT_EQ(doc.value("tag", ""), "testsuites") << doc.dump();
    const json &suite = doc["children"][0];
    EXPECT_EQ(attribute(suite, "tests"), "1");
    EXPECT_EQ(attribute(suite, "errors"), "1");
    EXPECT_EQ(attribute(suite, "failures"), "0");
    ASSERT_EQ(suite["children"].size(), 2u);
    EXPECT_EQ(attribute(suite["children"][0]["children"][1], "value"), shown);
    const json &testcase = suite["children"][1];
    EXPECT_EQ(attribute(testcase, "classname") + "." + attribute(testcase, "name"), "conform.run");
    ASSERT_EQ(testcase["children"].size(), 1u);
    const json &error = testcase["children"][0];
    EXPECT_EQ(error["tag"], "error");
    EXPECT_EQ(attribute(error, "type"), "no-connection");
    EXPECT_EQ(attribute(error, "message"),
              "cannot connect to the daemon at " + shown + ": No such file or directory");
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JUnit and capture files are created as the other tools' outputs are: an existing file or a
// symlink is refused before the daemon is reached (exit 6), --force puts a new file in its place
// (a symlink is replaced, not followed), and a write that fails is said, exit 6.
TEST(Conform, JunitAndCaptureFilesAreCreatedSafely) {
    zvt_test::TempDir dir;
    const std::string report = dir.path("report.xml"), link = dir.path("link.xml");
    const std::string target = dir.path("target");
    std::ofstream(report) << "an earlier report";
    std::ofstream(target) << "not the kit's";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // No daemon at the socket: a run that reached it would end with exit 3.
    const std::string missing = dir.path("socket");
    for (const std::string &path : {report, link}) {
        const Finished f = run(conform_args(missing, {"--junit", path}));
        EXPECT_EQ(f.exit_code, 6) << path;
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, "zvtctl: cannot write " + path + ": File exists (--force replaces it)\n");
    }
    EXPECT_EQ(file_text(report), "an earlier report");
    const Simulator simulator;
    for (const std::string &path : {report, link}) {
        const Finished f = run(
            conform_args(simulator.socket_path(), {"--only", "state", "--junit", path, "--force"}));
        EXPECT_EQ(f.exit_code, 0) << f.out << f.err;
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
        EXPECT_EQ(attribute(read_xml(path)["children"][0]["children"][1], "name"),
                  "navigation-config");
    }
    EXPECT_EQ(file_text(target), "not the kit's");

    const std::string full = "zvtctl: cannot write /dev/full: No space left on device\n";
    Finished f =
        run(conform_args(simulator.socket_path(), {"--only", "state", "--junit", "/dev/full"}));
    EXPECT_EQ(f.exit_code, 6);
    EXPECT_EQ(f.err, full);
    EXPECT_NE(f.out.find("\nsummary: 1 checks, 1 passed, 0 failed, 0 skipped\n"), std::string::npos)
        << f.out;
    f = run(conform_args(simulator.socket_path(),
                         {"--json", "--only", "state", "--junit", "/dev/full"}));
    EXPECT_EQ(f.exit_code, 6);
    EXPECT_EQ(f.err, full);
    json doc = json::parse(f.out);
    EXPECT_EQ(doc["reason"], "file");
    EXPECT_EQ(doc["error"], full.substr(strlen("zvtctl: "), full.size() - strlen("zvtctl: ") - 1));
    EXPECT_EQ(doc["summary"]["passed"], 1);

    f = run(conform_args(simulator.socket_path(), {"--force"}));
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_EQ(f.err, "zvtctl: --force needs --junit or --capture (see 'zvtctl help conform')\n");

    // The capture file by the same rules: refused when it exists, its header's failed write said
    // before any check; and neither file is left when the other cannot be made.
    const std::string fresh = dir.path("fresh.xml");
    f = run(conform_args(missing, {"--junit", fresh, "--capture", report}));
    EXPECT_EQ(f.exit_code, 6);
    EXPECT_EQ(f.err, "zvtctl: cannot write " + report + ": File exists (--force replaces it)\n");
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << fresh;
    f = run(conform_args(simulator.socket_path(), {"--capture", "/dev/full"}));
    EXPECT_EQ(f.exit_code, 6);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, full);
}

// --- the capture of the kit's own exchange ---

// What a capture holds of the command channel, session by session: each command by its name with
// the response its reply ended with ("selftest OK"), decoded by the one frame reader; and the
// events and injection answers of the event channel by name. A session's streams end with its
// channel's close note.
struct Captured {
    std::vector<std::string> exchanges;
    std::map<std::string, int> events;
    int answers = 0;
};

Captured decode_capture(const zvt_tools::capture::Capture &capture) {
    namespace cap = zvt_tools::capture;
    using zvt_tools::Frame;
    using zvt_tools::Stream;
    Captured out;
    struct Channel {
        zvt_tools::Expectations expectations;
        std::unique_ptr<zvt_tools::StreamDecoder> from_kit, from_daemon;
    };
    Channel channels[2];
    const auto sink = [&](const Frame &frame) {
        if (frame.cut) return;
        if (frame.stream == Stream::kReplies && frame.has_response && frame.command != nullptr) {
            out.exchanges.push_back(std::string(frame.command->name) + " " +
                                    zvt_tools::response_name(frame.response));
        }
        if (frame.stream == Stream::kEvents && frame.event != nullptr)
            ++out.events[frame.event->constant];
        if (frame.stream == Stream::kAnswers) ++out.answers;
    };
    const auto open = [&](int i) {
        channels[i].expectations = zvt_tools::Expectations();
        channels[i].from_kit.reset(new zvt_tools::StreamDecoder(
            i == 0 ? Stream::kCommands : Stream::kAnswers, &channels[i].expectations, 0, sink));
        channels[i].from_daemon.reset(new zvt_tools::StreamDecoder(
            i == 0 ? Stream::kReplies : Stream::kEvents, &channels[i].expectations, 0, sink));
    };
    open(0);
    open(1);
    for (const cap::Record &record : capture.records) {
        const int i = record.interface == cap::Interface::kEvent ? 1 : 0;
        if (record.interface == cap::Interface::kNotes) {
            if (record.note.kind == cap::NoteKind::kClose)
                open(record.note.channel == cap::Interface::kEvent ? 1 : 0);
            continue;
        }
        auto &decoder = record.direction == cap::Direction::kToDaemon ? channels[i].from_kit
                                                                      : channels[i].from_daemon;
        decoder->feed(record.bytes.data(), record.bytes.size(), 0);
    }
    return out;
}

// The same from the simulator's log: "client 3: command selftest (8)" then "client 3: response
// OK"; "client 3: event ZVTE_CB_SELFTESTRESULT (6): ..."; "client 3: injection answer: ...".
Captured from_log(const std::vector<std::string> &lines) {
    Captured out;
    std::map<std::string, std::string> pending;  // by client: the command waiting for its response
    for (const std::string &line : lines) {
        const size_t colon = line.find(": ");
        if (line.compare(0, 7, "client ") != 0 || colon == std::string::npos) continue;
        const std::string client = line.substr(7, colon - 7), said = line.substr(colon + 2);
        if (said.compare(0, 8, "command ") == 0)
            pending[client] = said.substr(8, said.find(' ', 8) - 8);
        if (said.compare(0, 9, "response ") == 0)
            out.exchanges.push_back(pending[client] + " " + said.substr(9));
        if (said.compare(0, 6, "event ") == 0) ++out.events[said.substr(6, said.find(' ', 6) - 6)];
        if (said.compare(0, 17, "injection answer:") == 0) ++out.answers;
    }
    return out;
}

// --capture against the simulator, as it is and answering wrongly: the kit's results are those
// of the same run without it, and the capture, read back, holds every command the simulator
// got with the response it gave, in order, every event it sent that the kit could take, and
// both injection answers.
TEST(Conform, CaptureRecordsTheKitsOwnExchange) {
    zvt_test::TempDir dir;
    const Args wrong = {"--respond", "get-navigation-config=failure", "--fault",
                        "selftest=close-event"};
    Simulator plain({"--frame-rate", "50"}), plain_captured({"--frame-rate", "50"});
    Args options = {"--frame-rate", "50"};
    options.insert(options.end(), wrong.begin(), wrong.end());
    Simulator failing(options), failing_captured(options);
    const std::vector<std::string> files = {dir.path("plain.pcapng"), dir.path("failing.pcapng")};
    const std::vector<Outcome> o = conform_all(
        {plain.socket_path(), plain_captured.socket_path(), failing.socket_path(),
         failing_captured.socket_path()},
        {{}, {"--capture", files[0]}, {}, {"--capture", files[1]}});
    for (size_t i = 0; i < 4; i += 2) {
        SCOPED_TRACE(i == 0 ? "plain" : "failing");
        EXPECT_EQ(o[i + 1].exit_code, o[i].exit_code) << o[i + 1].out << o[i + 1].err;
        EXPECT_EQ(o[i + 1].order, o[i].order);
        EXPECT_EQ(listing(o[i + 1].failed), listing(o[i].failed));
        EXPECT_EQ(listing(o[i + 1].skipped), listing(o[i].skipped));
        EXPECT_EQ(json(o[i + 1].actual).dump(), json(o[i].actual).dump());
        EXPECT_EQ(o[i + 1].err, "");
    }
    EXPECT_EQ(o[0].exit_code, 0);
    EXPECT_EQ(o[2].exit_code, 1);
    Simulator *captured[] = {&plain_captured, &failing_captured};
    const std::string version = run({zvtctl_path(), "--version"}).out;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string bytes = file_text(files[i]);
        zvt_tools::capture::Capture capture;
        std::string error;
        ASSERT_TRUE(zvt_tools::capture::read(reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size(), &capture, &error))
            << error;
        EXPECT_EQ(capture.application + "\n", version);
        // Each session the kit had is a client of the simulator's, logged to its end.
        int sessions = 0;
        for (const zvt_tools::capture::Record &record : capture.records) {
            sessions += record.interface == zvt_tools::capture::Interface::kNotes &&
                        record.note.kind == zvt_tools::capture::NoteKind::kConnect;
        }
        EXPECT_GT(sessions, 10);
        for (int client = 1; client <= sessions; ++client) {
            EXPECT_TRUE(captured[i]->wait_for_log("client " + std::to_string(client) +
                                                  " disconnected", quiet_bound()))
                << client;
        }
        const Captured got = decode_capture(capture);
        const Captured logged = from_log(captured[i]->log_lines());
        EXPECT_EQ(json(got.exchanges).dump(), json(logged.exchanges).dump());
        EXPECT_EQ(got.answers, 2);
        EXPECT_EQ(logged.answers, 2);
        // Every event that an events check passed on came through the relay. One the simulator
        // sent as the kit left may not have been read; one it logged on a channel it had closed
        // (--fault close-event) was not sent; none came that it did not send.
        const Outcome &kit = o[2 * i + 1];
        for (const std::string &check : kit.passed) {
            const zvt_tools::Command *command =
                check.compare(0, 7, "events.") == 0 ? zvt_tools::find_command(check.substr(7))
                                                    : nullptr;
            const zvt_tools::Event *event =
                command != nullptr ? zvt_tools::event_of(*command) : nullptr;
            if (event != nullptr) {
                EXPECT_GT(got.events.count(event->constant), 0u) << check;
            }
        }
        for (const auto &event : got.events) {
            EXPECT_LE(event.second, logged.events.count(event.first) == 0
                                        ? 0
                                        : logged.events.at(event.first))
                << event.first;
        }
    }
}

// A capture that cannot be written to its end (here past the file size limit, with SIGXFSZ
// ignored) ends the run as an output that cannot be written: the summary of the checks done, one
// message, exit 6, and neither the part written nor the kit's socket folder is left.
TEST(Conform, ACaptureThatCannotBeWrittenEndsTheRun) {
    zvt_test::TempDir dir;
    Simulator simulator({"--frame-rate", "50"});
    const std::string file = dir.path("conform.pcapng");
    Args argv = {"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 8 && exec \"$0\" \"$@\""};
    const Args kit = conform_args(simulator.socket_path(), {"--capture", file});
    argv.insert(argv.end(), kit.begin(), kit.end());
    const Finished f = run(argv, 4 * std::max(kExchangeBound, quiet_bound()));
    EXPECT_EQ(f.exit_code, 6) << f.out << f.err;
    const std::string head = "zvtctl: cannot write " + file + ": ";
    ASSERT_EQ(f.err.substr(0, head.size()), head) << f.err;
    const std::string reason = f.err.substr(head.size());
    EXPECT_TRUE(reason == "File too large\n" ||
                (reason.rfind("short write (", 0) == 0 && reason.find(" bytes)\n") != std::string::npos))
        << reason;
    // The check in progress when the capture failed is dropped, not failed.
    EXPECT_NE(f.out.find("\nsummary: "), std::string::npos) << f.out;
    EXPECT_EQ(listing(parse(f.exit_code, f.out, f.err).failed), "{}") << f.out;
    DIR *folder = opendir(dir.dir().c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> left;
    for (dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            left.push_back(entry->d_name);
    }
    closedir(folder);
    EXPECT_TRUE(left.empty()) << json(left).dump();
}

}  // namespace
}  // namespace zvt_tools_test
