#include "options.h"

#include "command_line.h"
#include "exits.h"
#include "outcome.h"
#include "protocol.h"
#include "socket_path.h"

namespace zvt_simulator {

using zvt_tools::CommandInfo;

namespace {

const std::vector<zvt_tools::OptionSpec> &option_table() {
    const std::vector<zvt_tools::OptionSpec> kOptions = {
        {"--socket", "PATH", "listen here (default $ZVT_SOCKET, else\n"
                             "/data/zvt/socket); refuses a path where a daemon\n"
                             "listens or that is not a socket; creates its\n"
                             "folder (mode 755) when missing"},
        {"--socket-mode", "MODE", "the socket's mode, octal (default 600: the owner\n"
                                  "only)"},
        {"--respond", "CMD=ANSWER", "answer CMD with failure, not-supported, ok or a\n"
                                    "numeric response code; reply items are still sent,\n"
                                    "events and state changes only for ok"},
        {"--fault", "CMD=FAULT", "on CMD: close-event (close the event channel, then\n"
                                 "answer), close-command (close the command channel\n"
                                 "without answering) or stall (never answer)"},
        {"--test-result", "TEST=RESULT[:QUALIFIER]",
         "the result (and qualifier) word of a test's event\n"
         "(default 0 and 0 for every test)"},
        {"--frame-rate", "HZ", "subscription frames per second (default 10)"},
        {"--dimensions", "WxH", "sensor width and height, 1 to 255 each (default\n128x160)"},
        {"--enrolled", "ID", "an enrolled user identifier (text, or hex:...);\n"
                             "repeatable, replaces the default \"owner\""},
        {"--finger-ids", "LIST", "comma-separated finger identifiers that the legacy\n"
                                 "upgrade reports (default 7,8,9; empty for none)"},
        {"--derived-answers", nullptr,
         "answers a client can tell apart: the key K is the\n"
         "32-bit FNV-1a of the command word's 4 bytes and of\n"
         "the payload bytes as they arrived (length words\n"
         "included), then MurmurHash3's 32-bit finaliser;\n"
         "the response code is OK, FAILURE or\n"
         "NOT_SUPPORTED for K%3 = 0, 1, 2 (--respond still\n"
         "wins); pre-upgrade replies K<<32 | ~K; upgrade\n"
         "replies K%6 identifiers K+1, K+2, ...; the\n"
         "navigation record has flag words 0-2 = bits 0-2\n"
         "of K, words 16-17 = bits 3-4 of K, word i = K+i"},
        {"--sequence-events", nullptr,
         "each event sent on a channel takes the next number\n"
         "S (1, 2, ...); with M = S*2654435761 mod 2^32 the\n"
         "payload becomes: authenticated: S, S<<32|M, its\n"
         "complement, S%32 bytes; auth info: S; test results:\n"
         "qualifier 0, result S; subscription: state M,\n"
         "sequence S, S%64 and S%16 bytes; a block's byte i\n"
         "is M+i mod 256. Validity, dimensions and injection\n"
         "requests keep their payload (and take a number)"},
        {"--event-rate", "HZ", "a steady stream of random events (every kind but\n"
                               "the injection request) per client (default 0: none)"},
        {"--seed", "N", "the stream's seed (default 1); client n uses N+n"},
        {"--json", nullptr, "help, version and usage errors as JSON"},
    };
    static const std::vector<zvt_tools::OptionSpec> kAll = zvt_tools::with_help_options(kOptions);
    return kAll;
}

}  // namespace

void print_usage(FILE *out) {
    zvt_tools::print_help_screen(
        out,
        "usage: zvt_simulator [OPTION...]\n"
        "A simulated sensor HAL daemon: serves the whole command and event protocol on a\n"
        "Unix-domain socket, one client at a time, and logs every exchange, with a UTC\n"
        "timestamp, on standard output.\n",
        option_table(),
        "CMD and TEST are the names zvtctl uses (selftest, verify, sensor-info, ...),\n"
        "the protocol's names (verify-user, get-sensor-info, ...), a ZVTE_CMD_ constant\n"
        "or a command number; 'zvtctl help' lists them. SIGINT or SIGTERM stops the\n"
        "simulator; it removes its socket only if that is still the one it created.\n"
        "It holds PATH.lock while it serves, so that one tool at a time claims the path.\n"
        "\n",
        {zvt_tools::kExitOk, zvt_tools::kExitUsage, zvt_tools::kExitPathTaken,
         zvt_tools::kExitListen});
}

namespace {

// "CMD=SETTING": the command and the setting; "" or the usage error (usage: "--fault expects
// CMD=FAULT").
std::string parse_command_setting(const std::string &value, const char *usage, std::string *key,
                                  const CommandInfo **command, std::string *setting) {
    if (!zvt_tools::split_assignment(value, key, setting)) {
        return std::string(usage) + ", not '" + value + "'";
    }
    *command = zvt_tools::find_command(*key);
    return *command == nullptr ? "unknown command '" + *key + "'" : "";
}

bool parse_word(const std::string &text, uint32_t *word) {
    int64_t value;
    if (!zvt_tools::parse_integer(text, INT32_MIN, UINT32_MAX, &value)) return false;
    *word = static_cast<uint32_t>(value);
    return true;
}

bool parse_response(const std::string &text, uint32_t *code) {
    if (text == "failure") {
        *code = ZVTE_RESPONSE_FAILURE;
    } else if (text == "not-supported") {
        *code = ZVTE_RESPONSE_NOT_SUPPORTED;
    } else if (text == "ok") {
        *code = ZVTE_RESPONSE_OK;
    } else {
        return parse_word(text, code);
    }
    return true;
}

bool parse_fault(const std::string &text, Fault *fault) {
    if (text == "close-event") {
        *fault = Fault::kCloseEvent;
    } else if (text == "close-command") {
        *fault = Fault::kCloseCommand;
    } else if (text == "stall") {
        *fault = Fault::kStall;
    } else {
        return false;
    }
    return true;
}

bool parse_dimension(const std::string &text, uint8_t *value) {
    int64_t parsed;
    if (!zvt_tools::parse_integer(text, 1, 255, &parsed)) return false;
    *value = static_cast<uint8_t>(parsed);
    return true;
}

// One option into options: "" or the usage error.
std::string take_option(const zvt_tools::Token &token, Options *options, bool *enrolled_given) {
    const std::string &option = token.name;
    const std::string &value = token.value;
    std::string key, setting;
    const CommandInfo *command = nullptr;
    std::string error;
    if (option == "--json") {
        // read by run_tool before parsing
    } else if (option == "--derived-answers") {
        options->derived_answers = true;
    } else if (option == "--sequence-events") {
        options->sequence_events = true;
    } else if (option == "--socket") {
        return zvt_tools::take_socket_path(value, &options->socket_path);
    } else if (option == "--socket-mode") {
        return zvt_tools::take_socket_mode(value, &options->socket_mode);
    } else if (option == "--respond") {
        uint32_t code;
        error = parse_command_setting(value, "--respond expects CMD=ANSWER", &key, &command,
                                      &setting);
        if (!error.empty()) return error;
        if (!parse_response(setting, &code)) {
            return "unknown answer '" + setting + "' (failure, not-supported or a number)";
        }
        options->responses[command->number] = code;
    } else if (option == "--fault") {
        Fault fault;
        error = parse_command_setting(value, "--fault expects CMD=FAULT", &key, &command,
                                      &setting);
        if (!error.empty()) return error;
        if (!parse_fault(setting, &fault)) {
            return "unknown fault '" + setting + "' (close-event, close-command or stall)";
        }
        options->faults[command->number] = fault;
    } else if (option == "--test-result") {
        error = parse_command_setting(value, "--test-result expects TEST=RESULT[:QUALIFIER]",
                                      &key, &command, &setting);
        if (!error.empty()) return error;
        if (!zvt_tools::is_test_result_event(command->event)) {
            return "'" + key + "' is not a sensor test";
        }
        const std::vector<std::string> words = zvt_tools::split(setting, ':');
        TestResult result;
        if (words.empty() || words.size() > 2 || !parse_word(words[0], &result.result) ||
            (words.size() == 2 && !parse_word(words[1], &result.qualifier))) {
            return "--test-result expects TEST=RESULT[:QUALIFIER], not '" + value + "'";
        }
        options->test_results[command->number] = result;
    } else if (option == "--frame-rate") {
        if (!zvt_tools::parse_decimal(value, 0.01, 1000.0, &options->frame_rate)) {
            return "--frame-rate expects a number of frames per second from 0.01 to 1000";
        }
    } else if (option == "--dimensions") {
        const size_t x = value.find('x');
        if (x == std::string::npos || !parse_dimension(value.substr(0, x), &options->width) ||
            !parse_dimension(value.substr(x + 1), &options->height)) {
            return "--dimensions expects WIDTHxHEIGHT, each from 1 to 255";
        }
    } else if (option == "--enrolled") {
        zvt_tools::Bytes id;
        if (!zvt_tools::parse_bytes(value, &id) || id.empty()) {
            return "--enrolled expects a non-empty identifier";
        }
        if (!*enrolled_given) options->enrolled.clear();
        *enrolled_given = true;
        options->enrolled.push_back(id);
    } else if (option == "--event-rate") {
        if (!zvt_tools::parse_decimal(value, 0, 100000.0, &options->event_rate)) {
            return "--event-rate expects a number of events per second from 0 to 100000";
        }
    } else if (option == "--seed") {
        int64_t seed;
        if (!zvt_tools::parse_integer(value, 0, INT64_MAX, &seed)) {
            return "--seed expects a number from 0 to 2^63-1";
        }
        options->seed = static_cast<uint64_t>(seed);
    } else if (option == "--finger-ids") {
        options->finger_ids.clear();
        for (const std::string &part : zvt_tools::split(value, ',')) {
            uint32_t id;
            if (!parse_word(part, &id)) {
                return "--finger-ids expects comma-separated numbers, not '" + value + "'";
            }
            options->finger_ids.push_back(id);
        }
    }
    return "";
}

}  // namespace

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error) {
    // The same default as zvtctl's.
    options->socket_path = zvt_tools::default_socket_path();
    bool enrolled_given = false;
    const zvt_tools::Asked asked = zvt_tools::parse_options(
        argc, argv, option_table(),
        [&](const zvt_tools::Token &token) { return take_option(token, options, &enrolled_given); },
        error);
    if (asked != zvt_tools::Asked::kRun) return asked;
    *error = zvt_tools::listen_path_problem(options->socket_path);
    return error->empty() ? asked : zvt_tools::Asked::kUsageError;
}

}  // namespace zvt_simulator
