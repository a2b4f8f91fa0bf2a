// zvtctl: a command-line client for the sensor HAL daemon, on the library's exported HAL client.
//
// The whole command line is parsed and checked (cli.h) before anything reaches the daemon; help
// and version never connect.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <android/log.h>

#include <chrono>
#include <string>

#include "command_line.h"
#include "cli.h"
#include "outcome.h"
#include "socket_path.h"
#include "report.h"
#include "runner.h"
#include "subcommands.h"
#include "text.h"
#include "waits.h"
#include "zvte.h"

namespace zvtctl {
namespace {

// How often a connection is tried again while the daemon's listen queue is full.
constexpr std::chrono::milliseconds kBusyRetry(20);

int usage_error(bool json, const CommandLine &line) {
    Report report(json, line.subcommand != nullptr ? line.subcommand->name : "");
    report.fail_usage(line.error, line.subcommand != nullptr
                                      ? "see 'zvtctl help " + std::string(line.subcommand->name) + "'"
                                      : "see 'zvtctl --help'");
    report.finish(kExitUsage);
    return kExitUsage;
}

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error) {
    switch (error) {
        case EACCES:
            return std::string(strerror(error)) +
                   " (something is there, but this user may not connect to it)";
        case EPERM:
            return "the daemon runs as a user the library does not trust";
        case EPROTOTYPE:
            return "the daemon passed something other than a stream socket as the event channel";
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
        case ENOMEM:
            return strerror(error);
        default:
            return "the daemon did not pass the event channel";
    }
}

// Connects, trying again while the daemon's listen queue is full (EAGAIN), until the time limit
// or a signal. Returns the connection, or null with *code and the report telling why.
zvte_connection *connect_daemon(const GlobalOptions &options, const Subcommand &subcommand,
                                Waits &waits, Report &report, int *code) {
    const auto start = std::chrono::steady_clock::now();
    const bool limited = options.timeout_seconds > 0;
    const auto limit = std::chrono::duration<double>(options.timeout_seconds);
    const std::string &path = options.socket_path;
    for (;;) {
        zvte_connection *connection = nullptr;
        int error = 0;
        if (subcommand.reach == Subcommand::Reach::kBareConnect) {
            error = -zvt_tools::probe_socket(path);
        } else {
            errno = 0;
            waits.arm();
            connection = zvte_connect(path.c_str());
            // A daemon that closes, or sends its byte without a descriptor, leaves errno 0:
            // no event channel came, which is no connection.
            error = connection == nullptr ? (errno != 0 ? errno : EPROTO) : 0;
            waits.disarm();
            if (connection != nullptr) return connection;
        }
        if (waits.signal_number() != 0) {
            report.fail(std::string("interrupted by ") +
                        zvt_tools::signal_name(waits.signal_number()) +
                        " while connecting to the daemon at " + path);
            *code = kExitSignalBase + waits.signal_number();
            return nullptr;
        }
        if (waits.timed_out()) {
            report.fail("timed out after " + zvt_tools::seconds_text(options.timeout_seconds) +
                        " while connecting to the daemon at " + path +
                        " (is it serving another client?)");
            *code = kExitTimedOut;
            return nullptr;
        }
        if (error == 0) {  // the bare connect reached a listener
            *code = kExitOk;
            return nullptr;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (limited && std::chrono::steady_clock::now() - start >= limit) {
                report.fail("daemon busy: " + path + " took no connection within " +
                            zvt_tools::seconds_text(options.timeout_seconds) +
                            " (its listen queue is full)");
                *code = kExitBusy;
                return nullptr;
            }
            const timespec pause = {0, static_cast<long>(
                                           std::chrono::nanoseconds(kBusyRetry).count())};
            nanosleep(&pause, nullptr);
            continue;
        }
        report.fail("cannot connect to the daemon at " + path + ": " + connect_failure(error));
        *code = kExitNoConnection;
        return nullptr;
    }
}

// Runs the subcommand that the command line names.
int run(const CommandLine &line) {
    const Subcommand &subcommand = *line.subcommand;
    if (subcommand.reach == Subcommand::Reach::kOwn) return subcommand.own(line);
    Request request;
    request.command = subcommand.command;
    std::string error;
    const int parsed = subcommand.parse(line, &request, &error);
    Report report(line.global.json, subcommand.name, subcommand.streams);
    if (parsed != kExitOk) {
        if (parsed == kExitUsage) {
            report.fail_usage(std::string(subcommand.name) + " " + error,
                              "see 'zvtctl help " + std::string(subcommand.name) + "'");
        } else {
            report.fail(error);
        }
        report.finish(parsed);
        return parsed;
    }

    // The library reports its failures to the platform log; zvtctl says the same in plain words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);

    Waits waits(line.global.timeout_seconds);
    int code = kExitOk;
    zvte_connection *connection = connect_daemon(line.global, subcommand, waits, report, &code);
    if (connection == nullptr && (code != kExitOk ||
                                  subcommand.reach != Subcommand::Reach::kBareConnect)) {
        report.finish(code);
        return code;
    }
    waits.attach(connection);
    Runner runner(connection, report, waits);
    code = subcommand.run(runner, request);
    waits.attach(nullptr);
    zvte_close(connection);
    report.finish(code);
    return code;
}

}  // namespace
}  // namespace zvtctl

int main(int argc, char **argv) {
    zvtctl::CommandLine line;
    return zvt_tools::run_tool(
        "zvtctl", argc, argv,
        [&](std::string *error) {
            line = zvtctl::parse_command_line(argc, argv);
            *error = line.error;
            return line.outcome;
        },
        [&](FILE *out) { zvtctl::print_help(out, line.subcommand); },
        [&] { return zvtctl::run(line); },
        [&](const std::string &, bool json) { return zvtctl::usage_error(json, line); });
}
