// zvtctl: a command-line client for the sensor HAL daemon, on the library's exported HAL client.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include <string>
#include <vector>

#include "report.h"
#include "runner.h"
#include "subcommands.h"
#include "text.h"
#include "waits.h"
#include "zvte.h"

namespace zvtctl {
namespace {

struct Options {
    std::string socket_path = "/data/zvt/socket";
    bool json = false;
    bool verbose = false;
    double timeout_seconds = 10.0;
};

void print_usage(FILE *out) {
    fputs("usage: zvtctl [--socket PATH] [--json] [--timeout SECONDS] [--verbose] SUBCOMMAND "
          "[ARGS]\n"
          "Sends one command to the sensor HAL daemon and prints the reply and the events\n"
          "that belong to it.\n\n"
          "  --socket PATH      the daemon's socket (default /data/zvt/socket)\n"
          "  --json             print one JSON document instead of plain text\n"
          "  --timeout SECONDS  limit for each wait (default 10; 0 waits as long as it takes)\n"
          "  --verbose          let the library's own log records through\n\n"
          "subcommands:\n",
          out);
    for (const Subcommand &subcommand : subcommands()) {
        const std::string head = std::string(subcommand.name) +
                                 (subcommand.arguments[0] ? " " : "") + subcommand.arguments;
        fprintf(out, "  %-34s %s\n", head.c_str(), subcommand.summary);
    }
    fputs("\nUSER_ID and DATA are text, or hex:0a0b... for any bytes.\n"
          "exit status: 0 success, 1 a command or event failed (its status is named),\n"
          "2 usage error, 3 no connection, 4 timed out, 128 + the signal when interrupted\n"
          "(130 for Ctrl-C, 143 for SIGTERM).\n",
          out);
}

int usage_error(const std::string &message) {
    fprintf(stderr, "zvtctl: %s\nrun 'zvtctl --help' for the subcommands\n", message.c_str());
    return kExitUsage;
}

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error) {
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
        case EACCES:
        case ENOTDIR:
        case EOVERFLOW:
        case ENOMEM:
            return strerror(error);
        default:
            return "the daemon did not pass the event channel";
    }
}

}  // namespace
}  // namespace zvtctl

int main(int argc, char **argv) {
    using namespace zvtctl;
    Options options;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            print_usage(stdout);
            return kExitOk;
        } else if (option == "--json") {
            options.json = true;
        } else if (option == "--verbose") {
            options.verbose = true;
        } else if (option == "--socket" || option == "--timeout") {
            if (i + 1 >= argc) return usage_error(option + " needs a value");
            const std::string value = argv[++i];
            if (option == "--socket") {
                options.socket_path = value;
            } else {
                char *end = nullptr;
                options.timeout_seconds = strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(options.timeout_seconds >= 0) ||
                    options.timeout_seconds > 86400) {
                    return usage_error("--timeout expects seconds from 0 to 86400");
                }
            }
        } else {
            return usage_error("unknown option '" + option + "'");
        }
    }
    if (i >= argc) return usage_error("no subcommand given");
    const Subcommand *subcommand = find_subcommand(argv[i]);
    if (subcommand == nullptr) return usage_error(std::string("unknown subcommand '") + argv[i] + "'");
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    Request request;
    std::string error;
    if (!subcommand->parse(args, &request, &error)) {
        return usage_error(std::string(subcommand->name) + " " + error);
    }

    // The library reports its failures to the platform log; zvtctl says the same in plain words.
    __android_log_set_minimum_priority(options.verbose ? ANDROID_LOG_VERBOSE : ANDROID_LOG_SILENT);

    Report report(options.json, subcommand->name);
    Waits waits(options.timeout_seconds);
    errno = 0;
    waits.arm();
    zvte_connection *connection = zvte_connect(options.socket_path.c_str());
    const int connect_errno = errno;
    waits.disarm();
    if (connection == nullptr) {
        int code = kExitNoConnection;
        if (waits.signal_number() != 0) {
            report.fail(std::string("interrupted by ") +
                        (waits.signal_number() == SIGINT ? "SIGINT" : "SIGTERM") +
                        " while connecting to the daemon at " + options.socket_path);
            code = kExitSignalBase + waits.signal_number();
        } else if (waits.timed_out()) {
            char seconds[32];
            snprintf(seconds, sizeof(seconds), "%g", options.timeout_seconds);
            report.fail(std::string("timed out after ") + seconds +
                        " s while connecting to the daemon at " + options.socket_path +
                        " (is it serving another client?)");
            code = kExitTimedOut;
        } else {
            report.fail("cannot connect to the daemon at " + options.socket_path + ": " +
                        connect_failure(connect_errno));
        }
        report.finish();
        return code;
    }

    waits.attach(connection);
    Runner runner(connection, report, waits);
    const int code = subcommand->run(runner, request);
    waits.attach(nullptr);
    zvte_close(connection);
    report.finish();
    return code;
}
