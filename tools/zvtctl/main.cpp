// zvtctl's command line and help. The whole command line is parsed and checked before anything
// reaches the daemon; help and version never connect.
#include <signal.h>
#include <string.h>

#include "socket_path.h"
#include "zvtctl.h"

namespace zvtctl {
namespace {

const std::vector<OptionSpec> &global_options() {
    static const std::vector<OptionSpec> kGlobal = zvt_tools::with_help_options(
        {
            {"--socket", "PATH",
             "the daemon's socket (default $ZVT_SOCKET, else\n/data/zvt/socket)"},
            {"--json", nullptr, "print JSON: one document, or one line per record"},
            {"--timeout", "SECONDS", "limit for each wait (default 10; 0: no limit)"},
            {"--verbose", nullptr, "let the library's own log records through"},
        },
        "show this help (after a subcommand: its help)");
    return kGlobal;
}

const OptionSpec *find_option(const std::vector<OptionSpec> &specs, const std::string &name) {
    for (const OptionSpec &spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Every option zvtctl knows: the global ones, then each subcommand's once.
const std::vector<OptionSpec> &all_options() {
    static const std::vector<OptionSpec> kAll = [] {
        std::vector<OptionSpec> all = global_options();
        for (const Subcommand &subcommand : subcommands()) {
            for (const OptionSpec &spec : subcommand.options) {
                if (find_option(all, spec.name) == nullptr) all.push_back(spec);
            }
        }
        return all;
    }();
    return kAll;
}

std::string set_global(GlobalOptions *global, const zvt_tools::Token &token) {
    if (token.name == "--json") global->json = true;
    if (token.name == "--verbose") global->verbose = true;
    if (token.name == "--socket" && token.value.empty()) return "--socket needs a path";
    if (token.name == "--socket") global->socket_path = token.value;
    if (token.name != "--timeout") return "";
    global->timeout_given = true;
    return zvt_tools::parse_decimal(token.value, 0, 86400, &global->timeout_seconds)
               ? ""
               : "--timeout expects seconds from 0 to 86400";
}

// "help CMD" is "CMD --help"; its documents name the help. False for a mistake in it.
bool take_help_subcommand(CommandLine *line) {
    line->subcommand = nullptr;
    if (line->arguments.size() > 1) line->error = "help expects [SUBCOMMAND]";
    if (line->arguments.size() == 1) {
        line->subcommand = find_subcommand(line->arguments[0]);
        if (line->subcommand == nullptr)
            line->error = "no help for unknown subcommand '" + line->arguments[0] + "'";
    }
    line->arguments.clear();
    return line->subcommand != nullptr || line->error.empty();
}

std::string item_names(const zvt_tools::Items &items) {
    std::string out;
    for (const zvt_tools::Item &item : items)
        out += (out.empty() ? "" : ", ") + std::string(item.name);
    return out.empty() ? "nothing" : out;
}

std::string general_help() {
    std::string tail = "subcommands:\n";
    for (const Subcommand &entry : subcommands()) {
        // The summary in a column of its own; a longer name on a line of its own.
        tail += entry.name.size() > 22
                    ? "  " + entry.name + "\n" + std::string(25, ' ')
                    : "  " + entry.name + std::string(23 - entry.name.size(), ' ');
        tail += entry.summary + "\n";
    }
    tail +=
        "\nRun 'zvtctl help SUBCOMMAND' for its arguments, options and protocol.\n"
        "USER_ID and DATA are text, or hex:0a0b... for any bytes; an argument that starts\n"
        "with '-' goes after '--'.\n\n";
    return zvt_tools::help_screen(
        "usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n"
        "Sends one command to the sensor HAL daemon and prints the reply and the\n"
        "events that belong to it. Options may come anywhere before '--', as\n"
        "--opt VALUE or --opt=VALUE.\n",
        global_options(), tail,
        {kExitOk, kExitFailed, kExitUsage, kExitNoConnection, kExitTimedOut, kExitBusy, kExitFile,
         kExitSignalBase + SIGINT},
        false);
}

}  // namespace

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    bool help = false, version = false;
    std::vector<zvt_tools::Token> own;  // checked against the subcommand's table once it is known
    auto usage = [&line](const std::string &message) {
        if (line.error.empty()) line.error = message;
    };
    for (const zvt_tools::Token &token : zvt_tools::parse_command_line(argc, argv, all_options())) {
        if (!token.error.empty()) {
            const bool unknown = token.error.rfind("unknown option", 0) == 0;
            usage(token.error +
                  (unknown && line.subcommand != nullptr ? " for " + line.subcommand->name : ""));
        } else if (!token.is_option() && line.named.empty()) {
            line.named = token.value;
            line.subcommand = find_subcommand(token.value);
            if (line.subcommand == nullptr) usage("unknown subcommand '" + token.value + "'");
            if (line.subcommand != nullptr) line.named = line.subcommand->name;
        } else if (!token.is_option()) {
            line.arguments.push_back(token.value);
        } else if (token.name == "-h" || token.name == "--help") {
            help = true;
        } else if (token.name == "--version") {
            version = true;
        } else if (find_option(global_options(), token.name) != nullptr) {
            usage(set_global(&line.global, token));
        } else {
            own.push_back(token);
        }
    }
    if (line.subcommand == nullptr) line.named.clear();
    // From --socket or $ZVT_SOCKET alike: a path that does not fit a socket address.
    usage(zvt_tools::socket_path_problem(line.global.socket_path));
    if (line.subcommand != nullptr && line.subcommand->name == "help" &&
        !take_help_subcommand(&line)) {
        line.outcome = zvt_tools::Asked::kUsageError;
        return line;
    }
    help = help || line.named == "help";
    for (const zvt_tools::Token &option : own) {
        if (line.subcommand != nullptr &&
            find_option(line.subcommand->options, option.name) != nullptr) {
            line.options[option.name] = option.value;
        } else {
            usage("unknown option '" + option.name + "'" +
                  (line.subcommand != nullptr ? " for " + line.subcommand->name : ""));
        }
    }
    if (line.error.empty() && line.subcommand == nullptr) line.error = "no subcommand given";
    // Help and version win over any other mistake.
    line.outcome = version              ? zvt_tools::Asked::kVersion
                   : help               ? zvt_tools::Asked::kHelp
                   : line.error.empty() ? zvt_tools::Asked::kRun
                                        : zvt_tools::Asked::kUsageError;
    return line;
}

std::string help_text(const Subcommand *subcommand) {
    if (subcommand == nullptr) return general_help();
    std::string head = "usage: zvtctl [OPTION...] " + subcommand->name;
    if (!subcommand->options.empty()) head += " [" + subcommand->name + " OPTION...]";
    if (!subcommand->usage.empty()) head += " " + subcommand->usage;
    std::string out = zvt_tools::wrapped(head, 0) + zvt_tools::wrapped(subcommand->summary, 0);
    if (!subcommand->details.empty()) out += "\n";
    for (const std::string &paragraph : zvt_tools::split(subcommand->details, '\n'))
        out += zvt_tools::wrapped(paragraph, 0);
    if (const Command *command = subcommand->command) {
        out += "\nprotocol:\n" +
               zvt_tools::wrapped("sends " + std::string(command->name) + " (" + command->constant +
                                      ", " + std::to_string(command->word) +
                                      "): " + item_names(command->payload),
                                  2);
        if (command->reply.count > 0)
            out += zvt_tools::wrapped("reply: " + item_names(command->reply), 2);
        if (const zvt_protocol::Event *event = zvt_tools::event_of(*command)) {
            out += zvt_tools::wrapped("event " + std::string(event->constant) + ": " +
                                          item_names(zvt_tools::sent_items(*event)),
                                      2);
        }
        std::string spellings = std::string(command->name) + ", " + command->constant + ", " +
                                std::to_string(command->word);
        if (subcommand->name != command->name) spellings += ", " + subcommand->name;
        out += zvt_tools::wrapped("also spelled: " + spellings, 2);
    }
    if (!subcommand->options.empty())
        out +=
            "\n" + subcommand->name + " options:\n" + zvt_tools::options_text(subcommand->options);
    return out + "\nGlobal options and exit codes: zvtctl --help\n";
}

}  // namespace zvtctl

int main(int argc, char **argv) {
    zvtctl::CommandLine line;
    zvt_tools::ToolFrame frame = {
        "zvtctl",
        [&](std::string *error) {
            line = zvtctl::parse_command_line(argc, argv);
            *error = line.error;
            return line.outcome;
        },
        [&] { return zvtctl::help_text(line.subcommand); },
        [&] { return zvtctl::run_subcommand(line); },
        [&](const std::string &, bool json) {
            zvtctl::Report report(json, line.named);
            report.fail_usage(line.error, line.subcommand != nullptr
                                              ? "see 'zvtctl help " + line.subcommand->name + "'"
                                              : "see 'zvtctl --help'");
            return report.finish(zvt_tools::kExitUsage);
        },
        [&] {
            zvt_tools::JsonObject extra;
            return extra.add("subcommand", line.named.empty() ? nullptr : line.named.c_str());
        }};
    return zvt_tools::run_tool(argc, argv, frame);
}
