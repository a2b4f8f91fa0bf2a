// zvtctl: a command-line client for the sensor HAL daemon on the library's HAL client: its command
// line, its help, the connection to the daemon and the run of one subcommand.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include "runner.h"

namespace zvtctl {
namespace {

// --- the command line, the help and the connection ---

const std::vector<OptionSpec> &global_options() {
    static const std::vector<OptionSpec> kGlobal = with_help_options(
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
    for (const OptionSpec &spec : specs)
        if (name == spec.name) return &spec;
    return nullptr;
}

const std::vector<OptionSpec> &all_options() {
    static const std::vector<OptionSpec> kAll = [] {
        std::vector<OptionSpec> all = global_options();
        for (const Subcommand &subcommand : subcommands()) {
            for (const OptionSpec &spec : subcommand.options)
                if (find_option(all, spec.name) == nullptr) all.push_back(spec);
        }
        return all;
    }();
    return kAll;
}

std::string set_global(GlobalOptions *global, const Token &token) {
    if (token.name == "--json") global->json = true;
    if (token.name == "--verbose") global->verbose = true;
    if (token.name == "--socket" && token.value.empty()) return "--socket needs a path";
    if (token.name == "--socket") global->socket_path = token.value;
    if (token.name != "--timeout") return "";
    global->timeout_given = true;
    return parse_decimal(token.value, 0, 86400, &global->timeout_seconds)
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

void take_own_options(CommandLine *line, const std::vector<Token> &own) {
    for (const Token &option : own) {
        if (line->subcommand != nullptr &&
            find_option(line->subcommand->options, option.name) != nullptr) {
            line->options[option.name] = option.value;
        } else if (line->error.empty()) {
            line->error = "unknown option '" + option.name + "'" +
                          (line->subcommand != nullptr ? " for " + line->subcommand->name : "");
        }
    }
}

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    bool help = false, version = false;
    std::vector<Token> own;  // checked against the subcommand's table once it is known
    auto usage = [&line](const std::string &message) {
        if (line.error.empty()) line.error = message;
    };
    for (const Token &token : zvt_tools::parse_command_line(argc, argv, all_options())) {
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
    usage(socket_path_problem(line.global.socket_path));
    if (line.subcommand != nullptr && line.subcommand->name == "help" &&
        !take_help_subcommand(&line)) {
        line.outcome = Asked::kUsageError;
        return line;
    }
    help = help || line.named == "help";
    take_own_options(&line, own);
    if (line.error.empty() && line.subcommand == nullptr) line.error = "no subcommand given";
    // Help and version win over any other mistake.
    line.outcome = version              ? Asked::kVersion
                   : help               ? Asked::kHelp
                   : line.error.empty() ? Asked::kRun
                                        : Asked::kUsageError;
    return line;
}

std::string item_names(const Items &items) {
    std::string out;
    for (const Item &item : items) out += (out.empty() ? "" : ", ") + std::string(item.name);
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
    return help_screen(
        "usage: zvtctl [OPTION...] SUBCOMMAND [ARG...]\n"
        "Sends one command to the sensor HAL daemon and prints the reply and the\n"
        "events that belong to it. Options may come anywhere before '--', as\n"
        "--opt VALUE or --opt=VALUE.\n",
        global_options(), tail,
        {kExitOk, kExitFailed, kExitUsage, kExitNoConnection, kExitTimedOut, kExitBusy, kExitFile,
         kExitSignalBase + SIGINT},
        false);
}

std::string protocol_help(const Subcommand &subcommand, const Command &command) {
    std::string out =
        "\nprotocol:\n" +
        wrapped("sends " + std::string(command.name) + " (" + command.constant + ", " +
                    std::to_string(command.word) + "): " + item_names(command.payload),
                2);
    if (command.reply.count > 0) out += wrapped("reply: " + item_names(command.reply), 2);
    if (const zvt_protocol::Event *event = event_of(command)) {
        out += wrapped(
            "event " + std::string(event->constant) + ": " + item_names(sent_items(*event)), 2);
    }
    std::string spellings =
        std::string(command.name) + ", " + command.constant + ", " + std::to_string(command.word);
    if (subcommand.name != command.name) spellings += ", " + subcommand.name;
    return out + wrapped("also spelled: " + spellings, 2);
}

std::string help_text(const Subcommand *subcommand) {
    if (subcommand == nullptr) return general_help();
    std::string head = "usage: zvtctl [OPTION...] " + subcommand->name;
    if (!subcommand->options.empty()) head += " [" + subcommand->name + " OPTION...]";
    if (!subcommand->usage.empty()) head += " " + subcommand->usage;
    std::string out = wrapped(head, 0) + wrapped(subcommand->summary, 0);
    if (!subcommand->details.empty()) out += "\n";
    for (const std::string &paragraph : split(subcommand->details, '\n'))
        out += wrapped(paragraph, 0);
    if (subcommand->command != nullptr) out += protocol_help(*subcommand, *subcommand->command);
    if (!subcommand->options.empty())
        out += "\n" + subcommand->name + " options:\n" + options_text(subcommand->options);
    return out + "\nGlobal options and exit codes: zvtctl --help\n";
}

// One attempt: 0, or the errno of the failure, with *busy when the daemon's queue is full.
int try_connect(const std::string &path, bool bare, zvte_connection **connection, bool *busy) {
    errno = 0;
    *connection = bare ? nullptr : zvte_connect(path.c_str());
    // A daemon that closes, or sends its byte without a descriptor, leaves errno 0.
    const int error = bare                     ? -probe_socket(path)
                      : *connection != nullptr ? 0
                      : errno != 0             ? errno
                                               : EPROTO;
    *busy = error == EAGAIN || (error == EPROTO && probe_socket(path) == -EAGAIN);
    return error;
}

// Connects, again every 20 ms while the daemon's listen queue is full (or it closes first while
// its queue stays full: a tracer before a busy one), until --timeout or a stop.
int connect_daemon(const GlobalOptions &options, bool bare, Report &report,
                   zvte_connection **connection) {
    const std::string &path = options.socket_path;
    const std::string seconds = format_time(options.timeout_seconds, TimeStyle::kSeconds);
    Deadline deadline(nullptr, options.timeout_seconds);
    int error = 0;
    bool busy = false;
    for (;;) {
        if (!busy || !deadline.passed()) error = try_connect(path, bare, connection, &busy);
        if (error == 0) return kExitOk;
        if (stop_count() > 0) {
            if (stop_signal() == 0) return kExitFile;
            report.fail("interrupted by " + signal_name(stop_signal()) +
                        " while connecting to the daemon at " + path);
            return kExitSignalBase + stop_signal();
        }
        if (deadline.passed() && busy) {
            report.fail("daemon busy: " + path + " took no connection within " + seconds +
                        " (its listen queue is full)");
            return kExitBusy;
        }
        if (deadline.passed()) {
            report.fail("timed out after " + seconds + " while connecting to the daemon at " +
                        path + " (is it serving another client?)");
            return kExitTimedOut;
        }
        if (!busy) break;
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    report.fail("cannot connect to the daemon at " + path + ": " + connect_failure(error, path));
    return kExitNoConnection;
}

int run_subcommand(const CommandLine &line) {
    const Subcommand &subcommand = *line.subcommand;
    if (subcommand.reach == Subcommand::Reach::kOwn) return subcommand.own(line);
    Request request;
    request.command = subcommand.command;
    std::string error;
    const int parsed = subcommand.parse(line, &request, &error);
    Report report(line.global.json, line.named, subcommand.streams);
    if (parsed == kExitUsage) {
        report.fail_usage(subcommand.name + " " + error,
                          "see 'zvtctl help " + subcommand.name + "'");
        return report.finish(parsed);
    }
    if (parsed != kExitOk) {
        report.fail(error);
        return report.finish(parsed);
    }
    // The library reports its failures to the platform log; zvtctl says them in plain words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    zvte_connection *connection = nullptr;
    const bool bare = subcommand.reach == Subcommand::Reach::kBareConnect;
    int code = connect_daemon(line.global, bare, report, &connection);
    if (code == kExitOk) {
        Runner runner(connection, report, line.global);
        code = subcommand.run(runner, request);
    }
    zvte_close(connection);
    return report.finish(code);
}

}  // namespace

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error, const std::string &path) {
    struct stat info;
    switch (error) {
        case EACCES:
            return std::string(strerror(error)) +
                   " (something is there, but this user may not connect to it)";
        case EPERM: return "the daemon runs as a user the library does not trust";
        case EPROTOTYPE:
            return "the daemon passed something other than a stream socket as the event channel";
        case ECONNREFUSED:
            if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return "not a socket";
            return strerror(error);
        case ENOENT:
        case ENOTDIR:
        case ENOMEM: return strerror(error);
        default: return "the daemon did not pass the event channel";
    }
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

