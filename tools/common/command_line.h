// The tools' one command-line parser, on getopt_long, and the help-screen layout.
//
// Rules, the same in every tool: options may come anywhere before "--"; "--opt=value" and
// "--opt value" are the same; a long option may be shortened while it stays unambiguous; after
// "--" everything is an argument; a negative number ("-7") is an argument, not an option.
#ifndef ZVT_TOOLS_COMMAND_LINE_H
#define ZVT_TOOLS_COMMAND_LINE_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace zvt_tools {

// One option: "--name" or "-x", with a value (value_name, e.g. "PATH") or a flag (nullptr).
struct OptionSpec {
    const char *name;
    const char *value_name;
    const char *help;  // lines separated by '\n', each within 80 columns beside the option
};

// An option as given (its spelling from the table, its value; "" for a flag), an argument
// (name empty), or a mistake at that place (error set: "unknown option '--bogus'", "--socket
// needs a value", "--json takes no value").
struct Token {
    std::string name;
    std::string value;
    std::string error;
    bool is_option() const { return !name.empty(); }
    bool is_error() const { return !error.empty(); }
};

// Splits argv[1..] into options of the table, arguments and mistakes, in order. Returns the
// first mistake's text, or "" when there is none.
std::string parse_command_line(int argc, char **argv, const std::vector<OptionSpec> &options,
                               std::vector<Token> *tokens);

// What a command line asks for.
enum class Asked { kRun, kHelp, kVersion, kUsageError };

// The rows every tool's option table ends with: -h (help_text), --help and --version.
std::vector<OptionSpec> with_help_options(std::vector<OptionSpec> options,
                                          const char *help_text = "show this text");

// A command line of options only, as the simulator and the tracer take it: every option but -h,
// --help and --version goes in order to take(), which returns "" or the usage error. Returns
// kUsageError with *error at the first mistake (also an argument: "unexpected argument 'x'"),
// else kHelp, kVersion or kRun.
Asked parse_options(int argc, char **argv, const std::vector<OptionSpec> &options,
                    const std::function<std::string(const Token &)> &take, std::string *error);

// A decimal number from min to max (strtod's syntax, the whole text) into *value.
bool parse_decimal(const std::string &text, double min, double max, double *value);

// Where a tool finds the daemon without --socket: $ZVT_SOCKET, else /data/zvt/socket.
std::string default_socket_path();
// --socket's value into *path; "" or the usage error ("--socket needs a path").
std::string take_socket_path(const std::string &value, std::string *path);

// True when argv, before "--", holds the flag: known before anything else is parsed, so that a
// usage error can be a JSON document too.
bool has_flag(int argc, char **argv, const char *flag);

// The options of a help screen, two columns.
void print_options(FILE *out, const std::vector<OptionSpec> &options);
// The words of text in lines of at most width columns (a longer word stands alone).
std::vector<std::string> wrap_words(const std::string &text, size_t width);
// Prints text wrapped at 78 columns: the first line indented by indent spaces, the others by
// continuation (default indent + 2).
void print_wrapped(FILE *out, const std::string &text, size_t indent, size_t continuation = 0);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_COMMAND_LINE_H
