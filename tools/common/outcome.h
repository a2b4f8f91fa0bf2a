// What every tool's main shares: the frame that answers help, version and a usage error in text
// or as one JSON document (with the names of zvtctl's: "ok", "exit_code", "reason", "error"),
// the help screen's layout and the failure line.
#ifndef ZVT_TOOLS_OUTCOME_H
#define ZVT_TOOLS_OUTCOME_H

#include <stdio.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_line.h"
#include "exits.h"
#include "socket_path.h"

namespace zvt_tools {

// A help screen: head (the usage line and what the tool does), "options:" and the table, tail
// (paragraphs, ending with a blank line) and the exit codes the tool uses.
void print_help_screen(FILE *out, const char *head, const std::vector<OptionSpec> &options,
                       const char *tail, std::initializer_list<int> exit_codes);

// The exit code of a socket path that cannot be claimed: taken, or not to be listened on.
inline int claim_exit_code(Claim claim) {
    return claim == Claim::kTaken ? kExitPathTaken : kExitListen;
}

// "TOOL: MESSAGE" on standard error; returns exit_code.
int fail(const char *tool, int exit_code, const std::string &message);

// The frame of every tool's main. parse() reads the command line; what it asks for other than a
// run is answered here: the help that help() writes, the version, or a usage error (by usage(),
// by default usage_error() with the hint "see --help"), each as one JSON document when argv
// holds --json: {"tool":TOOL,"help":TEXT,"ok":true,...}, {"tool":TOOL,"version":VERSION,...} or
// {"tool":TOOL,"ok":false,"exit_code":2,"reason":"usage","error":MESSAGE}. A run is run().
// Returns the exit code.
int run_tool(const char *tool, int argc, char **argv,
             const std::function<Asked(std::string *error)> &parse,
             const std::function<void(FILE *)> &help, const std::function<int()> &run,
             const std::function<int(const std::string &error, bool json)> &usage = nullptr);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_OUTCOME_H
