#include "options.h"

#include <string.h>
#include <sys/un.h>

#include "text.h"

namespace zvt_trace {

const char kUsage[] =
    "usage: zvt_trace --listen PATH --daemon PATH [--json] [--bytes N] [--output FILE]\n"
    "A protocol tracer: listens where the library connects, connects each client to the real\n"
    "HAL daemon, relays both channels byte for byte, and prints every frame decoded as it\n"
    "passes, with a monotonic timestamp in microseconds and its direction.\n"
    "\n"
    "  --listen PATH    listen here, where the library connects (e.g. /data/zvt/socket)\n"
    "  --daemon PATH    the real daemon's socket (e.g. /data/zvt/daemon.socket)\n"
    "  --json           one JSON document per line instead of text\n"
    "  --bytes N        print the first N bytes of every buffer in hex (default 0)\n"
    "  --output FILE    write the trace to FILE instead of standard output\n"
    "  -h, --help       show this text\n"
    "  --version        show the version\n"
    "\n"
    "Clients are served one after another. SIGINT or SIGTERM closes every channel and removes\n"
    "the listening socket (only the one this tracer made). A live socket or anything that is\n"
    "not a socket at the listening path is never replaced.\n"
    "\n"
    "Exit codes: 0 stopped on SIGINT or SIGTERM; 1 cannot listen, write the trace or wait for\n"
    "clients; 2 bad command line; 3 the listening path holds a live socket or a non-socket.\n";

const char kVersion[] = "zvt_trace " ZVT_VERSION "\n";

ParseResult parse_options(int argc, char **argv, Options *options, std::string *error) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.compare(0, 1, "-") != 0) {
            *error = "unexpected argument '" + arg + "'";
            return ParseResult::kError;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return ParseResult::kHelp;
        if (arg == "--version") return ParseResult::kVersion;
        if (arg == "--json") {
            options->json = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        if (name != "--listen" && name != "--daemon" && name != "--bytes" && name != "--output") {
            *error = "unknown option '" + arg + "'";
            return ParseResult::kError;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return ParseResult::kError;
            }
            value = argv[++i];
        }
        if (name == "--bytes") {
            int64_t bytes;
            if (!zvt_tools::parse_integer(value, 0, 1 << 20, &bytes)) {
                *error = "--bytes takes a number from 0 to 1048576, not '" + value + "'";
                return ParseResult::kError;
            }
            options->bytes = static_cast<uint32_t>(bytes);
        } else if (value.empty()) {
            *error = name + " needs a value";
            return ParseResult::kError;
        } else if (name == "--listen") {
            options->listen_path = value;
        } else if (name == "--daemon") {
            options->daemon_path = value;
        } else {
            options->output_path = value;
        }
    }
    if (options->listen_path.empty() || options->daemon_path.empty()) {
        *error = "--listen and --daemon are both needed";
        return ParseResult::kError;
    }
    // The room in a Unix-domain socket address, its terminating NUL included.
    constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
    for (const std::string *path : {&options->listen_path, &options->daemon_path}) {
        if (path->size() > kMaxPath) {
            *error = "socket path longer than " + std::to_string(kMaxPath) + " bytes: " + *path;
            return ParseResult::kError;
        }
    }
    if (options->listen_path == options->daemon_path) {
        *error = "--listen and --daemon name the same path";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

}  // namespace zvt_trace
