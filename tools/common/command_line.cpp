/*
 * Turns a command line into an ordered list of tokens, and lays out help text in columns.
 * parse_command_line builds getopt_long's tables from the OptionSpec list, runs it over a masked
 * copy of argv and records mistakes as tokens too; parse_options builds on it and hands options to
 * a callback only once the whole line has parsed. getopt_long keeps its state in globals (optind,
 * optarg, optopt), so two parses must not run at the same time. The help printers share none of
 * this; print_wrapped rests on wrap_words.
 */
#include "command_line.h"

#include <ctype.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include "text.h"

namespace zvt_tools {
namespace {

// getopt_long reports a long option by this value plus its index in the table.
constexpr int kLongBase = 0x100;

// "-7" and "-7x" count, "-" and "-.5" do not: only the character after the dash is looked at.
bool is_negative_number(const char *arg) { return arg[0] == '-' && isdigit(arg[1]); }

}  // namespace

std::string parse_command_line(int argc, char **argv, const std::vector<OptionSpec> &options,
                               std::vector<Token> *tokens) {
    tokens->clear();
    std::vector<option> longs;
    std::string shorts = "-:";  // arguments returned in order; ':' for a missing value
    for (size_t i = 0; i < options.size(); ++i) {
        const OptionSpec &spec = options[i];
        const int has_arg = spec.value_name != nullptr ? required_argument : no_argument;
        if (spec.name[1] != '-') {
            shorts += spec.name[1];
            if (has_arg == required_argument) shorts += ':';
        } else {
            // The value encodes the table row: the option at index 3 is reported as 0x103, above
            // any character code, so it cannot be mistaken for a short option. The name is
            // borrowed from the table without its "--".
            longs.push_back({spec.name + 2, has_arg, nullptr, kLongBase + static_cast<int>(i)});
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long would take "-7" for an option: the numbers go past it masked as "7" and are
    // remembered by position.
    std::vector<std::string> storage(argv, argv + argc);
    std::vector<char *> args;
    std::vector<bool> negative(argc, false);
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        // From "--" on nothing is masked, because getopt_long stops there and the rest is copied
        // from argv below.
        if (i > 0 && !options_done && strcmp(argv[i], "--") == 0) options_done = true;
        if (i > 0 && !options_done && is_negative_number(argv[i])) {
            negative[i] = true;
            storage[i] = storage[i].substr(1);
        }
        // Taken after the masking, since the pointers must stay valid while getopt_long runs;
        // storage is not changed from here on.
        args.push_back(&storage[i][0]);
    }
    args.push_back(nullptr);

    opterr = 0;
    optind = 1;
    for (;;) {
        // Remembers which word this call starts at, for the error text and the negative flags. The
        // leading '-' in shorts keeps getopt_long from reordering args, so positions match argv.
        const int before = optind;
        int index = -1;
        const int c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(), &index);
        if (c == -1) break;
        const std::string given = before < argc ? argv[before] : "";
        const OptionSpec *spec = nullptr;
        // For a mistake c is only '?' or ':', and optopt says which option it was about; an
        // unknown long option leaves it 0, so spec stays null.
        const int code = c == '?' || c == ':' ? optopt : c;
        if (code >= kLongBase) {
            spec = &options[code - kLongBase];
        } else if (code > 0 && code != 1) {
            for (const OptionSpec &candidate : options) {
                if (candidate.name[1] == code && candidate.name[2] == '\0') spec = &candidate;
            }
        }
        if (c == 1) {
            tokens->push_back({"", negative[before] ? "-" + std::string(optarg) : optarg, ""});
        } else if (c == ':') {
            const std::string name = spec != nullptr ? spec->name : given;
            tokens->push_back({name, "", name + " needs a value"});
        } else if (c == '?') {
            // A known flag given a value, such as "--json=1", also arrives as '?'; the table row
            // tells it from an unknown option.
            if (spec != nullptr && spec->value_name == nullptr) {
                tokens->push_back({spec->name, "", std::string(spec->name) + " takes no value"});
            } else {
                // An unknown short option is named alone, so "-hx" reports "-x"; a long one is cut
                // at '=', so "--bogus=3" reports "--bogus".
                const std::string name = optopt > 0 && optopt < kLongBase
                                             ? std::string("-") + static_cast<char>(optopt)
                                             : given.substr(0, given.find('='));
                tokens->push_back({name, "", "unknown option '" + name + "'"});
            }
        } else {
            std::string value = optarg != nullptr ? optarg : "";
            // A masked number taken as the option's value ("--bytes -1").
            if (optarg != nullptr && optind - 1 > before - 1 && optarg == args[optind - 1] &&
                negative[optind - 1]) {
                // For "--bytes -1" at words 1 and 2, before is 1, optind becomes 3 and optarg is
                // args[2], which was masked. In "--bytes=-1" optarg points inside word 1, which
                // was never masked, so no second minus is added.
                value = "-" + value;
            }
            tokens->push_back({spec->name, value, ""});
        }
    }
    for (int i = optind; i < argc; ++i) tokens->push_back({"", argv[i], ""});
    for (const Token &token : *tokens) {
        if (token.is_error()) return token.error;
    }
    return "";
}

std::vector<OptionSpec> with_help_options(std::vector<OptionSpec> options,
                                          const char *help_text) {
    // Appended last, so the caller's rows keep their indexes. Only the pointer to help_text is
    // stored; the text must outlive the table.
    options.push_back({"-h", nullptr, help_text});
    options.push_back({"--help", nullptr, "the same as -h"});
    options.push_back({"--version", nullptr, "show the version"});
    return options;
}

Asked parse_options(int argc, char **argv, const std::vector<OptionSpec> &options,
                    const std::function<std::string(const Token &)> &take, std::string *error) {
    std::vector<Token> tokens;
    *error = parse_command_line(argc, argv, options, &tokens);
    // A mistake anywhere in the line ends here, before take() has seen a single option.
    if (!error->empty()) return Asked::kUsageError;
    bool help = false, version = false;
    for (const Token &token : tokens) {
        if (!token.is_option()) {
            *error = "unexpected argument '" + token.value + "'";
        } else if (token.name == "-h" || token.name == "--help") {
            help = true;
        } else if (token.name == "--version") {
            version = true;
        } else {
            *error = take(token);
        }
        if (!error->empty()) return Asked::kUsageError;
    }
    // Help wins over version when both are given.
    return help ? Asked::kHelp : version ? Asked::kVersion : Asked::kRun;
}

bool parse_decimal(const std::string &text, double min, double max, double *value) {
    char *end = nullptr;
    const double parsed = strtod(text.c_str(), &end);
    // Empty text needs its own test because strtod then stops at the terminating NUL as if all
    // were read. The negated range test also rejects NaN, which fails both comparisons.
    if (text.empty() || *end != '\0' || !(parsed >= min && parsed <= max)) return false;
    *value = parsed;
    return true;
}

std::string default_socket_path() {
    const char *path = getenv("ZVT_SOCKET");
    return path != nullptr && path[0] != '\0' ? path : "/data/zvt/socket";
}

std::string take_socket_path(const std::string &value, std::string *path) {
    if (value.empty()) return "--socket needs a path";
    *path = value;
    return "";
}

// Compares whole words, so a shortened spelling that getopt_long would accept is not found here.
bool has_flag(int argc, char **argv, const char *flag) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

void print_options(FILE *out, const std::vector<OptionSpec> &options) {
    for (const OptionSpec &spec : options) {
        std::string head = spec.name;
        if (spec.value_name != nullptr) head += std::string(" ") + spec.value_name;
        const std::vector<std::string> lines = split(spec.help, '\n');
        // A head over 18 characters gets a line of its own, and its help starts below in the
        // second column.
        if (head.size() > 18) fprintf(out, "  %s\n", head.c_str());
        for (size_t i = 0; i < lines.size(); ++i) {
            fprintf(out, "  %-18s %s\n", i == 0 && head.size() <= 18 ? head.c_str() : "",
                    lines[i].c_str());
        }
    }
}

std::vector<std::string> wrap_words(const std::string &text, size_t width) {
    // Starting with one empty line means the result is never empty; print_wrapped relies on that
    // for first[0].
    std::vector<std::string> lines(1);
    for (const std::string &word : split(text, ' ')) {
        if (word.empty()) continue;
        // The 1 is the joining space: at width 10 "alpha beta" (5 + 1 + 4) still fits, and "gamma"
        // starts a new line.
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width) {
            lines.emplace_back();
        }
        if (!lines.back().empty()) lines.back() += ' ';
        lines.back() += word;
    }
    return lines;
}

void print_wrapped(FILE *out, const std::string &text, size_t indent, size_t continuation) {
    if (continuation == 0) continuation = indent + 2;
    // indent and continuation must not exceed 78, since the subtraction is unsigned.
    const std::vector<std::string> first = wrap_words(text, 78 - indent);
    fprintf(out, "%*s%s\n", static_cast<int>(indent), "", first[0].c_str());
    if (first.size() == 1) return;
    std::string rest;
    // The remaining lines are joined and wrapped again because they have a different width from
    // the first.
    for (size_t i = 1; i < first.size(); ++i) rest += (i == 1 ? "" : " ") + first[i];
    for (const std::string &line : wrap_words(rest, 78 - continuation)) {
        fprintf(out, "%*s%s\n", static_cast<int>(continuation), "", line.c_str());
    }
}

}  // namespace zvt_tools
