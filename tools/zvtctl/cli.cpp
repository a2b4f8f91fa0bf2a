#include "cli.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "protocol.h"
#include "runner.h"
#include "subcommands.h"
#include "zvte_socket.h"

namespace zvtctl {
namespace {

constexpr const char kDefaultSocket[] = "/data/zvt/socket";

const OptionSpec *find_option(const std::vector<OptionSpec> &specs, const std::string &name) {
    for (const OptionSpec &spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Whether an option that comes before the subcommand takes a value: global options, or an
// option that some subcommand declares with one.
bool takes_value_anywhere(const std::string &name) {
    if (const OptionSpec *spec = find_option(global_options(), name)) {
        return spec->value_name != nullptr;
    }
    for (const Subcommand &subcommand : subcommands()) {
        if (const OptionSpec *spec = find_option(subcommand.options, name)) {
            return spec->value_name != nullptr;
        }
    }
    return false;
}

bool set_global(GlobalOptions *global, const std::string &name, const std::string &value,
                std::string *error) {
    if (name == "--json") {
        global->json = true;
    } else if (name == "--verbose") {
        global->verbose = true;
    } else if (name == "--socket") {
        if (value.empty()) {
            *error = "--socket needs a path";
            return false;
        }
        global->socket_path = value;
    } else if (name == "--timeout") {
        char *end = nullptr;
        const double seconds = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
            *error = "--timeout expects seconds from 0 to 86400";
            return false;
        }
        global->timeout_seconds = seconds;
        global->timeout_given = true;
    }
    return true;
}

void print_options(FILE *out, const std::vector<OptionSpec> &specs) {
    for (const OptionSpec &spec : specs) {
        std::string head = spec.name;
        if (spec.value_name != nullptr) head += std::string(" ") + spec.value_name;
        const std::vector<std::string> lines = zvt_tools::split(spec.help, '\n');
        if (head.size() > 18) fprintf(out, "  %s\n", head.c_str());
        for (size_t i = 0; i < lines.size(); ++i) {
            fprintf(out, "  %-18s %s\n", i == 0 && head.size() <= 18 ? head.c_str() : "",
                    lines[i].c_str());
        }
    }
}

// "user id, label" from a list of frame items.
std::string item_names(const zvt_tools::ItemList &items) {
    std::string out;
    for (int i = 0; i < items.count; ++i) out += (i == 0 ? "" : ", ") + std::string(items.items[i].name);
    return out.empty() ? "nothing" : out;
}

// Prints text wrapped at 78 columns, each line indented by indent spaces.
void print_wrapped(FILE *out, const std::string &text, size_t indent) {
    std::string line(indent, ' ');
    for (const std::string &word : zvt_tools::split(text, ' ')) {
        if (line.size() > indent && line.size() + 1 + word.size() > 78) {
            fprintf(out, "%s\n", line.c_str());
            line = std::string(indent + 2, ' ');
        }
        if (line.size() > indent && line.back() != ' ') line += ' ';
        line += word;
    }
    fprintf(out, "%s\n", line.c_str());
}

}  // namespace

const std::vector<OptionSpec> &global_options() {
    static const std::vector<OptionSpec> kGlobal = {
        {"--socket", "PATH", "the daemon's socket (default $ZVT_SOCKET, else\n/data/zvt/socket)"},
        {"--json", nullptr, "print JSON: one document, or one line per record"},
        {"--timeout", "SECONDS", "limit for each wait (default 10; 0: no limit)"},
        {"--verbose", nullptr, "let the library's own log records through"},
        {"-h", nullptr, "show this help (after a subcommand: its help)"},
        {"--help", nullptr, "the same as -h"},
        {"--version", nullptr, "show the version"},
    };
    return kGlobal;
}

bool wants_json(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    const char *env_socket = getenv("ZVT_SOCKET");
    line.global.socket_path = env_socket != nullptr && env_socket[0] != '\0' ? env_socket
                                                                             : kDefaultSocket;
    bool help = false;
    bool version = false;
    bool options_done = false;
    // Subcommand options seen before the subcommand is known: checked against its table after.
    std::vector<std::pair<std::string, std::string>> early;
    std::vector<bool> early_valued;
    std::string error;
    auto usage = [&line](const std::string &message) {
        if (line.error.empty()) line.error = message;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // "-7" is a number, not an option.
        const bool negative_number = arg.size() >= 2 && arg[0] == '-' && isdigit(arg[1]);
        if (options_done || arg.size() < 2 || arg[0] != '-' || negative_number) {
            if (line.subcommand_name.empty()) {
                line.subcommand_name = arg;
            } else {
                line.arguments.push_back(arg);
            }
            continue;
        }
        std::string name = arg, value;
        bool inline_value = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            inline_value = true;
        }
        if (name == "-h" || name == "--help") {
            help = true;
            continue;
        }
        if (name == "--version") {
            version = true;
            continue;
        }
        const Subcommand *known = line.subcommand_name.empty()
                                      ? nullptr
                                      : find_subcommand(line.subcommand_name);
        const OptionSpec *spec = find_option(global_options(), name);
        if (spec == nullptr && known != nullptr) spec = find_option(known->options, name);
        const bool valued = spec != nullptr ? spec->value_name != nullptr
                                            : takes_value_anywhere(name);
        if (valued && !inline_value) {
            if (i + 1 >= argc) {
                usage(name + " needs a value");
                continue;
            }
            value = argv[++i];
        } else if (!valued && inline_value) {
            usage(name + " takes no value");
            continue;
        }
        if (find_option(global_options(), name) != nullptr) {
            if (!set_global(&line.global, name, value, &error)) usage(error);
        } else if (known != nullptr && spec != nullptr) {
            line.options[name] = value;
        } else if (known == nullptr && line.subcommand_name.empty()) {
            early.emplace_back(name, value);
            early_valued.push_back(valued);
        } else {
            usage("unknown option '" + name + "'" +
                  (known != nullptr ? " for " + std::string(known->name) : ""));
        }
    }

    // From --socket or $ZVT_SOCKET alike: a path that does not fit a socket address.
    if (line.global.socket_path.size() >= ZVTE_SOCKET_PATH_MAX) {
        usage("socket path too long: " + std::to_string(line.global.socket_path.size()) +
              " bytes, at most " + std::to_string(ZVTE_SOCKET_PATH_MAX - 1));
    }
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
        if (!line.arguments.empty()) {
            line.subcommand = find_subcommand(line.arguments[0]);
            if (line.subcommand == nullptr) {
                line.error = "no help for unknown subcommand '" + line.arguments[0] + "'";
                line.outcome = CommandLine::Outcome::kUsageError;
                return line;
            }
        }
        line.arguments.clear();
    }
    for (const auto &option : early) {
        const OptionSpec *spec =
            line.subcommand == nullptr ? nullptr : find_option(line.subcommand->options, option.first);
        if (spec == nullptr) {
            usage("unknown option '" + option.first + "'");
        } else {
            line.options[option.first] = option.second;
        }
    }
    if (version) {
        line.outcome = CommandLine::Outcome::kVersion;
    } else if (help) {
        line.outcome = CommandLine::Outcome::kHelp;
    } else if (!line.error.empty()) {
        line.outcome = CommandLine::Outcome::kUsageError;
    } else if (line.subcommand == nullptr) {
        line.error = "no subcommand given";
        line.outcome = CommandLine::Outcome::kUsageError;
    }
    return line;
}

void print_help(FILE *out, const Subcommand *subcommand) {
    if (subcommand == nullptr) {
        fputs("usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n"
              "Sends one command to the sensor HAL daemon and prints the reply and the\n"
              "events that belong to it. Options may come anywhere before '--', as\n"
              "--opt VALUE or --opt=VALUE.\n\n"
              "options:\n",
              out);
        print_options(out, global_options());
        fputs("\nsubcommands:\n", out);
        for (const Subcommand &entry : subcommands()) {
            if (strlen(entry.name) > 22) {
                fprintf(out, "  %s\n  %-22s %s\n", entry.name, "", entry.summary);
            } else {
                fprintf(out, "  %-22s %s\n", entry.name, entry.summary);
            }
        }
        fputs("\nRun 'zvtctl help SUBCOMMAND' for its arguments, options and protocol.\n"
              "USER_ID and DATA are text, or hex:0a0b... for any bytes.\n\n"
              "exit status:\n",
              out);
        for (const ExitInfo &info : exit_codes()) {
            fprintf(out, "  %-4s %-15s %s\n", info.code_text, info.reason, info.meaning);
        }
        return;
    }
    std::string head = std::string("usage: zvtctl [OPTION...] ") + subcommand->name;
    if (!subcommand->options.empty()) head += " [" + std::string(subcommand->name) + " OPTION...]";
    if (subcommand->arguments[0] != '\0') head += std::string(" ") + subcommand->arguments;
    print_wrapped(out, head, 0);
    print_wrapped(out, subcommand->summary, 0);
    if (subcommand->details[0] != '\0') {
        fputc('\n', out);
        for (const std::string &paragraph : zvt_tools::split(subcommand->details, '\n')) {
            print_wrapped(out, paragraph, 0);
        }
    }
    if (subcommand->command != 0) {
        const zvt_tools::CommandInfo *info = zvt_tools::find_command(subcommand->command);
        fputs("\nprotocol:\n", out);
        print_wrapped(out, "sends " + std::string(info->name) + " (" + info->constant + ", " +
                               std::to_string(info->number) + "): " + item_names(info->payload),
                      2);
        if (info->reply.count > 0) print_wrapped(out, "reply: " + item_names(info->reply), 2);
        if (info->event != 0) {
            const zvt_tools::EventInfo *event = zvt_tools::find_event(info->event);
            print_wrapped(out, "event " + std::string(event->name) + ": " +
                                   item_names(event->payload), 2);
        }
        std::string spellings = std::string(info->name) + ", " + info->constant + ", " +
                                std::to_string(info->number);
        if (info->aliases[0] != '\0') spellings += std::string(", ") + info->aliases;
        print_wrapped(out, "also spelled: " + spellings, 2);
    }
    if (!subcommand->options.empty()) {
        fprintf(out, "\n%s options:\n", subcommand->name);
        print_options(out, subcommand->options);
    }
    fputs("\nGlobal options and exit codes: zvtctl --help\n", out);
}

}  // namespace zvtctl
