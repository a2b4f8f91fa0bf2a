// The tools' one command-line parser, on getopt_long, and the help-screen layout.
//
// Rules, the same in every tool: options may come anywhere before "--"; "--opt=value" and
// "--opt value" are the same; a long option may be shortened while it stays unambiguous; after
// "--" everything is an argument; a negative number ("-7") is an argument, not an option.
#ifndef ZVT_TOOLS_COMMAND_LINE_H
#define ZVT_TOOLS_COMMAND_LINE_H

#include <stdio.h>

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
