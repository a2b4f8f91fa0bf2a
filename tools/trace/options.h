// Command-line options and exit codes of zvt_trace.
#ifndef ZVT_TRACE_OPTIONS_H
#define ZVT_TRACE_OPTIONS_H

#include <stdint.h>

#include <string>

namespace zvt_trace {

// Exit codes, one table for every outcome.
enum ExitCode {
    kExitStopped = 0,     // stopped on SIGINT or SIGTERM
    kExitFailure = 1,     // cannot listen, cannot write the trace, or waiting for clients failed
    kExitUsage = 2,       // bad command line
    kExitPathTaken = 3,   // the listening path holds a live socket or something else than a socket
};

struct Options {
    std::string listen_path;
    std::string daemon_path;
    bool json = false;
    uint32_t bytes = 0;       // leading bytes of each buffer printed
    std::string output_path;  // empty: standard output
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

ParseResult parse_options(int argc, char **argv, Options *options, std::string *error);

extern const char kUsage[];
extern const char kVersion[];

}  // namespace zvt_trace

#endif  // ZVT_TRACE_OPTIONS_H
