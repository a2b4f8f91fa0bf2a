#include "subcommands.h"

#include <errno.h>

#include "conform.h"
#include "records.h"

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::CommandValues;
using zvt_tools::Field;

namespace {

using Args = std::vector<std::string>;

bool no_arguments(const Args &args, std::string *error) {
    if (!args.empty()) *error = "takes no arguments";
    return args.empty();
}

// The fields that zvtctl prints for a command's reply items.
std::vector<Field> reply_fields(const CommandInfo &command, const CommandValues &values) {
    static_assert(sizeof(zvte_sensor_info) != sizeof(zvte_navigation_config),
                  "the two records are told apart by their size");
    if (command.reply.count == 0) return {};
    const zvt_tools::ItemInfo &item = command.reply.items[0];
    if (item.kind == zvt_tools::ItemKind::kWordList) {
        std::string list;
        for (uint32_t i = 0; i < values.finger_id_count; ++i) {
            list += (i == 0 ? "" : ",") + std::to_string(values.finger_ids[i]);
        }
        return {{"count", std::to_string(values.finger_id_count), Field::Kind::kNumber},
                {"finger_ids", list, Field::Kind::kNumbers}};
    }
    if (item.kind != zvt_tools::ItemKind::kRecord) return {};
    return item.size == sizeof(zvte_sensor_info) ? zvt_tools::sensor_info_fields(values.sensor)
                                                 : zvt_tools::navigation_fields(values.navigation);
}

// A command subcommand: its row's parser, then the command and the event that reports it.
int parse_row(const CommandLine &line, Request *request, std::string *error) {
    const zvt_tools::CommandLineForm &form = line.subcommand->command->form;
    const bool parsed = form.parse != nullptr
                            ? form.parse(line.arguments, &request->values, error)
                            : no_arguments(line.arguments, error);
    return parsed ? kExitOk : kExitUsage;
}

int run_row(Runner &runner, const Request &request) {
    const CommandInfo &command = *request.command;
    CommandValues values = request.values;
    const int code =
        runner.command(command, &values, [&] { return reply_fields(command, values); });
    if (code != kExitOk || command.event == 0) return code;
    // Information events may come first; the command's own event ends the subcommand.
    return runner.await_and_report(command.event);
}

// --- commands with more of their own ----------------------------------------------------------

// Changes the named fields of the daemon's current configuration.
int run_nav_set(Runner &runner, const Request &request) {
    CommandValues values = request.values;
    // The configuration read is not printed: the one sent is.
    const int code =
        runner.command(*zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG), &values);
    if (code != kExitOk) return code;
    for (const auto &change : values.changes) {
        zvt_tools::set_navigation_field(&values.navigation, change.first, change.second);
    }
    return runner.command(*request.command, &values,
                          [&] { return zvt_tools::navigation_fields(values.navigation); });
}

// The library returns the 64-bit value, or 0 for a failure response or a broken exchange, or the
// status of reading the response code (1, 16 or a negative errno) in place of the value.
int run_legacy_pre_upgrade(Runner &runner, const Request &request) {
    const CommandInfo &command = *request.command;
    CommandValues values = request.values;
    int64_t value = 0;
    runner.waiting([&] { value = command.send(runner.connection(), &values); });
    const std::string name = command.name;
    if (runner.cancelled()) return runner.fail(-EINTR, name, "waiting for the response to " + name);
    if (value == 0) {
        runner.report().reply(name, command.number, -EIO);
        return runner.fail_plain(name + " gave 0: a response other than OK, or a broken exchange");
    }
    if (value < INT32_MIN) {
        runner.report().reply(name, command.number, -EIO);
        return runner.fail_plain(name + " gave the negative value " + std::to_string(value) +
                                 ", which is no value");
    }
    if (value == 1 || value == 16 || value < 0) {
        const int status = static_cast<int>(value);
        runner.report().reply(name, command.number, status);
        return runner.fail(status, name + " (value " + std::to_string(value) + " is a status)",
                           "waiting for the response to " + name);
    }
    runner.report().reply(name, command.number, 0,
                          {{"value", std::to_string(value), Field::Kind::kNumber},
                           {"value_hex", zvt_tools::hex_word(static_cast<uint64_t>(value), 16),
                            Field::Kind::kHex}});
    return kExitOk;
}

// --- the event channel and the job's own -------------------------------------------------------

int parse_none(const CommandLine &line, Request *request, std::string *error) {
    if (!no_arguments(line.arguments, error)) return kExitUsage;
    request->timeout_given = line.global.timeout_given;
    return kExitOk;
}

// Prints every event as it comes until Ctrl-C or SIGTERM, its ordinary end (exit 0).
int run_monitor(Runner &runner, const Request &request) {
    // On standard error: standard output holds the events only.
    runner.report().notice("monitoring the event channel; Ctrl-C ends");
    uint64_t events = 0;
    for (;;) {
        ReceivedEvent event;
        int status = 0;
        if (request.timeout_given) {
            runner.waiting([&] { status = read_event(runner.connection(), &event); });
        } else {
            status = read_event(runner.connection(), &event);
        }
        if (status != 0) {
            if (runner.signalled()) {
                runner.report().notice("monitor: stopped after " + std::to_string(events) +
                                     " events");
                return kExitOk;
            }
            return runner.fail(status, "the event channel", "waiting for an event");
        }
        if (!event.known) {
            return runner.fail_plain("unknown event word " + std::to_string(event.word) +
                                     "; its payload is unknown, so the event channel cannot be "
                                     "followed");
        }
        ++events;
        report_event(runner.report(), event);
    }
}

int run_probe(Runner &runner, const Request &) {
    runner.report().note("a daemon is listening; nothing was sent");
    return kExitOk;
}

using Reach = Subcommand::Reach;

// The subcommand of a command row, with what zvtctl adds to some of them.
Subcommand command_subcommand(const CommandInfo &command) {
    const zvt_tools::CommandLineForm &form = command.form;
    Subcommand subcommand = {form.subcommand, form.usage, form.summary, form.details, &command,
                             {}, parse_row, run_row};
    switch (command.number) {
        case ZVTE_CMD_CONFIG_NAVIGATION: subcommand.run = run_nav_set; break;
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: subcommand.run = run_legacy_pre_upgrade; break;
        case ZVTE_CMD_START_IMAGESUBSCRIPTION:
        case ZVTE_CMD_START_IMAGEINJECTION: add_image_parts(&subcommand); break;
    }
    return subcommand;
}

}  // namespace

int send_plain(Runner &runner, uint32_t number) {
    CommandValues values;
    return runner.command(*zvt_tools::find_command(number), &values);
}

// A cancel may still be pending for the command channel: the first attempt then fails with
// -EINTR before writing anything, and a second one goes through.
int stop_after(Runner &runner, uint32_t stop, int code) {
    const int stop_code = runner.cleanup(*zvt_tools::find_command(stop), code != kExitOk);
    return code != kExitOk ? code : stop_code;
}

const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> kSubcommands = [] {
        std::vector<Subcommand> all;
        for (const CommandInfo *command : zvt_tools::listed_commands()) {
            if (command->form.subcommand != nullptr) all.push_back(command_subcommand(*command));
        }
        all.push_back({"monitor", "", "print every event as it comes, until Ctrl-C",
                       "Sends no command. Ctrl-C or SIGTERM is its ordinary end (exit 0). The "
                       "time limit applies only when --timeout is given: then no event for that "
                       "long ends it (exit 4). With --json: one line per event, then the "
                       "document.",
                       nullptr, {}, parse_none, run_monitor, Reach::kLibrary, true});
        all.push_back({"probe", "", "tell whether a daemon listens; sends nothing",
                       "A bare connect on the socket, closed at once: exit 0 when a daemon "
                       "listens, 3 when none does, 5 when its listen queue stays full until "
                       "--timeout.",
                       nullptr, {}, parse_none, run_probe, Reach::kBareConnect});
        all.push_back({"conform", "", kConformSummary, kConformDetails, nullptr,
                       conform_option_specs(), parse_none, nullptr, Reach::kOwn, false,
                       conform_main});
        all.push_back({"help", "[SUBCOMMAND]", "show the help, or a subcommand's", "", nullptr,
                       {}, parse_none, nullptr, Reach::kNone});
        return all;
    }();
    return kSubcommands;
}

const Subcommand *find_subcommand(const std::string &name) {
    for (const Subcommand &subcommand : subcommands()) {
        if (name == subcommand.name) return &subcommand;
    }
    // Any spelling of the protocol command that a subcommand sends first.
    const CommandInfo *command = zvt_tools::find_command(name);
    if (command == nullptr) return nullptr;
    for (const Subcommand &subcommand : subcommands()) {
        if (subcommand.command == command) return &subcommand;
    }
    return nullptr;
}

}  // namespace zvtctl
