/*
 * Turns argv into a CommandLine and writes the help screens; it neither connects nor exits, so the
 * caller acts on the outcome. The line is first cut into tokens against the options of all
 * subcommands together, then the subcommand's own options, held back until its name is known, are
 * checked against its table. Problems are collected as text, the first one kept, and in general
 * give way to a version or help request. The help screens are built from the same tables that
 * parsing uses.
 */
#include "cli.h"

#include "command_line.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "outcome.h"
#include "protocol.h"
#include "runner.h"
#include "subcommands.h"
#include "socket_path.h"

namespace zvtctl {
namespace {

// Serves both as a lookup and as a membership test: null means the name is not in specs. The
// pointer leads into the vector, so it holds only while that vector lives unchanged.
const OptionSpec *find_option(const std::vector<OptionSpec> &specs, const std::string &name) {
    for (const OptionSpec &spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Every option that zvtctl knows: the global ones, then each subcommand's once.
const std::vector<OptionSpec> &all_options() {
    static const std::vector<OptionSpec> kAll = [] {
        std::vector<OptionSpec> all = global_options();
        for (const Subcommand &subcommand : subcommands()) {
            for (const OptionSpec &spec : subcommand.options) {
                // Two subcommands may declare the same option name, but the tokenizer is given
                // only the spec met first. Both must therefore agree on whether the option takes a
                // value.
                if (find_option(all, spec.name) == nullptr) all.push_back(spec);
            }
        }
        return all;
    }();
    return kAll;
}

// Returns false only with *error set by this call. A name that is not handled here changes nothing
// and returns true, so a new entry in global_options() needs its own branch.
bool set_global(GlobalOptions *global, const std::string &name, const std::string &value,
                std::string *error) {
    if (name == "--json") {
        global->json = true;
    } else if (name == "--verbose") {
        global->verbose = true;
    } else if (name == "--socket") {
        *error = zvt_tools::take_socket_path(value, &global->socket_path);
        return error->empty();
    } else if (name == "--timeout") {
        if (!zvt_tools::parse_decimal(value, 0, 86400, &global->timeout_seconds)) {
            *error = "--timeout expects seconds from 0 to 86400";
            return false;
        }
        // Lets a subcommand with a default of its own tell a typed "--timeout 10" from the
        // built-in 10.
        global->timeout_given = true;
    }
    return true;
}

// "user id, label" from a list of frame items.
std::string item_names(const zvt_tools::ItemList &items) {
    std::string out;
    for (int i = 0; i < items.count; ++i) out += (i == 0 ? "" : ", ") + std::string(items.items[i].name);
    return out.empty() ? "nothing" : out;
}

}  // namespace

const std::vector<OptionSpec> &global_options() {
    static const std::vector<OptionSpec> kGlobal = zvt_tools::with_help_options(
        {
            {"--socket", "PATH", "the daemon's socket (default $ZVT_SOCKET, else\n/data/zvt/socket)"},
            {"--json", nullptr, "print JSON: one document, or one line per record"},
            {"--timeout", "SECONDS", "limit for each wait (default 10; 0: no limit)"},
            {"--verbose", nullptr, "let the library's own log records through"},
        },
        "show this help (after a subcommand: its help)");
    return kGlobal;
}

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    bool help = false;
    bool version = false;
    // Subcommand options: checked against the subcommand's table once it is known.
    std::vector<zvt_tools::Token> own;
    std::string error;
    // Keeps the first message; later ones cannot overwrite it. The two "help" errors further down
    // assign line.error directly and so replace whatever was recorded.
    auto usage = [&line](const std::string &message) {
        if (line.error.empty()) line.error = message;
    };

    std::vector<zvt_tools::Token> tokens;
    zvt_tools::parse_command_line(argc, argv, all_options(), &tokens);
    for (const zvt_tools::Token &token : tokens) {
        if (token.is_error()) {
            // rfind() from position 0 is a "starts with" test. The suffix depends on the order of
            // words: "capture --foo" gets " for capture", while "--foo capture" gets none, as no
            // subcommand has been seen yet.
            const bool unknown = token.error.rfind("unknown option", 0) == 0;
            usage(token.error + (unknown && !line.subcommand_name.empty() &&
                                         find_subcommand(line.subcommand_name) != nullptr
                                     ? " for " + std::string(find_subcommand(
                                                     line.subcommand_name)->name)
                                     : ""));
        } else if (!token.is_option()) {
            if (line.subcommand_name.empty()) {
                line.subcommand_name = token.value;
            } else {
                line.arguments.push_back(token.value);
            }
        } else if (token.name == "-h" || token.name == "--help") {
            help = true;
        } else if (token.name == "--version") {
            version = true;
        } else if (find_option(global_options(), token.name) != nullptr) {
            if (!set_global(&line.global, token.name, token.value, &error)) usage(error);
        } else {
            // The tokenizer also accepts an option that belongs to another subcommand; the loop
            // over own rejects it later.
            own.push_back(token);
        }
    }

    // From --socket or $ZVT_SOCKET alike: a path that does not fit a socket address.
    const std::string problem = zvt_tools::socket_path_problem(line.global.socket_path);
    if (!problem.empty()) usage(problem);
    if (!line.subcommand_name.empty()) {
        line.subcommand = find_subcommand(line.subcommand_name);
        if (line.subcommand == nullptr) {
            usage("unknown subcommand '" + line.subcommand_name + "'");
        }
    }
    // "help CMD" is "CMD --help".
    if (line.subcommand != nullptr && strcmp(line.subcommand->name, "help") == 0) {
        help = true;
        line.subcommand = nullptr;
        // Both errors in this block return at once, so they win even over a --version on the same
        // line.
        if (line.arguments.size() > 1) {
            line.error = "help expects [SUBCOMMAND]";
            line.outcome = zvt_tools::Asked::kUsageError;
            return line;
        }
        if (!line.arguments.empty()) {
            line.subcommand = find_subcommand(line.arguments[0]);
            if (line.subcommand == nullptr) {
                line.error = "no help for unknown subcommand '" + line.arguments[0] + "'";
                line.outcome = zvt_tools::Asked::kUsageError;
                return line;
            }
        }
        line.arguments.clear();
    }
    for (const zvt_tools::Token &option : own) {
        if (line.subcommand != nullptr && find_option(line.subcommand->options, option.name)) {
            // An option given twice keeps its last value.
            line.options[option.name] = option.value;
        } else {
            usage("unknown option '" + option.name + "'" +
                  (line.subcommand != nullptr ? " for " + std::string(line.subcommand->name)
                                              : ""));
        }
    }
    // The order is the precedence: version, help, a recorded error, a missing subcommand. "zvtctl
    // --bogus --help" thus shows the help although line.error is set. If no branch applies,
    // outcome stays kRun.
    if (version) {
        line.outcome = zvt_tools::Asked::kVersion;
    } else if (help) {
        line.outcome = zvt_tools::Asked::kHelp;
    } else if (!line.error.empty()) {
        line.outcome = zvt_tools::Asked::kUsageError;
    } else if (line.subcommand == nullptr) {
        line.error = "no subcommand given";
        line.outcome = zvt_tools::Asked::kUsageError;
    }
    return line;
}

void print_help(FILE *out, const Subcommand *subcommand) {
    if (subcommand == nullptr) {
        std::string tail = "subcommands:\n";
        for (const Subcommand &entry : subcommands()) {
            // The summary in a column of its own; a longer name on a line of its own.
            const std::string name = entry.name;
            // Summaries start at column 25: "capture" has 7 characters and gets 16 spaces after
            // its two-space indent. From 23 characters on, the name stands alone and the summary
            // follows on an indented line.
            tail += name.size() > 22 ? "  " + name + "\n" + std::string(25, ' ')
                                     : "  " + name + std::string(23 - name.size(), ' ');
            tail += std::string(entry.summary) + "\n";
        }
        tail += "\nRun 'zvtctl help SUBCOMMAND' for its arguments, options and protocol.\n"
                "USER_ID and DATA are text, or hex:0a0b... for any bytes.\n\n";
        zvt_tools::print_help_screen(
            out,
            "usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n"
            "Sends one command to the sensor HAL daemon and prints the reply and the\n"
            "events that belong to it. Options may come anywhere before '--', as\n"
            "--opt VALUE or --opt=VALUE.\n",
            global_options(), tail.c_str(),
            {kExitOk, kExitFailed, kExitUsage, kExitNoConnection, kExitTimedOut, kExitBusy,
             kExitFile, kExitSignalBase + SIGINT});
        return;
    }
    std::string head = std::string("usage: zvtctl [OPTION...] ") + subcommand->name;
    if (!subcommand->options.empty()) head += " [" + std::string(subcommand->name) + " OPTION...]";
    if (subcommand->arguments[0] != '\0') head += std::string(" ") + subcommand->arguments;
    zvt_tools::print_wrapped(out, head, 0);
    zvt_tools::print_wrapped(out, subcommand->summary, 0);
    if (subcommand->details[0] != '\0') {
        fputc('\n', out);
        // Each newline in details ends a paragraph, and paragraphs are wrapped one by one.
        for (const std::string &paragraph : zvt_tools::split(subcommand->details, '\n')) {
            zvt_tools::print_wrapped(out, paragraph, 0);
        }
    }
    // A subcommand of zvtctl's own that stands for no single protocol command has a null command
    // and gets no protocol section.
    if (subcommand->command != nullptr) {
        const zvt_tools::CommandInfo *info = subcommand->command;
        fputs("\nprotocol:\n", out);
        zvt_tools::print_wrapped(out, "sends " + std::string(info->name) + " (" + info->constant +
                                          ", " + std::to_string(info->number) +
                                          "): " + item_names(info->payload),
                                 2);
        if (info->reply.count > 0) {
            zvt_tools::print_wrapped(out, "reply: " + item_names(info->reply), 2);
        }
        if (info->event != 0) {
            // The event word in the table must be one that find_event() knows, because the result
            // is used without a test.
            const zvt_tools::EventInfo *event = zvt_tools::find_event(info->event);
            zvt_tools::print_wrapped(
                out, "event " + std::string(event->name) + ": " + item_names(event->payload), 2);
        }
        std::string spellings = std::string(info->name) + ", " + info->constant + ", " +
                                std::to_string(info->number);
        // The subcommand's name is listed as a spelling of its own only where it differs from the
        // protocol's name.
        if (strcmp(subcommand->name, info->name) != 0) {
            spellings += std::string(", ") + subcommand->name;
        }
        zvt_tools::print_wrapped(out, "also spelled: " + spellings, 2);
    }
    if (!subcommand->options.empty()) {
        fprintf(out, "\n%s options:\n", subcommand->name);
        zvt_tools::print_options(out, subcommand->options);
    }
    fputs("\nGlobal options and exit codes: zvtctl --help\n", out);
}

}  // namespace zvtctl
