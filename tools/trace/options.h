// Command-line options of zvt_trace.
#ifndef ZVT_TRACE_OPTIONS_H
#define ZVT_TRACE_OPTIONS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "command_line.h"

namespace zvt_trace {

struct Options {
    std::string listen_path;
    std::string daemon_path;
    bool json = false;
    uint32_t bytes = 0;       // leading bytes of each buffer printed
    std::string output_path;  // empty: standard output
    bool force = false;       // --output may replace an existing file
    bool socket_mode_given = false;  // else the daemon socket's mode, or 0600 without one
    mode_t socket_mode = 0;
};

// Fills options from argv; on kUsageError, error holds the reason.
zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error);

void print_usage(FILE *out);

}  // namespace zvt_trace

#endif  // ZVT_TRACE_OPTIONS_H
