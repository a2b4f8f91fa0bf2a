// zvtctl's command line: global options, the subcommand, its own options and its arguments.
//
// Rules, shared by every subcommand: options may come anywhere before "--" (before or after the
// subcommand), "--opt=value" and "--opt value" are the same, everything after "--" is an
// argument. -h/--help and --version never connect. A subcommand declares its own options in
// its Subcommand entry (`options`, a table of OptionSpec); the global ones are in
// global_options(). ZVT_SOCKET gives the default socket.
//
// A command's subcommand comes from its row of the protocol table (tools/common/commands.cpp);
// a subcommand of zvtctl's own is an entry in subcommands() (subcommands.cpp): name, arguments,
// summary, its OptionSpec table, parse and run functions. parse reads CommandLine::arguments and
// CommandLine::option(), run gets a connected Runner. parse_command_line() fills a CommandLine
// from argv; print_help() prints the texts; main.cpp connects and runs.
#ifndef ZVTCTL_CLI_H
#define ZVTCTL_CLI_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "command_line.h"

namespace zvtctl {

struct Subcommand;

using zvt_tools::OptionSpec;

struct GlobalOptions {
    std::string socket_path = zvt_tools::default_socket_path();  // or --socket
    bool json = false;
    bool verbose = false;
    double timeout_seconds = 10.0;
    bool timeout_given = false;
};

struct CommandLine {
    zvt_tools::Asked outcome = zvt_tools::Asked::kRun;
    GlobalOptions global;
    const Subcommand *subcommand = nullptr;  // null for the general help
    std::string subcommand_name;             // as given
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;  // the subcommand's own, by name; "" for a flag
    std::string error;                           // for kUsageError

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::string option(const std::string &name) const {
        const auto found = options.find(name);
        return found == options.end() ? std::string() : found->second;
    }
};

const std::vector<OptionSpec> &global_options();

CommandLine parse_command_line(int argc, char **argv);

// The general help (subcommand null) or one subcommand's.
void print_help(FILE *out, const Subcommand *subcommand);

}  // namespace zvtctl

#endif  // ZVTCTL_CLI_H
