// zvtctl's subcommands: one per command with an alias in the protocol description, its arguments,
// reply and event from its items (a few with forms of their own), and zvtctl's own.

#include <errno.h>

#include "runner.h"

namespace zvtctl {
namespace {

// --- the subcommands of the description's commands, and zvtctl's own ---

std::string item_usage(const Command &command) {
    std::string usage;
    for (const Item &item : command.payload) {
        std::string name = item.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c == ' ' ? '_' : static_cast<char>(toupper(c)); });
        usage += (usage.empty() ? "" : " ") + name;
    }
    return usage;
}

// An integer argument of an item: within its width, signed when it shows so.
bool parse_number(const Item &item, const std::string &text, int64_t *number) {
    const uint32_t bits = 8 * zvt_protocol::fixed_width(item);
    const int64_t top = static_cast<int64_t>((bits >= 64 ? ~0ULL : (1ULL << bits) - 1) >> 1);
    return item.show == Show::kSigned
               ? parse_integer(text, -top - 1, top, number)
               : parse_integer(text, 0, bits >= 64 ? top : 2 * top + 1, number);
}

// One argument per payload item: a block as text or hex:..., a text as it is, an integer.
int parse_items(const Command &command, const Args &args, const std::string &expects,
                std::vector<Value> *payload, std::string *error) {
    if (args.size() != command.payload.count) {
        return with_error(error, kExitUsage,
                          command.payload.count == 0 ? "takes no arguments" : expects);
    }
    for (uint32_t i = 0; i < command.payload.count; ++i) {
        const Item &item = command.payload[i];
        Bytes bytes(args[i].begin(), args[i].end());
        int64_t number = 0;
        if (item.kind == Kind::kBlock && !parse_bytes(args[i], &bytes)) {
            return with_error(error, kExitUsage,
                              expects + " ('" + args[i] +
                                  "' is no hex: an even number of hexadecimal digits after hex:)");
        }
        const bool numeric = item.kind != Kind::kBlock && item.kind != Kind::kText;
        if (numeric && (item.kind == Kind::kRecord || !parse_number(item, args[i], &number)))
            return with_error(error, kExitUsage, expects);
        payload->push_back(numeric ? number_value(item, static_cast<uint64_t>(number))
                                   : bytes_value(item, bytes));
    }
    return kExitOk;
}

int parse_derived(const CommandLine &line, Request *request, std::string *error) {
    return parse_items(*request->command, line.arguments, "expects " + line.subcommand->usage,
                       &request->payload, error);
}

// The command, then the event that reports it (information events may come before it).
int run_derived(Runner &runner, const Request &request) {
    int code = runner.command(*request.command, request);
    if (code != kExitOk || request.command->event == 0) return code;
    Frame event;
    code = runner.await(request.command->event, &event);
    if (code == kExitOk) runner.report().event(event, fields_of(event.items));
    return code;
}

bool parse_flag(const std::string &text, bool *flag) {
    *flag = text == "1" || text == "on" || text == "true";
    return *flag || text == "0" || text == "off" || text == "false";
}

// --- the commands' own forms ------------------------------------------------------------------

int parse_verify(const CommandLine &line, Request *request, std::string *error) {
    Args args = line.arguments;
    if (args.size() == 1) args.push_back("zvtctl");  // the default label
    return parse_items(*request->command, args, "expects USER_ID [LABEL]", &request->payload,
                       error);
}

int parse_capture(const CommandLine &line, Request *request, std::string *error) {
    const Args &args = line.arguments;
    bool first = false, second = false;
    if (!args.empty() &&
        (args.size() != 2 || !parse_flag(args[0], &first) || !parse_flag(args[1], &second))) {
        return with_error(error, kExitUsage, "expects no arguments or FIRST SECOND (each 0 or 1)");
    }
    // The flag word: bit 0 the first flag, bit 1 the second.
    request->payload = {
        number_value(request->command->payload[0], (first ? 1 : 0) | (second ? 2 : 0))};
    return kExitOk;
}

int parse_enabled(const CommandLine &line, Request *request, std::string *error) {
    bool enabled = false;
    if (line.arguments.size() != 1 || !parse_flag(line.arguments[0], &enabled))
        return with_error(error, kExitUsage, "expects on or off");
    request->payload = {number_value(request->command->payload[0], enabled ? 1 : 0)};
    return kExitOk;
}

int parse_capacity(const CommandLine &line, Request *request, std::string *error) {
    Args args = line.arguments;
    const std::string expects =
        "expects " + line.subcommand->usage + " (CAPACITY from 0 to 4096, default 5)";
    int64_t capacity = request->capacity;
    if (args.size() == 4 && !parse_integer(args[3], 0, 4096, &capacity)) args.push_back("");
    if (args.size() == 4) args.pop_back();
    request->capacity = static_cast<uint32_t>(capacity);
    return parse_items(*request->command, args, expects, &request->payload, error);
}

// FIELD=VALUE for fields of the record the command carries, each field once.
int parse_changes(const CommandLine &line, Request *request, std::string *error) {
    const Record &record = *request->command->payload[0].record;
    const std::string kind =
        std::string(record.name).substr(0, std::string(record.name).find(" record"));
    *error = line.arguments.empty() ? "expects FIELD=VALUE..." : "";
    for (const std::string &arg : line.arguments) {
        const size_t equals = arg.find('=');
        const std::string field = arg.substr(0, equals);
        int64_t value = 0;
        Bytes probe;
        if (equals == std::string::npos || equals == 0 ||
            !parse_integer(arg.substr(equals + 1), INT32_MIN, INT32_MAX, &value)) {
            *error = "expects FIELD=VALUE with a 32-bit integer, not '" + arg + "'";
        } else if (!set_record_field(record, &probe, field, value)) {
            *error = "has no " + kind + " field '" + field + "'";
        } else if (std::any_of(request->changes.begin(), request->changes.end(),
                               [&](const std::pair<std::string, int64_t> &c) {
                                   return c.first == field;
                               })) {
            *error = "sets " + field + " twice";
        }
        if (!error->empty()) break;
        request->changes.emplace_back(field, value);
    }
    return error->empty() ? kExitOk : kExitUsage;
}

// Reads the record, changes the named fields and sends it; the record sent is printed.
int run_changes(Runner &runner, const Request &request) {
    const Item &item = request.command->payload[0];
    const Command *reader = nullptr;
    for (const Command *command : commands())
        if (command->reply.count == 1 && command->reply[0].record == item.record) reader = command;
    std::vector<Value> current;
    int code = runner.command(*reader, Request(), &current, nullptr, true);
    if (code != kExitOk) return code;
    Bytes record = current[0].bytes;
    for (const auto &change : request.changes)
        set_record_field(*item.record, &record, change.first, change.second);
    Request changed = request;
    changed.payload = {bytes_value(item, record)};
    const std::vector<Field> shown = record_fields(*item.record, record.data());
    return runner.command(*request.command, changed, nullptr, &shown);
}

// The library returns the value, or 0 for a failure, or a status (1, 16, a negative errno).
int run_pre_upgrade(Runner &runner, const Request &request) {
    const Command &command = *request.command;
    const std::string name = command.name;
    const std::string activity = "waiting for the response to " + name;
    std::vector<Value> reply;
    int64_t value = 0;
    runner.bounded(runner.connection()->command_endpoint, [&] {
        value = library_call(runner.connection(), command, {}, &reply);
        return 0;
    });
    if (runner.cancelled()) return runner.fail(-EINTR, name, activity);
    const bool status = value == 1 || value == 16 || (value < 0 && value >= INT32_MIN);
    if (value == 0 || value < INT32_MIN) {
        runner.report().reply(command, -EIO);
        runner.report().fail(value == 0
                                 ? name + " gave 0: a response other than OK, or a broken exchange"
                                 : name + " gave the negative value " + std::to_string(value) +
                                       ", which is no value");
        return kExitFailed;
    }
    if (status) {
        runner.report().reply(command, static_cast<int>(value));
        return runner.fail(static_cast<int>(value),
                           name + " (value " + std::to_string(value) + " is a status)", activity);
    }
    runner.report().reply(
        command, 0,
        {{"value", std::to_string(value), Field::Kind::kNumber},
         {"value_hex", hex_word(static_cast<uint64_t>(value), 16), Field::Kind::kHex}});
    return kExitOk;
}

struct Form {
    uint32_t word;
    const char *usage;    // nullptr: from the payload items
    const char *more;     // after the usage
    const char *details;  // paragraphs separated by '\n'
    int (*parse)(const CommandLine &, Request *, std::string *);
    int (*run)(Runner &, const Request &);
};

const Form kForms[] = {
    {ZVTE_CMD_VERIFY_USER, "USER_ID [LABEL]", "", "LABEL defaults to zvtctl.", parse_verify,
     run_derived},
    {ZVTE_CMD_CAPTURE, "[FIRST SECOND]", "",
     "FIRST and SECOND are 0 or 1 (also on/off, true/false).", parse_capture, run_derived},
    {ZVTE_CMD_SET_NAVIGATION_ENABLED, "on|off", "", "", parse_enabled, run_derived},
    {ZVTE_CMD_CONFIG_NAVIGATION, "FIELD=VALUE...", "",
     "Reads the daemon's configuration, changes the named fields and sends it back. FIELD is a "
     "field name as nav-get prints it, each once; VALUE a 32-bit integer.",
     parse_changes, run_changes},
    {ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, nullptr, "",
     "The library folds statuses into the value: 0 (a failure response or a broken exchange), 1, "
     "16 and negative values are failures (exit 1, the status named).",
     parse_derived, run_pre_upgrade},
    {ZVTE_CMD_LEGACY_DB_UPGRADE, nullptr, " [CAPACITY]",
     "CAPACITY (0 to 4096, default 5 as in the service) is the room for finger ids.",
     parse_capacity, run_derived},
};

Subcommand command_subcommand(const Command &command) {
    Subcommand subcommand = {command.alias,   &command,   item_usage(command),
                             command.summary, "",         {},
                             parse_derived,   run_derived};
    for (const Form &form : kForms) {
        if (form.word != command.word) continue;
        if (form.usage != nullptr) subcommand.usage = form.usage;
        subcommand.usage += form.more;
        subcommand.details = form.details;
        subcommand.parse = form.parse;
        subcommand.run = form.run;
    }
    if (command.word == ZVTE_CMD_START_IMAGESUBSCRIPTION) subscribe_form(&subcommand);
    if (command.word == ZVTE_CMD_START_IMAGEINJECTION) inject_form(&subcommand);
    return subcommand;
}

// --- zvtctl's own ------------------------------------------------------------------------------

int parse_none(const CommandLine &line, Request *, std::string *error) {
    *error = line.arguments.empty() ? "" : "takes no arguments";
    return error->empty() ? kExitOk : kExitUsage;
}

// Prints every event as it comes until Ctrl-C or SIGTERM, its ordinary end (exit 0).
int run_monitor(Runner &runner, const Request &request) {
    // On standard error: standard output holds the events only.
    runner.report().notice("monitoring the event channel; Ctrl-C ends");
    for (uint64_t events = 0;; ++events) {
        Frame event;
        const int status = runner.next_event(&event, request.count != 0);
        if (status != 0 && stop_signal() != 0 && standard_output().error() == 0) {
            runner.report().notice("monitor: stopped after " + std::to_string(events) + " events");
            return kExitOk;
        }
        if (status != 0) return runner.fail(status, "the event channel", "waiting for an event");
        if (event.unknown) return runner.unknown_event(event, "");
        runner.report().event(event, fields_of(event.items));
    }
}

int parse_monitor(const CommandLine &line, Request *request, std::string *error) {
    request->count = line.global.timeout_given ? 1 : 0;  // bounded only when --timeout is given
    return parse_none(line, request, error);
}

int run_probe(Runner &runner, const Request &) {
    runner.report().note("a daemon is listening; nothing was sent");
    return kExitOk;
}

Subcommand own(const char *name, const char *usage, const char *summary, const char *details,
               int (*run)(Runner &, const Request &), Subcommand::Reach reach, bool streams,
               int (*parse)(const CommandLine &, Request *, std::string *) = parse_none) {
    return {name, nullptr, usage, summary, details, {}, parse, run, reach, streams};
}

std::vector<Subcommand> all_subcommands() {
    using Reach = Subcommand::Reach;
    std::vector<Subcommand> all;
    for (const Command *command : commands())
        if (command->alias != nullptr) all.push_back(command_subcommand(*command));
    all.push_back(
        own("monitor", "", "print every event as it comes, until Ctrl-C",
            "Sends no command. Ctrl-C or SIGTERM is its ordinary end (exit 0). The time limit "
            "applies only when --timeout is given: then no event for that long ends it (exit 4). "
            "With --json: one line per event, then the document.",
            run_monitor, Reach::kLibrary, true, parse_monitor));
    all.push_back(own("probe", "", "tell whether a daemon listens; sends nothing",
                      "A bare connect on the socket, closed at once: exit 0 when a daemon listens, "
                      "3 when none does, 5 when its listen queue stays full until --timeout.",
                      run_probe, Reach::kBareConnect, false));
    all.push_back(conform_subcommand());
    all.push_back(own("help", "[SUBCOMMAND]", "show the help, or a subcommand's", "", nullptr,
                      Reach::kNone, false));
    return all;
}

}  // namespace

const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> kAll = all_subcommands();
    return kAll;
}

const Subcommand *find_subcommand(const std::string &name) {
    // By its name, or by any spelling of the command it sends.
    const Command *command = find_command(name);
    for (const Subcommand &subcommand : subcommands()) {
        if (name == subcommand.name || (command != nullptr && subcommand.command == command))
            return &subcommand;
    }
    return nullptr;
}

}  // namespace zvtctl
