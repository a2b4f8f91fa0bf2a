// The outcomes every tool shares, in text or as one JSON document: help, version and a usage
// error. The document has the names of zvtctl's: "ok", "exit_code", "reason", "error".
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

// The version of every tool, from the project's.
const char *tools_version();

// "TOOL VERSION", or {"tool":TOOL,"version":VERSION,"ok":true,"exit_code":0,"reason":"ok"}.
void print_version(const char *tool, bool json);

// The help that print writes, as it is or as {"tool":TOOL,"help":TEXT,"ok":true,...}.
void print_help(const char *tool, const std::function<void(FILE *)> &print, bool json);

// "TOOL: MESSAGE (HINT)" on standard error and, with json, {"tool":TOOL,"ok":false,
// "exit_code":2,"reason":"usage","error":MESSAGE} on standard output. Returns kExitUsage.
int usage_error(const char *tool, const std::string &message, const std::string &hint,
                bool json);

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
// holds --json. A run is run(). Returns the exit code.
int run_tool(const char *tool, int argc, char **argv,
             const std::function<Asked(std::string *error)> &parse,
             const std::function<void(FILE *)> &help, const std::function<int()> &run,
             const std::function<int(const std::string &error, bool json)> &usage = nullptr);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_OUTCOME_H
