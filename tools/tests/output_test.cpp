// Every output of every tool is checked: standard output that is full (/dev/full), closed, or a
// pipe whose reader has gone ends the tool with exit 6 and one message on standard error, after
// what the daemon must get (the stop of a subscription), never with SIGPIPE.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

namespace zvt_tools_test {
namespace {

using Args = std::vector<std::string>;

// The program with standard output redirected as the shell's redirection says (">/dev/full",
// ">&-").
Finished run_redirected(const Args &argv, const std::string &redirection) {
    Args shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run(shell);
}

struct Redirection {
    const char *shell;
    const char *reason;
};

const Redirection kFull = {">/dev/full", "No space left on device"};
const Redirection kClosed = {">&-", "Bad file descriptor"};

// before: what the tool says on standard error anyway (monitor's banner).
void expect_one_message(const Finished &finished, const std::string &tool, const Redirection &r,
                        const std::string &before = "") {
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_EQ(finished.err, before + tool + ": cannot write standard output: " + r.reason + "\n");
}

// Help and version of every tool, in text and JSON.
TEST(ToolOutput, HelpAndVersionThatCannotBeWrittenExitWithSix) {
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"zvtctl", zvtctl_path()}, {"zvt_simulator", simulator_path()}, {"zvt_trace", ZVT_TRACE_PATH}};
    for (const auto &tool : tools) {
        for (const Args &args : {Args{"--help"}, Args{"--version"}, Args{"--json", "--version"}, Args{"--json", "-h"}}) {
            for (const Redirection &r : {kFull, kClosed}) {
                SCOPED_TRACE(tool.first + " " + args.back() + " " + r.shell);
                Args argv = {tool.second};
                argv.insert(argv.end(), args.begin(), args.end());
                const Finished finished = run_redirected(argv, r.shell);
                expect_one_message(finished, tool.first, r);
                EXPECT_EQ(finished.out, "");
            }
        }
    }
}

// The arguments of every subcommand that zvtctl lists, FOLDER and FILE standing for a folder and
// a file of the test's.
const std::vector<Args> kSubcommands = {
    {"verify", "owner"}, {"authenticator-cancel"}, {"user-id-valid", "owner"}, {"capture"},
    {"sensor-test-cancel"}, {"selftest"}, {"checkerboardtest"}, {"imagequalitytest"},
    {"imagecapacitancetest"}, {"subscribe", "1", "FOLDER"}, {"dimensions"}, {"legacy-pre-upgrade"},
    {"legacy-upgrade", "x", "1", "y"}, {"nav-enable", "on"}, {"nav-set", "flip_x=0"}, {"nav-get"},
    {"inject", "--raw", "FILE"}, {"resetpixeltest"}, {"afdcalibrationtest"},
    {"afdcalibrationrubberstamptest"}, {"afdrubberstamptest"}, {"sensor-info"}, {"monitor"},
    {"probe"}, {"conform", "--only", "handshake"}, {"help"},
};

std::vector<std::string> listed_subcommands() {
    std::vector<std::string> names;
    std::istringstream lines(run({zvtctl_path(), "--help"}).out);
    bool listing = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "subcommands:") listing = true;
        if (listing && line.empty()) break;
        if (listing && line.compare(0, 2, "  ") == 0 && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// Every subcommand, against a daemon that sends events of its own (monitor prints one): each
// stops at its first line that cannot be written, in text and in JSON, and says so once.
TEST(ToolOutput, EverySubcommandThatCannotWriteExitsWithSix) {
    std::vector<std::string> covered;
    for (const Args &args : kSubcommands) covered.push_back(args[0]);
    EXPECT_EQ(covered, listed_subcommands()) << "every subcommand has its case here";
    zvt_test::TempDir dir;
    std::ofstream(dir.path("image")) << "raw";
    Simulator simulator({"--event-rate", "100"});
    int run_number = 0;
    for (const Args &args : kSubcommands) {
        for (const bool json : {false, true}) {
            for (const Redirection &r : {kFull, kClosed}) {
                SCOPED_TRACE(args[0] + (json ? " --json " : " ") + r.shell);
                Args argv = {zvtctl_path(), "--socket", simulator.socket_path()};
                if (json) argv.push_back("--json");
                for (const std::string &arg : args) {
                    argv.push_back(arg == "FOLDER" ? dir.path("frames" + std::to_string(++run_number))
                                   : arg == "FILE" ? dir.path("image") : arg);
                }
                const Finished finished = run_redirected(argv, r.shell);
                const bool banner = args[0] == "monitor" && !json;
                expect_one_message(finished, "zvtctl", r,
                                   banner ? "zvtctl: monitoring the event channel; Ctrl-C ends\n" : "");
            }
        }
    }
}

// A pipe whose reader goes (head -1): zvtctl sends the stop that ends the subscription before it
// ends, the kit ends as cleanly, neither by SIGPIPE.
TEST(ToolOutput, APipeWhoseReaderGoesIsACleanEnd) {
    zvt_test::TempDir dir;
    Simulator simulator({"--frame-rate", "20"});
    const std::string pipeline = "\"$0\" \"$@\" | head -1 >/dev/null; exit ${PIPESTATUS[0]}";
    const Args subscribe = {"/bin/bash", "-c", pipeline, zvtctl_path(), "--socket", simulator.socket_path(),
                            "--json", "subscribe", "30", dir.path("frames")};
    Finished finished = run(subscribe);
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_EQ(finished.err, "zvtctl: cannot write standard output: Broken pipe\n");
    EXPECT_TRUE(simulator.wait_for_log("client 1: command stop-imagesubscription (13)"));
    finished = run({"/bin/bash", "-c", pipeline, zvtctl_path(), "--socket", simulator.socket_path(), "conform"});
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_EQ(finished.err, "zvtctl: cannot write standard output: Broken pipe\n");
}

bool is_socket(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The simulator and the tracer that cannot write their log or trace stop at once, without a
// client to wait for, and remove their socket.
TEST(ToolOutput, ServersThatCannotWriteStop) {
    zvt_test::TempDir dir;
    const std::string socket = dir.path("socket");
    Finished finished = run_redirected({simulator_path(), "--socket", socket}, kFull.shell);
    expect_one_message(finished, "zvt_simulator", kFull);
    EXPECT_FALSE(is_socket(socket));
    // Its first line reaches head; then the pipe has no reader.
    finished = run({"/bin/bash", "-c", "\"$0\" \"$@\" | head -1; exit ${PIPESTATUS[0]}", simulator_path(),
                    "--socket", socket});
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_NE(finished.out.find("listening on " + socket), std::string::npos) << finished.out;
    EXPECT_EQ(finished.err, "zvt_simulator: cannot write standard output: Broken pipe\n");
    EXPECT_FALSE(is_socket(socket));
    finished = run_redirected({ZVT_TRACE_PATH, "--listen", socket, "--daemon", dir.path("daemon")}, kFull.shell);
    EXPECT_EQ(finished.exit_code, 6);
    EXPECT_EQ(finished.err, "zvt_trace: writing the trace to standard output failed: No space left on device; "
                            "stopped\n");
    EXPECT_FALSE(is_socket(socket));
}

// Standard error that cannot be written: a failure keeps its exit code; a run whose only
// message to standard error is lost does not end with 0.
TEST(ToolOutput, StandardErrorIsCheckedToo) {
    Simulator simulator({"--respond", "selftest=failure"});
    const Args zvtctl = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full", zvtctl_path(), "--socket",
                         simulator.socket_path()};
    Args failing = zvtctl;
    failing.push_back("selftest");
    EXPECT_EQ(run(failing).exit_code, 1);
    // Its banner that cannot be written ends it at once: nothing would say how it ended.
    Args monitor = zvtctl;
    monitor.push_back("monitor");
    EXPECT_EQ(run(monitor).exit_code, 6);
}

}  // namespace
}  // namespace zvt_tools_test
