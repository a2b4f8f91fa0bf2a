// zvtctl as a new user meets it: nothing reaches a daemon before the command line is valid,
// help and version never connect, a busy daemon is retried, image files are checked, statuses
// folded into the pre-upgrade value fail, the event channel can be watched, and every JSON
// outcome is one document that a JSON parser reads.

#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plain_daemon.h"
#include "process.h"
#include "test_support.h"
#include "wire_client.h"
#include "zvte.h"

namespace zvt_tools_test {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using zvt_test::concat;
using zvt_test::words;

std::string join(const Args &args) {
    std::string out;
    for (const std::string &arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
}

Args zvtctl_args(const std::string &socket, const Args &args) {
    Args argv = {zvtctl_path(), "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The one JSON document that text must be (with its newline); null when it is none.
json document(const std::string &text) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1 ||
        !json::accept(text)) {
        ADD_FAILURE() << "not one JSON document on one line: " << text;
        return json();
    }
    return json::parse(text);
}

void expect_within_80_columns(const std::string &text) {
    for (const std::string &line : lines_of(text)) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A PNG written through libpng's own writer: format PNG_FORMAT_GRAY, _RGB, _LINEAR_Y, ...
void write_png(const std::string &path, uint32_t width, uint32_t height, uint32_t format,
               const std::vector<uint8_t> &pixels) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0)
        << image.message;
}

// The pixels of an 8-bit greyscale PNG read through libpng, checked to be width x height;
// empty when it is not.
std::vector<uint8_t> read_gray_png(const std::string &path, uint32_t width, uint32_t height) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    EXPECT_EQ(image.width, width) << path;
    EXPECT_EQ(image.height, height) << path;
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY)) << path;
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    if (image.width != width || image.height != height) return {};
    return pixels;
}

// A folder of its own under /tmp, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string pattern = zvt_test::temp_root() + "/zvtctl-test-XXXXXX";
        EXPECT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
    }
    ~Scratch() { EXPECT_EQ(run({"/bin/rm", "-rf", dir_}).exit_code, 0); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

struct Convention {
    Args args;
    int exit_code;
    std::string out_start;  // what standard output starts with
    std::string err;
};

// Help, version and usage errors, wherever the options stand: nothing connects (the listener
// has no connection waiting afterwards), and help stays within 80 columns.
TEST(ZvtctlCommandLine, HelpVersionAndUsageErrorsNeverConnect) {
    PlainDaemon daemon;
    const std::string general = "usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n";
    const std::string verify = "usage: zvtctl [OPTION...] verify USER_ID [LABEL]\n";
    const std::string version = "zvtctl " ZVT_VERSION "\n";
    const std::vector<Convention> cases = {
        {{"--help"}, 0, general, ""},
        {{"-h"}, 0, general, ""},
        {{"help"}, 0, general, ""},
        {{"verify", "--help"}, 0, verify, ""},
        {{"verify", "-h"}, 0, verify, ""},
        {{"help", "verify"}, 0, verify, ""},
        {{"--help", "verify"}, 0, verify, ""},
        {{"verify-user", "--help"}, 0, verify, ""},
        {{"ZVTE_CMD_VERIFY_USER", "owner", "--help"}, 0, verify, ""},
        {{"user-id-valid", "-h"}, 0, "usage: zvtctl [OPTION...] user-id-valid USER_ID\n", ""},
        {{"--version"}, 0, version, ""},
        {{"selftest", "--version"}, 0, version, ""},
        {{"help", "frobnicate"}, 2, "",
         "zvtctl: no help for unknown subcommand 'frobnicate' (see 'zvtctl --help')\n"},
        {{"selftest", "--bogus"}, 2, "",
         "zvtctl: unknown option '--bogus' for selftest (see 'zvtctl help selftest')\n"},
        {{"--json=yes", "selftest"}, 2, "",
         "zvtctl: --json takes no value (see 'zvtctl help selftest')\n"},
        {{"selftest", "--timeout"}, 2, "",
         "zvtctl: --timeout needs a value (see 'zvtctl help selftest')\n"},
        {{"inject", "--force", "x.png"}, 2, "",
         "zvtctl: unknown option '--force' for inject (see 'zvtctl help inject')\n"},
        {{"verify"}, 2, "",
         "zvtctl: verify expects USER_ID [LABEL] (see 'zvtctl help verify')\n"},
        {{"selftest", "now"}, 2, "",
         "zvtctl: selftest takes no arguments (see 'zvtctl help selftest')\n"},
        {{"monitor", "events"}, 2, "",
         "zvtctl: monitor takes no arguments (see 'zvtctl help monitor')\n"},
    };
    for (const Convention &c : cases) {
        SCOPED_TRACE(join(c.args));
        const Finished finished = run(zvtctl_args(daemon.path(), c.args));
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.out.substr(0, c.out_start.size()), c.out_start);
        if (c.out_start.empty()) {
            EXPECT_EQ(finished.out, "");
        }
        EXPECT_EQ(finished.err, c.err);
        expect_within_80_columns(finished.out);
        EXPECT_EQ(daemon.take_pending(), 0) << "it connected";
    }

    // Every subcommand's help, named as the general help lists it.
    const Finished help = run({zvtctl_path(), "--help"});
    const std::vector<std::string> lines = lines_of(help.out);
    size_t at = 0;
    while (at < lines.size() && lines[at] != "subcommands:") ++at;
    ASSERT_LT(at, lines.size());
    int seen = 0;
    for (++at; at < lines.size() && !lines[at].empty(); ++at) {
        const std::string name = lines[at].substr(2, lines[at].find(' ', 2) - 2);
        if (name.empty()) continue;  // the summary line of a long name
        SCOPED_TRACE(name);
        const Finished own = run(zvtctl_args(daemon.path(), {"help", name}));
        EXPECT_EQ(own.exit_code, 0);
        EXPECT_EQ(own.err, "");
        EXPECT_EQ(own.out.rfind("usage: zvtctl [OPTION...] " + name, 0), 0u) << own.out;
        expect_within_80_columns(own.out);
        ++seen;
    }
    EXPECT_GE(seen, 25);
    EXPECT_EQ(daemon.take_pending(), 0);
}

struct Spelling {
    Args args;  // after the program, with SOCKET standing for the simulator's socket
    std::string out;
    std::string log;  // what the simulator logged for it
};

// Options anywhere before "--", "--opt=value", "--" itself, ZVT_SOCKET, negative numbers as
// arguments, and the protocol's names for a subcommand.
TEST(ZvtctlCommandLine, OptionsAnywhereAndTheirSpellings) {
    Simulator simulator;
    const std::string socket = simulator.socket_path();
    const std::string selftest =
        "selftest: OK\nevent ZVTE_CB_SELFTESTRESULT: qualifier 0, result 0\n";
    const std::vector<Spelling> cases = {
        {{"selftest", "--socket", "SOCKET"}, selftest, ": command selftest (8)"},
        {{"--socket=SOCKET", "--timeout=5", "selftest"}, selftest, ": command selftest (8)"},
        {{"/usr/bin/env", "ZVT_SOCKET=SOCKET", "ZVTCTL", "selftest"}, selftest,
         ": command selftest (8)"},
        {{"--socket", "SOCKET", "verify", "--", "--help"},
         "verify-user: OK\nevent ZVTE_CB_AUTHENTICATED_INFO: info 0\n"
         "event ZVTE_CB_AUTHENTICATED: result 1, finger_id 0, secure_id 0x0000000000000000, "
         "token (none)\n",
         ": command verify-user (2): user id \"--help\", label \"zvtctl\""},
        {{"--socket", "SOCKET", "is-user-id-valid", "owner"},
         "is-user-id-valid: OK\nevent ZVTE_CB_IS_USER_ID_VALID: valid 1\n",
         ": command is-user-id-valid (4): user id \"owner\""},
        {{"--socket", "SOCKET", "legacy-db-upgrade", "x", "-7", "y", "--timeout", "5"},
         "legacy-db-upgrade: OK\n  count: 3\n  finger_ids: 7,8,9\n",
         ": command legacy-db-upgrade (16): data \"x\", value -7, path \"y\""},
    };
    for (const Spelling &c : cases) {
        SCOPED_TRACE(join(c.args));
        Args argv;
        if (c.args[0] != "/usr/bin/env") argv.push_back(zvtctl_path());
        for (std::string arg : c.args) {
            const size_t at = arg.rfind("SOCKET");
            if (at != std::string::npos && arg != "--socket") arg.replace(at, 6, socket);
            argv.push_back(arg == "ZVTCTL" ? zvtctl_path() : arg);
        }
        const Finished finished = run(argv);
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, "");
        EXPECT_TRUE(simulator.wait_for_log(c.log, 2)) << c.log;
    }

    // A socket path that cannot be a socket address, from either source.
    const std::string long_path = zvt_test::temp_path_of_length(120);
    const std::string too_long =
        "zvtctl: socket path too long: 120 bytes, at most 107 (see 'zvtctl help selftest')\n";
    EXPECT_EQ(run({zvtctl_path(), "--socket", long_path, "selftest"}).err, too_long);
    const Finished from_env = run({"/usr/bin/env", "ZVT_SOCKET=" + long_path, zvtctl_path(),
                                   "selftest"});
    EXPECT_EQ(from_env.exit_code, 2);
    EXPECT_EQ(from_env.err, too_long);
}

struct Outcome {
    const char *name;
    Args simulator;     // its options; empty: no simulator, a socket nobody listens on
    Args args;          // zvtctl's, after --json and --socket
    int signal_number;  // sent once the simulator logs `ready`
    std::string ready;
    int exit_code;
    std::string reason;
    std::string error;
};

// With --json every way out is one document with exit_code and a reason that tells them apart.
TEST(ZvtctlJson, EveryOutcomeIsOneDocumentWithItsReason) {
    Scratch scratch;
    const std::vector<Outcome> cases = {
        {"success", {"--test-result", "selftest=3:1"}, {"selftest"}, 0, "", 0, "ok", ""},
        {"daemon failure", {"--respond", "selftest=failure"}, {"selftest"}, 0, "", 1,
         "daemon-failure",
         "selftest failed with -EIO: no connection, a failure response or an unknown response "
         "code from the daemon"},
        {"closed", {"--fault", "selftest=close-command"}, {"selftest"}, 0, "", 1,
         "daemon-failure", "selftest failed with PEER_CLOSED: the daemon closed the channel"},
        {"usage", {}, {"selftest", "now"}, 0, "", 2, "usage", "selftest takes no arguments"},
        {"unknown subcommand", {}, {"frobnicate"}, 0, "", 2, "usage",
         "unknown subcommand 'frobnicate'"},
        {"no daemon", {}, {"sensor-info"}, 0, "", 3, "no-connection", ""},
        {"timeout", {"--fault", "selftest=stall"}, {"--timeout", "0.5", "selftest"}, 0, "", 4,
         "timeout", "timed out after 0.5 s while waiting for the response to selftest"},
        {"interrupt", {"--fault", "selftest=stall"}, {"selftest"}, SIGINT,
         "fault stall on selftest", 130, "interrupted",
         "interrupted by SIGINT while waiting for the response to selftest"},
        {"SIGTERM", {"--fault", "selftest=stall"}, {"selftest"}, SIGTERM,
         "fault stall on selftest", 143, "interrupted",
         "interrupted by SIGTERM while waiting for the response to selftest"},
        {"file", {}, {"inject", "/"}, 0, "", 6, "file", "cannot read /: it is a directory"},
    };
    for (const Outcome &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Simulator> simulator;
        std::string socket = scratch.path("nobody");
        if (!c.simulator.empty()) {
            simulator.reset(new Simulator(c.simulator));
            socket = simulator->socket_path();
        }
        Args argv = {zvtctl_path(), "--json", "--socket", socket};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process client(argv);
        if (c.signal_number != 0) {
            ASSERT_TRUE(simulator->wait_for_log(c.ready));
            client.signal(c.signal_number);
        }
        ASSERT_TRUE(client.wait(10));
        EXPECT_EQ(client.exit_code(), c.exit_code);
        const json doc = document(client.out());
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["exit_code"], c.exit_code);
        EXPECT_EQ(doc["reason"], c.reason);
        EXPECT_EQ(doc["ok"], c.exit_code == 0);
        EXPECT_TRUE(doc["records"].is_array());
        // A status has a name, never its number alone.
        if (doc.contains("status_name")) {
            EXPECT_EQ(doc["status_name"].get<std::string>().find_first_not_of("0123456789"), 0u);
        }
        // A timeout or a signal is no status of the daemon's: the document names none, and the
        // wait it cut short has no reply to report.
        if (c.reason == "timeout" || c.reason == "interrupted") {
            EXPECT_FALSE(doc.contains("status")) << doc.dump();
            EXPECT_FALSE(doc.contains("status_name")) << doc.dump();
            EXPECT_EQ(doc["records"], json::array()) << doc.dump();
        }
        if (c.exit_code == 0) {
            EXPECT_FALSE(doc.contains("error"));
            EXPECT_EQ(doc["records"].size(), 2u);
            EXPECT_EQ(doc["records"][1]["fields"], json::parse(R"({"qualifier":1,"result":3})"));
            EXPECT_EQ(client.err(), "");
        } else {
            ASSERT_TRUE(doc["error"].is_string());
            if (!c.error.empty()) {
                EXPECT_EQ(doc["error"], c.error);
            }
            // The same message, once, on standard error.
            const std::string err = client.err();
            const std::string message = "zvtctl: " + doc["error"].get<std::string>();
            EXPECT_EQ(err.rfind(message, 0), 0u) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        }
    }
}

// Fills the simulator's listen queue while it serves another client; the connections go when
// the object does.
class FullQueue {
public:
    explicit FullQueue(const std::string &path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        for (int i = 0; i < 64; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                full_ = errno == EAGAIN;
                close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~FullQueue() { release(); }
    bool full() const { return full_; }
    void release() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
    bool full_ = false;
};

// A full listen queue (connect gives EAGAIN) is a busy daemon: retried until --timeout, then
// "daemon busy" with its own exit code; a queue that drains in time lets the command through.
TEST(ZvtctlBusy, AFullListenQueueIsRetriedThenReportedAsBusy) {
    Simulator simulator;
    const std::string socket = simulator.socket_path();
    auto other = std::make_unique<WireClient>(socket);
    ASSERT_TRUE(other->connected());
    FullQueue queue(socket);
    ASSERT_TRUE(queue.full());

    const std::string busy = "zvtctl: daemon busy: " + socket +
                             " took no connection within 0.5 s (its listen queue is full)\n";
    for (const Args &args : {Args{"selftest"}, Args{"probe"}}) {
        SCOPED_TRACE(join(args));
        Args argv = {zvtctl_path(), "--timeout", "0.5", "--socket", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        const Finished finished = run(argv);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(finished.exit_code, 5);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, busy);
        EXPECT_GE(took, std::chrono::milliseconds(450)) << "it gave up before the timeout";
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    const Finished as_json =
        run({zvtctl_path(), "--json", "--timeout", "0.5", "--socket", socket, "selftest"});
    const json doc = document(as_json.out);
    EXPECT_EQ(doc["exit_code"], 5);
    EXPECT_EQ(doc["reason"], "daemon-busy");

    // The queue drains while zvtctl retries: the command goes through.
    Process waiting({zvtctl_path(), "--timeout", "10", "--socket", socket, "selftest"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(waiting.exited());
    queue.release();
    other.reset();
    ASSERT_TRUE(waiting.wait(10));
    EXPECT_EQ(waiting.exit_code(), 0) << waiting.err() << simulator.process().out();
    EXPECT_EQ(waiting.out(), "selftest: OK\nevent ZVTE_CB_SELFTESTRESULT: qualifier 0, result 0\n");
}

struct NoChannel {
    const char *name;
    Bytes first;  // what the daemon sends, without a descriptor, before it closes
};

// A daemon that takes the connection but never passes the event channel (it closes at once, or
// sends its data byte alone) is no connection: exit 3 with the reason, never a silent success;
// through a tracer that cannot reach its daemon, the same.
TEST(ZvtctlConnect, ADaemonThatPassesNoEventChannelIsNoConnection) {
    Scratch scratch;
    const std::vector<NoChannel> daemons = {{"closes at once", {}}, {"a byte alone", {0x5a}}};
    const std::vector<Args> subcommands = {
        {"selftest"},    {"verify", "owner"},          {"sensor-info"},
        {"legacy-pre-upgrade"}, {"subscribe", "1", scratch.path("frames")},
        {"nav-set", "flip_x=1"}};
    for (const NoChannel &d : daemons) {
        for (const Args &args : subcommands) {
            SCOPED_TRACE(std::string(d.name) + ": " + join(args));
            PlainDaemon daemon;
            Args argv = {zvtctl_path(), "--json", "--socket", daemon.path()};
            argv.insert(argv.end(), args.begin(), args.end());
            Process client(argv);
            ASSERT_TRUE(daemon.accept_and_drop(d.first));
            ASSERT_TRUE(client.wait(20));
            EXPECT_EQ(client.exit_code(), 3);
            const std::string message = "cannot connect to the daemon at " + daemon.path() +
                                        ": the daemon did not pass the event channel";
            EXPECT_EQ(client.err(), "zvtctl: " + message + "\n");
            const json doc = document(client.out());
            EXPECT_EQ(doc["ok"], false);
            EXPECT_EQ(doc["reason"], "no-connection");
            EXPECT_EQ(doc["error"], message);
            EXPECT_EQ(doc["records"], json::array());
        }
    }
}

// A sensor information record whose texts are what a daemon may send: a lot id with a quote,
// a backslash, a control character, a byte that is no UTF-8, a newline and DEL; a companion lot
// id in valid UTF-8 ("€").
Bytes odd_sensor_record() {
    zvte_sensor_info info;
    memset(&info, 0, sizeof(info));
    memcpy(info.lot_id, "a\"\\\x01\xff\n\x7f", 7);
    memcpy(info.companion_chip_lot_id, "\xe2\x82\xac", 3);
    const auto *raw = reinterpret_cast<const uint8_t *>(&info);
    return Bytes(raw, raw + sizeof(info));
}

// Serves one get-sensor-info with the odd record.
void answer_sensor_info(PlainDaemon &daemon) {
    ASSERT_TRUE(daemon.accept_client());
    EXPECT_EQ(daemon.read(daemon.command(), 4), words({ZVTE_CMD_GET_SENSOR_INFO}));
    daemon.send(daemon.command(), concat({odd_sensor_record(), words({ZVTE_RESPONSE_OK})}));
}

// Daemon text is shown one way: JSON that a parser takes (a byte that is no UTF-8 becomes
// U+FFFD, control characters escaped), and one text line per field with the same characters
// escaped, valid UTF-8 kept.
TEST(ZvtctlText, DaemonTextIsValidJsonAndOneEscapedLine) {
    for (const bool json_mode : {true, false}) {
        SCOPED_TRACE(json_mode ? "json" : "text");
        PlainDaemon daemon;
        Args argv = {zvtctl_path(), "--socket", daemon.path(), "sensor-info"};
        if (json_mode) argv.insert(argv.begin() + 1, "--json");
        Process client(argv);
        answer_sensor_info(daemon);
        ASSERT_TRUE(client.wait(20));
        EXPECT_EQ(client.exit_code(), 0) << client.err();
        if (json_mode) {
            const json doc = document(client.out());
            const json fields = doc["records"][0]["fields"];
            EXPECT_EQ(fields["lot_id"], "a\"\\\x01\xef\xbf\xbd\n\x7f");
            EXPECT_EQ(fields["companion_chip_lot_id"], "\xe2\x82\xac");
            EXPECT_NE(client.out().find(R"("lot_id":"a\"\\\u0001)" "\xef\xbf\xbd" R"(\n\u007f")"),
                      std::string::npos) << client.out();
        } else {
            const std::vector<std::string> lines = lines_of(client.out());
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                R"(  lot_id: "a\"\\\x01\xff\n\x7f")"), lines.end())
                << client.out();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "  companion_chip_lot_id: \"\xe2\x82\xac\""), lines.end())
                << client.out();
        }
    }
}

// The probe is a bare connect: the daemon sees a connection that sends nothing.
TEST(ZvtctlProbe, ConnectsAndSendsNothing) {
    PlainDaemon daemon;
    const Finished listening = run(zvtctl_args(daemon.path(), {"probe"}));
    EXPECT_EQ(listening.exit_code, 0);
    EXPECT_EQ(listening.out, "a daemon is listening; nothing was sent\n");
    EXPECT_EQ(listening.err, "");
    size_t bytes = 99;
    EXPECT_EQ(daemon.take_pending(&bytes), 1);
    EXPECT_EQ(bytes, 0u);

    Scratch scratch;
    const std::string nobody = scratch.path("nobody");
    const Finished none = run(zvtctl_args(nobody, {"--json", "probe"}));
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.err, "zvtctl: cannot connect to the daemon at " + nobody +
                            ": No such file or directory\n");
    EXPECT_EQ(document(none.out)["reason"], "no-connection");
}

struct PreUpgrade {
    const char *name;
    uint64_t value;
    bool close_after_value;  // instead of the response code
    uint32_t code;
    int exit_code;
    std::string out;
    std::string err;
};

// The library folds statuses into the 64-bit value: 0 for a failure or a broken exchange, and
// the status of reading the response code (1, 16, a negative errno). Each of them fails.
TEST(ZvtctlLegacy, PreUpgradeValuesThatAreStatusesFail) {
    const std::vector<PreUpgrade> cases = {
        {"a value", 0x200000003ull, false, ZVTE_RESPONSE_OK, 0,
         "legacy-db-pre-upgrade: OK\n  value: 8589934595\n  value_hex: 0x0000000200000003\n", ""},
        {"failure response", 5, false, ZVTE_RESPONSE_FAILURE, 1,
         "legacy-db-pre-upgrade: -EIO\n",
         "zvtctl: legacy-db-pre-upgrade gave 0: a response other than OK, or a broken exchange\n"},
        {"closed after the value", 5, true, 0, 1, "legacy-db-pre-upgrade: PEER_CLOSED\n",
         "zvtctl: legacy-db-pre-upgrade (value 1 is a status) failed with PEER_CLOSED: the daemon closed "
         "the channel\n"},
        {"value 1", 1, false, ZVTE_RESPONSE_OK, 1, "legacy-db-pre-upgrade: PEER_CLOSED\n",
         "zvtctl: legacy-db-pre-upgrade (value 1 is a status) failed with PEER_CLOSED: the daemon closed "
         "the channel\n"},
        {"value 16", 16, false, ZVTE_RESPONSE_OK, 1, "legacy-db-pre-upgrade: SOCKET_CONDITION\n",
         "zvtctl: legacy-db-pre-upgrade (value 16 is a status) failed with SOCKET_CONDITION: the socket "
         "reported an error or a hang-up\n"},
        {"value -4", static_cast<uint64_t>(-4), false, ZVTE_RESPONSE_OK, 1,
         "legacy-db-pre-upgrade: -EINTR\n",
         "zvtctl: legacy-db-pre-upgrade (value -4 is a status) failed with -EINTR: the wait was "
         "cancelled\n"},
        {"value -95", static_cast<uint64_t>(-95), false, ZVTE_RESPONSE_OK, 1,
         "legacy-db-pre-upgrade: -EOPNOTSUPP\n",
         "zvtctl: legacy-db-pre-upgrade (value -95 is a status) failed with -EOPNOTSUPP: the "
         "daemon does not support this command\n"},
        {"beyond 32 bits negative", 0x8000000000000000ull, false, ZVTE_RESPONSE_OK, 1,
         "legacy-db-pre-upgrade: -EIO\n",
         "zvtctl: legacy-db-pre-upgrade gave the negative value -9223372036854775808, which "
         "is no value\n"},
    };
    for (const PreUpgrade &c : cases) {
        SCOPED_TRACE(c.name);
        PlainDaemon daemon;
        Process client(zvtctl_args(daemon.path(), {"legacy-pre-upgrade"}));
        ASSERT_TRUE(daemon.accept_client());
        EXPECT_EQ(daemon.read(daemon.command(), 4), words({ZVTE_CMD_LEGACY_DB_PRE_UPGRADE}));
        daemon.send(daemon.command(), u64_bytes(c.value));
        if (c.close_after_value) {
            daemon.close_client();
        } else {
            daemon.send(daemon.command(), words({c.code}));
        }
        ASSERT_TRUE(client.wait(10));
        EXPECT_EQ(client.exit_code(), c.exit_code);
        EXPECT_EQ(client.out(), c.out);
        EXPECT_EQ(client.err(), c.err);
    }
}

struct Watch {
    const char *name;
    bool json_output;
    bool close_channel;  // the daemon closes the event channel, instead of a Ctrl-C
    int exit_code;
    std::string out_end;  // after the events
    std::string err;
};

// monitor prints every event as it comes and sends no command; Ctrl-C is its ordinary end.
// Standard output holds the events only: its banner and its end go to standard error.
TEST(ZvtctlMonitor, PrintsEveryEventAsItArrivesAndNothingElseOnStandardOutput) {
    const std::string banner = "zvtctl: monitoring the event channel; Ctrl-C ends\n";
    const std::vector<Watch> cases = {
        {"text, Ctrl-C", false, false, 0, "", banner + "zvtctl: monitor: stopped after 3 events\n"},
        {"JSON, Ctrl-C", true, false, 0,
         R"({"tool":"zvtctl","subcommand":"monitor","ok":true,"exit_code":0,"reason":"ok","records":[],)"
         R"("streamed":3})" "\n",
         ""},
        {"text, closed channel", false, true, 1, "",
         banner + "zvtctl: the event channel failed with PEER_CLOSED: the daemon closed the "
                  "channel\n"},
    };
    // Each event, and its line in text and in JSON.
    struct Sent {
        Bytes bytes;
        std::string text;
        std::string json_line;
    };
    const std::vector<Sent> events = {
        {words({ZVTE_CB_SELFTESTRESULT, 1, 5}),
         "event ZVTE_CB_SELFTESTRESULT: qualifier 1, result 5",
         R"({"type":"event","event":"ZVTE_CB_SELFTESTRESULT","word":6,)"
         R"("fields":{"qualifier":1,"result":5}})"},
        {concat({words({ZVTE_CB_GETSENSORDIMENSIONSRESULT}), Bytes{4, 2}}),
         "event ZVTE_CB_GETSENSORDIMENSIONSRESULT: width 4, height 2",
         R"({"type":"event","event":"ZVTE_CB_GETSENSORDIMENSIONSRESULT","word":11,)"
         R"("fields":{"width":4,"height":2}})"},
        {concat({words({ZVTE_CB_IMAGESUBSCRIPTIONRESULT, 1, 9, 2}), Bytes{7, 8},
                 words({2}), Bytes{1, 0}}),
         "event ZVTE_CB_IMAGESUBSCRIPTIONRESULT: image_state 1, sequence 9, "
         "images_blob_bytes 2, dead_pixel_byte_list 0100",
         R"({"type":"event","event":"ZVTE_CB_IMAGESUBSCRIPTIONRESULT","word":10,)"
         R"("fields":{"image_state":1,"sequence":9,"images_blob_bytes":2,)"
         R"("dead_pixel_byte_list":"0100"}})"},
    };
    for (const Watch &c : cases) {
        SCOPED_TRACE(c.name);
        PlainDaemon daemon;
        Args args = {"monitor"};
        if (c.json_output) args.insert(args.begin(), "--json");
        Process client(zvtctl_args(daemon.path(), args));
        ASSERT_TRUE(daemon.accept_client());
        std::string expected;
        for (const Sent &event : events) {
            daemon.send(daemon.event(), event.bytes);
            expected += (c.json_output ? event.json_line : event.text) + "\n";
            // Printed as it arrives, not at the end.
            ASSERT_TRUE(client.wait_for_output(expected, 5)) << client.out();
            EXPECT_FALSE(client.exited());
        }
        if (c.close_channel) {
            daemon.close_client();
        } else {
            client.signal(SIGINT);
        }
        ASSERT_TRUE(client.wait(5));
        EXPECT_EQ(client.exit_code(), c.exit_code);
        EXPECT_EQ(client.out(), expected + c.out_end);
        EXPECT_EQ(client.err(), c.err);
        if (c.json_output) {
            for (const std::string &line : lines_of(client.out())) document(line + "\n");
        }
        if (!c.close_channel) {
            EXPECT_EQ(daemon.read(daemon.command(), 1, 2000), Bytes()) << "it sent a command";
        }
    }
}

struct InjectFile {
    const char *name;
    std::function<void(const std::string &path)> write;
    Args options;
    int exit_code;
    Bytes sent;          // the image on the wire, when it is sent
    std::string format;  // as printed
    std::string err;     // with PATH for the file's path
    bool connects;       // whether anything reaches the daemon
};

// The text with PATH or DIR replaced by path.
std::string replace_path(std::string text, const std::string &path) {
    for (const char *name : {"PATH", "DIR"}) {
        const size_t at = text.find(name);
        if (at != std::string::npos) text.replace(at, strlen(name), path);
    }
    return text;
}

// inject reads 8-bit grey PNG through libpng and PGM (binary and ASCII, scaled to 255 levels),
// checks the size against the sensor's dimensions (4x2 here), sends other files only with --raw,
// and fails a directory, a missing file or a broken image with one message and exit 6.
TEST(ZvtctlInject, ReadsImagesAndRefusesWhatIsNone) {
    const Bytes pixels = {0, 1, 2, 3, 250, 251, 252, 255};
    const std::vector<InjectFile> cases = {
        {"grey PNG",
         [&](const std::string &path) { write_png(path, 4, 2, PNG_FORMAT_GRAY, pixels); }, {}, 0,
         pixels, "PNG", "", true},
        {"binary PGM",
         [&](const std::string &path) {
             write_file(path, "P5\n# from a scanner\n4 2\n255\n" +
                                  std::string(pixels.begin(), pixels.end()));
         },
         {}, 0, pixels, "PGM", "", true},
        {"ASCII PGM with 16 levels",
         [](const std::string &path) { write_file(path, "P2\n4 2 15\n0 1 2 3\n12 13 14 15\n"); },
         {}, 0, Bytes{0, 17, 34, 51, 204, 221, 238, 255}, "PGM", "", true},
        {"raw bytes with --raw", [](const std::string &path) { write_file(path, "abc"); },
         {"--raw"}, 0, Bytes{'a', 'b', 'c'}, "raw", "", true},
        {"PNG of another size",
         [&](const std::string &path) { write_png(path, 2, 4, PNG_FORMAT_GRAY, pixels); }, {}, 6,
         {}, "", "zvtctl: PATH is 2x4, the sensor is 4x2\n", true},
        {"colour PNG",
         [](const std::string &path) { write_png(path, 4, 2, PNG_FORMAT_RGB, Bytes(24, 9)); }, {},
         6, {}, "",
         "zvtctl: PATH is a PNG image in colour, with alpha or with 16 bits; inject takes 8-bit "
         "greyscale\n",
         false},
        {"16-bit PNG",
         [](const std::string &path) { write_png(path, 4, 2, PNG_FORMAT_LINEAR_Y, Bytes(16, 9)); },
         {}, 6, {}, "",
         "zvtctl: PATH is a PNG image in colour, with alpha or with 16 bits; inject takes 8-bit "
         "greyscale\n",
         false},
        {"PGM with 16-bit levels",
         [](const std::string &path) { write_file(path, "P5\n4 2\n65535\n" + std::string(16, 'x')); },
         {}, 6, {}, "",
         "zvtctl: PATH is not an 8-bit PGM image (a broken header, or more than 255 levels)\n",
         false},
        {"PGM cut short",
         [](const std::string &path) { write_file(path, "P5\n4 2\n255\nabc"); }, {}, 6, {}, "",
         "zvtctl: PATH holds fewer pixels than its header says\n", false},
        {"a text file", [](const std::string &path) { write_file(path, "notes\n"); }, {}, 6, {},
         "",
         "zvtctl: PATH is neither a PNG nor a PGM image; give --raw to send its bytes as they "
         "are\n",
         false},
        {"a directory", [](const std::string &path) { mkdir(path.c_str(), 0700); }, {}, 6, {}, "",
         "zvtctl: cannot read PATH: it is a directory\n", false},
        {"a missing file", [](const std::string &) {}, {}, 6, {}, "",
         "zvtctl: cannot read PATH: No such file or directory\n", false},
        {"a FIFO, even with --raw", [](const std::string &path) { mkfifo(path.c_str(), 0600); },
         {"--raw"}, 6, {}, "", "zvtctl: cannot read PATH: not a regular file\n", false},
    };
    for (const InjectFile &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        PlainDaemon daemon;
        const std::string path = scratch.path("image");
        c.write(path);
        Args args = {"inject"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path);
        Process client(zvtctl_args(daemon.path(), args));
        if (!c.connects) {
            ASSERT_TRUE(client.wait(10));
            EXPECT_EQ(daemon.take_pending(), 0) << "it connected";
        } else {
            ASSERT_TRUE(daemon.accept_client());
            const int command = daemon.command();
            if (c.format != "raw") {  // an image's size is checked first
                EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_GET_SENSOR_DIMENSIONS}));
                daemon.send(command, words({ZVTE_RESPONSE_OK}));
                daemon.send(daemon.event(),
                            concat({words({ZVTE_CB_GETSENSORDIMENSIONSRESULT}), Bytes{4, 2}}));
            }
            if (c.exit_code == 0) {
                EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_START_IMAGEINJECTION}));
                daemon.send(command, words({ZVTE_RESPONSE_OK}));
                daemon.send(daemon.event(), words({ZVTE_CB_INJECTIMAGE}));
                const Bytes answer = daemon.read(daemon.event(), 4 + c.sent.size());
                EXPECT_EQ(answer, concat({words({static_cast<uint32_t>(c.sent.size())}), c.sent}));
                EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_STOP_IMAGEINJECTION}));
                daemon.send(command, words({ZVTE_RESPONSE_OK}));
            }
            ASSERT_TRUE(client.wait(10));
            // Nothing more: the wrong size stopped it before the injection started.
            EXPECT_EQ(daemon.read(command, 1, 100), Bytes());
        }
        EXPECT_EQ(client.exit_code(), c.exit_code);
        EXPECT_EQ(client.err(), replace_path(c.err, path));
        if (c.exit_code == 0) {
            EXPECT_EQ(client.out(), "start-imageinjection: OK\nevent ZVTE_CB_INJECTIMAGE: "
                                    "answer_bytes " + std::to_string(c.sent.size()) +
                                        ", format \"" + c.format + "\", file \"" + path +
                                        "\"\nstop-imageinjection: OK\n");
        } else {
            EXPECT_EQ(client.out(), "");
        }
    }
}

// A file that zvtctl may not read: run as another user when the test runs as root.
// zvtctl and the library it loads, copied into a folder of the temporary folder that every user
// may enter, so that another user can run it wherever the build folder lies (a checkout under a
// folder of mode 0700). Empty when nobody cannot run the copy: then the reason is in *why.
class RunnableByNobody {
public:
    explicit RunnableByNobody(std::string *why) {
        std::string pattern = zvt_test::temp_root() + "/zvtctl-test-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            *why = "cannot create a folder in " + zvt_test::temp_root();
            return;
        }
        dir_ = pattern;
        Dl_info library{};
        if (dladdr(reinterpret_cast<void *>(&zvte_connect), &library) == 0 ||
            library.dli_fname == nullptr) {
            *why = "cannot find the library zvtctl loads";
            return;
        }
        const std::string library_path = library.dli_fname;
        if (chmod(dir_.c_str(), 0755) != 0 || !copy(zvtctl_path(), dir_ + "/zvtctl") ||
            !copy(library_path, dir_ + library_path.substr(library_path.rfind('/')))) {
            *why = "cannot copy zvtctl and its library into " + dir_;
            return;
        }
        const Finished probe = run(argv({"--version"}));
        if (probe.exit_code != 0) {
            *why = "user nobody cannot run zvtctl from " + dir_ + " (the temporary folder " +
                   zvt_test::temp_root() + " or a folder above it is closed to others): " +
                   probe.err;
            return;
        }
        ready_ = true;
    }
    ~RunnableByNobody() {
        if (!dir_.empty()) {
            EXPECT_EQ(run({"/bin/rm", "-rf", dir_}).exit_code, 0);
        }
    }
    bool ready() const { return ready_; }
    // The copy's folder, which every user may enter.
    const std::string &folder() const { return dir_; }
    // The command line that runs the copy as nobody with args.
    Args argv(const Args &args) const {
        Args all = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                    "/usr/bin/env", "LD_LIBRARY_PATH=" + dir_, dir_ + "/zvtctl"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

private:
    static bool copy(const std::string &from, const std::string &to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        return in && out && chmod(to.c_str(), 0755) == 0;
    }
    std::string dir_;
    bool ready_ = false;
};

TEST(ZvtctlInject, AnUnreadableFileIsOneMessage) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run zvtctl as another user";
    }
    std::string why;
    const RunnableByNobody zvtctl(&why);
    if (!zvtctl.ready()) {
        GTEST_SKIP() << why;
    }
    Scratch scratch;  // mode 0700: nobody else may open what is inside
    const std::string path = scratch.path("secret.pgm");
    write_file(path, "P5\n1 1\n255\nx");
    const Finished finished =
        run(zvtctl.argv({"--socket", scratch.path("nobody"), "inject", path}));
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zvtctl: cannot read " + path + ": Permission denied\n");
}

// A folder the user may not write: refused before anything reaches the daemon, as a file is.
TEST(ZvtctlSubscribe, AFolderThatCannotBeWrittenIsRefusedBeforeConnecting) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run zvtctl as another user";
    }
    std::string why;
    const RunnableByNobody zvtctl(&why);
    if (!zvtctl.ready()) {
        GTEST_SKIP() << why;
    }
    const std::string closed = zvtctl.folder() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0555), 0);
    PlainDaemon daemon;
    ASSERT_EQ(chmod(daemon.folder().c_str(), 0755), 0);  // nobody may reach the daemon
    ASSERT_EQ(chmod(daemon.path().c_str(), 0777), 0);
    for (const std::string &dir : {closed, closed + "/frames/new"}) {
        SCOPED_TRACE(dir);
        const Finished finished =
            run(zvtctl.argv({"--socket", daemon.path(), "subscribe", "1", dir}));
        EXPECT_EQ(finished.exit_code, 6);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "zvtctl: cannot write frames to " + dir + ": Permission denied\n");
        EXPECT_EQ(daemon.take_pending(), 0) << "it connected";
    }
}

// A socket this user may not reach is not "no daemon": the message says what is there.
TEST(ZvtctlProbe, ASocketThisUserMayNotReachIsSaidSo) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run zvtctl as another user";
    }
    std::string why;
    const RunnableByNobody zvtctl(&why);
    if (!zvtctl.ready()) {
        GTEST_SKIP() << why;
    }
    PlainDaemon daemon;
    ASSERT_EQ(chmod(daemon.folder().c_str(), 0755), 0);
    ASSERT_EQ(chmod(daemon.path().c_str(), 0700), 0);  // only root may connect
    const Finished finished = run(zvtctl.argv({"--socket", daemon.path(), "probe"}));
    EXPECT_EQ(finished.exit_code, 3);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zvtctl: cannot connect to the daemon at " + daemon.path() +
                                ": Permission denied (something is there, but this user may "
                                "not connect to it)\n");
    EXPECT_EQ(daemon.take_pending(), 0);
}

struct SubscribeCase {
    const char *name;
    std::function<void(const std::string &dir)> prepare;  // what is there before
    Args options;
    int exit_code;
    std::string err;  // with DIR for the frames' folder
    bool starts;      // whether the subscription starts
};

// subscribe creates DIR with its parents, writes each frame with its dead pixels as x y lines
// beside it, refuses to overwrite frames without --force and a DIR that is a file.
TEST(ZvtctlSubscribe, WritesFramesOnlyWhereItMay) {
    const auto make_frame = [](const std::string &dir) {
        EXPECT_EQ(run({"/bin/mkdir", "-p", dir}).exit_code, 0);
        write_file(dir + "/frame-0001.pgm", "mine");
    };
    // Five frames of an earlier run, in both formats, and its sheet.
    const auto make_longer_run = [](const std::string &dir) {
        EXPECT_EQ(run({"/bin/mkdir", "-p", dir}).exit_code, 0);
        for (const char *name : {"frame-0004.png", "frame-0004.dead.txt", "frame-0003-1.pgm",
                                 "frame-0002.bin", "contact-sheet.png"}) {
            write_file(dir + "/" + name, "earlier");
        }
        write_file(dir + "/frame-notes.txt", "keep");
    };
    const std::vector<SubscribeCase> cases = {
        {"new nested folder", [](const std::string &) {}, {}, 0, "", true},
        {"folder with other files",
         [](const std::string &dir) {
             EXPECT_EQ(run({"/bin/mkdir", "-p", dir}).exit_code, 0);
             write_file(dir + "/notes.txt", "keep");
         },
         {}, 0, "", true},
        {"a frame already there", make_frame, {}, 6,
         "zvtctl: would overwrite DIR/frame-0001.pgm (a frame of an earlier run); give --force "
         "to replace that run\n",
         false},
        {"a frame already there, --force", make_frame, {"--force"}, 0, "", true},
        {"a longer earlier run", make_longer_run, {}, 6,
         "zvtctl: would overwrite DIR/contact-sheet.png (a frame of an earlier run); give "
         "--force to replace that run\n",
         false},
        {"a longer earlier run, --force", make_longer_run, {"--force"}, 0, "", true},
        {"DIR is a file",
         [](const std::string &dir) {
             EXPECT_EQ(run({"/bin/mkdir", "-p", dir.substr(0, dir.rfind('/'))}).exit_code, 0);
             write_file(dir, "notes");
         },
         {}, 6, "zvtctl: cannot write frames to DIR: not a directory\n", false},
    };
    for (const SubscribeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Simulator simulator({"--frame-rate", "50", "--dimensions", "16x8"});
        const std::string dir = scratch.path("a/b/frames");
        c.prepare(dir);
        Args args = {"subscribe", "2", dir};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Finished finished = run(zvtctl_args(simulator.socket_path(), args));
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.err, replace_path(c.err, dir));
        if (!c.starts) {
            EXPECT_EQ(finished.out, "");
            EXPECT_FALSE(simulator.wait_for_log("command start-imagesubscription", 0.3));
            if (c.options.empty() && c.exit_code == 6 && c.err.find("frame-0001") != std::string::npos) {
                EXPECT_EQ(read_file(dir + "/frame-0001.pgm"), "mine");
            }
            if (c.name == std::string("a longer earlier run")) {
                EXPECT_EQ(read_file(dir + "/frame-0004.png"), "earlier");
            }
            continue;
        }
        // The simulator's dead pixels on a 16x8 sensor: (3, 1) and (11, 2).
        std::string expected = "start-imagesubscription: OK\n";
        for (int i = 0; i < 2; ++i) {
            const std::string base = dir + "/frame-000" + std::to_string(i);
            expected += "event ZVTE_CB_IMAGESUBSCRIPTIONRESULT:\n  image_state: 1\n"
                        "  sequence: " + std::to_string(i) +
                        "\n  images_blob_bytes: 132\n  dead_pixel_byte_list: 03010b02\n"
                        "  dead_pixels: [3,1],[11,2]\n  file: \"" + base + ".png\"\n"
                        "  dead_pixels_file: \"" + base + ".dead.txt\"\n";
            const std::vector<uint8_t> pixels = read_gray_png(base + ".png", 16, 8);
            ASSERT_EQ(pixels.size(), 16u * 8);
            EXPECT_EQ(pixels[1 * 16 + 3], 0) << "a dead pixel";
            EXPECT_EQ(read_file(base + ".dead.txt"),
                      "# dead pixels, one per line: x y (column and row from the top left)\n"
                      "3 1\n11 2\n");
        }
        expected += "stop-imagesubscription: OK\ncontact sheet: " + dir + "/contact-sheet.png\n";
        EXPECT_EQ(finished.out, expected);
        if (c.name == std::string("folder with other files")) {
            EXPECT_EQ(read_file(dir + "/notes.txt"), "keep");
        }
        // The sheet: two 16x8 frames under their 14-row bands, in one row.
        EXPECT_EQ(read_gray_png(dir + "/contact-sheet.png", 4 + 2 * (16 + 4), 4 + 14 + 8 + 4)
                      .size(),
                  44u * 30);
        // Nothing of an earlier run is left beside the new frames; other files stay.
        std::vector<std::string> names;
        DIR *folder = opendir(dir.c_str());
        ASSERT_NE(folder, nullptr);
        while (const dirent *entry = readdir(folder)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        std::vector<std::string> wanted = {"contact-sheet.png", "frame-0000.dead.txt",
                                           "frame-0000.png", "frame-0001.dead.txt",
                                           "frame-0001.png"};
        if (c.name == std::string("a longer earlier run, --force")) {
            wanted.push_back("frame-notes.txt");
        }
        if (c.name == std::string("folder with other files")) wanted.push_back("notes.txt");
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(names, wanted);
    }
}

// With --json each frame is a line as it comes, then the document; the dead pixels are
// coordinate pairs.
TEST(ZvtctlSubscribe, JsonStreamsOneLinePerFrame) {
    Scratch scratch;
    Simulator simulator({"--frame-rate", "2", "--dimensions", "16x8"});
    const std::string dir = scratch.path("frames");
    Process client(zvtctl_args(simulator.socket_path(), {"--json", "subscribe", "3", dir}));
    ASSERT_TRUE(client.wait_for_output("\"sequence\":0", 10));
    EXPECT_FALSE(client.exited()) << "the first frame was printed only at the end";
    ASSERT_TRUE(client.wait(10));
    EXPECT_EQ(client.exit_code(), 0);
    const std::vector<std::string> lines = lines_of(client.out());
    ASSERT_EQ(lines.size(), 6u) << client.out();
    std::vector<json> records;
    for (const std::string &line : lines) records.push_back(document(line + "\n"));
    EXPECT_EQ(records[0]["command"], "start-imagesubscription");
    for (int i = 0; i < 3; ++i) {
        const json &fields = records[1 + i]["fields"];
        EXPECT_EQ(fields["sequence"], i);
        EXPECT_EQ(fields["dead_pixels"], json::parse("[[3,1],[11,2]]"));
        EXPECT_EQ(fields["file"], dir + "/frame-000" + std::to_string(i) + ".png");
        EXPECT_EQ(fields["dead_pixels_file"], dir + "/frame-000" + std::to_string(i) + ".dead.txt");
    }
    EXPECT_EQ(records[4]["command"], "stop-imagesubscription");
    EXPECT_EQ(records[5], json::parse(R"({"tool":"zvtctl","subcommand":"subscribe","ok":true,"exit_code":0,)"
                                      R"("reason":"ok","records":[],"streamed":5})"));
}

// One subscription frame: a width x height image of one grey level, and the dead pixel (1, 0).
Bytes frame_event(uint32_t sequence, uint8_t width = 4, uint8_t height = 2) {
    Bytes blob = {width, height, 1, 8};
    blob.resize(4 + width * height, static_cast<uint8_t>(40 * sequence));
    return concat({words({ZVTE_CB_IMAGESUBSCRIPTIONRESULT, 1, sequence,
                          static_cast<uint32_t>(blob.size())}),
                   blob, words({2}), Bytes{1, 0}});
}

enum class Planted { kBefore, kDuring };

struct PlantedLink {
    const char *name;
    const char *file;  // the name the link takes in DIR
    bool dangling;     // a link to nothing, else to a file of someone else's
    Planted when;
    bool force;
    int exit_code;
    std::string err;  // with DIR
};

// subscribe never writes through a symlink. Planted before the run, a link under a frame's name
// is refused as a frame of an earlier run, and --force removes the link itself. Planted during
// the run, once the frame before has been written, the file it stands for is not written: exit
// 6, and stop-imagesubscription is sent. The link's target keeps its content, and no file
// appears where a dangling link points.
TEST(ZvtctlSubscribe, NeverWritesThroughASymlink) {
    const std::string earlier = " (a frame of an earlier run); give --force to replace that run\n";
    const std::vector<PlantedLink> cases = {
        {"frame, during", "frame-0001.png", false, Planted::kDuring, false, 6,
         "zvtctl: cannot write DIR/frame-0001.png: File exists\n"},
        {"frame, dangling, during", "frame-0001.png", true, Planted::kDuring, false, 6,
         "zvtctl: cannot write DIR/frame-0001.png: File exists\n"},
        {"dead-pixel list, during", "frame-0001.dead.txt", false, Planted::kDuring, false, 6,
         "zvtctl: cannot write DIR/frame-0001.dead.txt: File exists\n"},
        {"dead-pixel list, dangling, during", "frame-0001.dead.txt", true, Planted::kDuring,
         false, 6, "zvtctl: cannot write DIR/frame-0001.dead.txt: File exists\n"},
        {"contact sheet, during", "contact-sheet.png", false, Planted::kDuring, false, 6,
         "zvtctl: cannot write DIR/contact-sheet.png: File exists\n"},
        {"contact sheet, dangling, during", "contact-sheet.png", true, Planted::kDuring, false, 6,
         "zvtctl: cannot write DIR/contact-sheet.png: File exists\n"},
        {"frame, before", "frame-0000.png", false, Planted::kBefore, false, 6,
         "zvtctl: would overwrite DIR/frame-0000.png" + earlier},
        {"dead-pixel list, dangling, before", "frame-0001.dead.txt", true, Planted::kBefore, false,
         6, "zvtctl: would overwrite DIR/frame-0001.dead.txt" + earlier},
        {"contact sheet, before, --force", "contact-sheet.png", false, Planted::kBefore, true, 0,
         ""},
        {"frame, dangling, before, --force", "frame-0000.png", true, Planted::kBefore, true, 0,
         ""},
    };
    for (const PlantedLink &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        PlainDaemon daemon;
        const std::string dir = scratch.path("frames");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string target = scratch.path("precious.txt");
        if (!c.dangling) write_file(target, "precious\n");
        const std::string link = dir + "/" + c.file;
        if (c.when == Planted::kBefore) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }
        Args args = {"subscribe", "2", dir};
        if (c.force) args.push_back("--force");
        Process client(zvtctl_args(daemon.path(), args));
        if (c.when == Planted::kBefore && !c.force) {
            ASSERT_TRUE(client.wait(10));
            EXPECT_EQ(daemon.take_pending(), 0) << "it connected";
        } else {
            ASSERT_TRUE(daemon.accept_client());
            const int command = daemon.command();
            EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_START_IMAGESUBSCRIPTION}));
            daemon.send(command, words({ZVTE_RESPONSE_OK}));
            daemon.send(daemon.event(), frame_event(0));
            // Frame 0 is written once it is reported; then the link goes in.
            ASSERT_TRUE(client.wait_for_output(
                "  dead_pixels_file: \"" + dir + "/frame-0000.dead.txt\"\n", 10))
                << client.err();
            if (c.when == Planted::kDuring) {
                ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
            daemon.send(daemon.event(), frame_event(1));
            EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_STOP_IMAGESUBSCRIPTION}));
            daemon.send(command, words({ZVTE_RESPONSE_OK}));
            ASSERT_TRUE(client.wait(10));
        }
        EXPECT_EQ(client.exit_code(), c.exit_code);
        EXPECT_EQ(client.err(), replace_path(c.err, dir));
        struct stat info;
        if (c.dangling) {
            EXPECT_NE(lstat(target.c_str(), &info), 0) << "a file appeared where the link points";
        } else {
            EXPECT_EQ(read_file(target), "precious\n");
        }
        ASSERT_EQ(lstat(link.c_str(), &info), 0);
        if (c.force) {
            // The link itself was removed, and the run's own file written in its place.
            EXPECT_TRUE(S_ISREG(info.st_mode));
        } else {
            char points_to[4096] = {};
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_EQ(readlink(link.c_str(), points_to, sizeof(points_to) - 1),
                      static_cast<ssize_t>(target.size()));
            EXPECT_EQ(points_to, target);
        }
    }
}

struct WriteLimit {
    const char *name;
    // Runs the command that follows it with the limit set; $0 is the frames' folder.
    std::string shell;
    bool needs_root;
    const char *reason;
};

// A frame that cannot be written to its end, past the file size limit or on a full disk (a tmpfs
// of two pages, in a mount namespace of its own), is one message naming why, exit 6, and the
// part of it that was written is removed.
TEST(ZvtctlSubscribe, AFrameThatCannotBeWrittenIsRemoved) {
    const std::vector<WriteLimit> limits = {
        // At most 512 bytes a file (ulimit -f counts 512-byte blocks); with SIGXFSZ ignored, the
        // write past it fails with EFBIG.
        {"file size limit", "trap '' XFSZ && ulimit -f 1 && \"$@\"; s=$?; ls -A \"$0\" > \"$0.left\"; exit $s",
         false, "File too large"},
        {"full disk",
         "mkdir -p \"$0\" && mount -t tmpfs -o size=8k zvt-full \"$0\" && \"$@\"; s=$?; "
         "ls -A \"$0\" > \"$0.left\"; exit $s",
         true, "No space left on device"},
    };
    for (const WriteLimit &limit : limits) {
        SCOPED_TRACE(limit.name);
        if (limit.needs_root && geteuid() != 0) {
            std::cout << "skipped " << limit.name << ": needs root for a mount namespace\n";
            continue;
        }
        Scratch scratch;
        PlainDaemon daemon;
        const std::string dir = scratch.path("frames");
        Args argv = {"/bin/sh", "-c", limit.shell, dir};
        if (limit.needs_root) argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private"});
        const Args zvtctl = zvtctl_args(daemon.path(), {"subscribe", "--pgm", "1", dir});
        argv.insert(argv.end(), zvtctl.begin(), zvtctl.end());
        Process client(argv);
        ASSERT_TRUE(daemon.accept_client());
        const int command = daemon.command();
        EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_START_IMAGESUBSCRIPTION}));
        daemon.send(command, words({ZVTE_RESPONSE_OK}));
        daemon.send(daemon.event(), frame_event(0, 128, 128));  // a PGM of 16399 bytes
        EXPECT_EQ(daemon.read(command, 4), words({ZVTE_CMD_STOP_IMAGESUBSCRIPTION}));
        daemon.send(command, words({ZVTE_RESPONSE_OK}));
        ASSERT_TRUE(client.wait(10));
        EXPECT_EQ(client.exit_code(), 6);
        EXPECT_EQ(client.err(), "zvtctl: cannot write " + dir + "/frame-0000.pgm: " + limit.reason + "\n");
        // What the folder held when zvtctl ended.
        EXPECT_EQ(read_file(dir + ".left"), "");
    }
}

}  // namespace
}  // namespace zvt_tools_test
