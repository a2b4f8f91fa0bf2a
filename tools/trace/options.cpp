#include "options.h"

#include "command_line.h"
#include "exits.h"
#include "outcome.h"
#include "socket_path.h"
#include "text.h"

namespace zvt_trace {
namespace {

const std::vector<zvt_tools::OptionSpec> &option_table() {
    const std::vector<zvt_tools::OptionSpec> kOptions = {
        {"--listen", "PATH", "listen here, where the library connects\n(e.g. /data/zvt/socket)"},
        {"--daemon", "PATH", "the real daemon's socket (e.g. /data/zvt/daemon.socket)"},
        {"--json", nullptr, "one JSON document per line instead of text"},
        {"--bytes", "N", "print the first N bytes of every buffer in hex\n(default 0)"},
        {"--output", "FILE", "write the trace to FILE instead of standard output;\n"
                             "an existing file only with --force"},
        {"--force", nullptr, "let --output replace an existing file (a new file is\n"
                             "renamed over it)"},
        {"--socket-mode", "MODE", "the listening socket's mode, octal (default: the\n"
                                  "daemon socket's owner and mode, else 600)"},
    };
    static const std::vector<zvt_tools::OptionSpec> kAll = zvt_tools::with_help_options(kOptions);
    return kAll;
}

}  // namespace

void print_usage(FILE *out) {
    zvt_tools::print_help_screen(
        out,
        "usage: zvt_trace --listen PATH --daemon PATH [OPTION...]\n"
        "A protocol tracer: listens where the library connects, connects each client to\n"
        "the real HAL daemon, relays both channels byte for byte, and prints every frame\n"
        "decoded as it passes, with the seconds since the trace began and its direction.\n",
        option_table(),
        "Clients are served one after another. SIGINT or SIGTERM closes every channel and\n"
        "removes the listening socket (only the one this tracer made). A live socket or\n"
        "anything that is not a socket at the listening path is never replaced; PATH.lock\n"
        "is held while it serves, so that one tool at a time claims the path. --output\n"
        "never writes through a symlink. When the trace cannot be written the tracer\n"
        "stops at once and removes the trace file it made.\n"
        "\n",
        {zvt_tools::kExitOk, zvt_tools::kExitUsage, zvt_tools::kExitFile,
         zvt_tools::kExitPathTaken, zvt_tools::kExitListen});
}

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error) {
    auto take = [options](const zvt_tools::Token &token) -> std::string {
        const std::string &name = token.name;
        const std::string &value = token.value;
        if (name == "--json") {
            options->json = true;
        } else if (name == "--force") {
            options->force = true;
        } else if (name == "--bytes") {
            int64_t bytes;
            if (!zvt_tools::parse_integer(value, 0, 1 << 20, &bytes)) {
                return "--bytes takes a number from 0 to 1048576, not '" + value + "'";
            }
            options->bytes = static_cast<uint32_t>(bytes);
        } else if (value.empty()) {
            return name + " needs a value";
        } else if (name == "--socket-mode") {
            options->socket_mode_given = true;
            return zvt_tools::take_socket_mode(value, &options->socket_mode);
        } else if (name == "--listen") {
            options->listen_path = value;
        } else if (name == "--daemon") {
            options->daemon_path = value;
        } else {
            options->output_path = value;
        }
        return "";
    };
    const zvt_tools::Asked asked =
        zvt_tools::parse_options(argc, argv, option_table(), take, error);
    if (asked != zvt_tools::Asked::kRun) return asked;
    if (options->listen_path.empty() || options->daemon_path.empty()) {
        *error = "--listen and --daemon are both needed";
    }
    if (error->empty()) *error = zvt_tools::listen_path_problem(options->listen_path);
    if (error->empty()) *error = zvt_tools::socket_path_problem(options->daemon_path);
    if (error->empty() && options->listen_path == options->daemon_path) {
        *error = "--listen and --daemon name the same path";
    }
    return error->empty() ? asked : zvt_tools::Asked::kUsageError;
}

}  // namespace zvt_trace
