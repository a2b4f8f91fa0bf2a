// The tools' one command-line parser, their help screens, and the frame of every main.
//
// Rules, the same in every tool: options anywhere before "--", as "--opt VALUE" or
// "--opt=VALUE"; a long option may be shortened while it stays unambiguous; after "--"
// everything is an argument; a negative number ("-7") is an argument, not an option.
#ifndef ZVT_TOOLS_CLI_H
#define ZVT_TOOLS_CLI_H

#include <functional>
#include <string>
#include <vector>

#include "runtime.h"
#include "text.h"

namespace zvt_tools {

// "--name" or "-x", with a value (value_name, e.g. "PATH") or a flag (nullptr).
struct OptionSpec {
    const char *name;
    const char *value_name;
    const char *help;  // lines separated by '\n', each within 80 columns beside the option
};

// An option as given (its name from the table, its value; "" for a flag), an argument (name
// empty), or a mistake ("unknown option '--bogus'", "--socket needs a value", "--json takes no
// value").
struct Token {
    std::string name;
    std::string value;
    std::string error;
    bool is_option() const { return !name.empty(); }
};

std::vector<Token> parse_command_line(int argc, char **argv,
                                      const std::vector<OptionSpec> &options);

enum class Asked { kRun, kHelp, kVersion, kUsageError };

// The rows every table ends with: -h, --help and --version.
std::vector<OptionSpec> with_help_options(std::vector<OptionSpec> options,
                                          const char *help_text = "show this text");
// A command line of options only (the simulator's, the tracer's): every option but the help
// ones goes in order to take(), which returns "" or the usage error; an argument is
// "unexpected argument 'x'".
Asked parse_options(int argc, char **argv, const std::vector<OptionSpec> &options,
                    const std::function<std::string(const Token &)> &take, std::string *error);

// $ZVT_SOCKET, else /data/zvt/socket.
std::string default_socket_path();
// The options in two columns.
std::string options_text(const std::vector<OptionSpec> &options);
// The text wrapped at 78 columns: the first line indented by indent, the others by continuation
// (default indent + 2).
std::string wrapped(const std::string &text, size_t indent, size_t continuation = 0);
// head, "options:" and the table, tail (paragraphs ending with a blank line), the exit codes.
std::string help_screen(const char *head, const std::vector<OptionSpec> &options,
                        const std::string &tail, const std::vector<int> &exit_codes, bool server);

// "TOOL: MESSAGE" on standard error, kept for the outcome's JSON document; returns code.
int fail(const char *tool, int code, const std::string &message);

// The outcome as one JSON document's first members: tool, ok, exit_code, reason.
JsonObject outcome_document(const char *tool, int code, const JsonObject &extra = JsonObject());

// The frame of every main: starts the stop path, parses, answers help (help() gives its text),
// version and a usage error ("TOOL: MESSAGE (see --help)" unless usage() is given), each as one
// JSON document when argv holds --json, with extra's members; otherwise run() runs. With
// documents, a failure of the run is one JSON document too. Returns the exit code.
struct ToolFrame {
    const char *tool;
    std::function<Asked(std::string *error)> parse;
    std::function<std::string()> help;
    std::function<int()> run;
    std::function<int(const std::string &error, bool json)> usage = nullptr;
    std::function<JsonObject()> extra = nullptr;
    bool documents = false;
};
int run_tool(int argc, char **argv, const ToolFrame &frame);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_CLI_H
