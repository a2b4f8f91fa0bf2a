// zvtctl conform: checks a live HAL daemon against the protocol, check by check, and names every
// check that fails with what was expected and what came.
#ifndef ZVT_CONFORM_H
#define ZVT_CONFORM_H

#include <stdio.h>

#include <string>
#include <vector>

#include "cli.h"

namespace zvtctl {

struct ConformOptions {
    std::string socket_path = "/data/zvt/socket";
    bool json = false;
    std::vector<std::string> groups;  // the groups to run, in run order; empty for all
    double timeout_seconds = 5.0;     // limit for each wait on the daemon
};

// The subcommand's own options, its one-line summary and its help text.
const std::vector<OptionSpec> &conform_option_specs();
extern const char kConformSummary[];
extern const char kConformDetails[];

// Fills options from the parsed command line: --only GROUP[,GROUP...], and the global --socket,
// --json and --timeout (default 5 s here; 0 is refused). False with *error on a usage error.
bool conform_options(const CommandLine &line, ConformOptions *options, std::string *error);

// Runs the checks and prints them to out. Returns the exit code: 0 when every check that was
// not skipped passed, 1 when any failed, 3 when nothing accepts connections on the socket, 5
// when the daemon's listen queue stayed full, 128 + the signal when SIGINT or SIGTERM ended the
// run (the summary then covers the checks done).
int run_conform(const ConformOptions &options, FILE *out);

// The subcommand as zvtctl's main runs it: options, then the run; 2 for a usage error.
int conform_main(const CommandLine &line);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_H
