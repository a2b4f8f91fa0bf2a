// The simulator's command line.
#include <functional>
#include <map>

#include "cli.h"
#include "simulator.h"

namespace zvt_simulator {
namespace {

using zvt_tools::OptionSpec;

const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> kOptions = zvt_tools::with_help_options({
        {"--socket", "PATH",
         "listen here (default $ZVT_SOCKET, else\n"
         "/data/zvt/socket); refuses a path where a daemon\n"
         "listens or that is not a socket; creates its\n"
         "folder (mode 755) when missing"},
        {"--socket-mode", "MODE", "the socket's mode, octal (default 600: the owner\nonly)"},
        {"--respond", "CMD=ANSWER",
         "answer CMD with failure, not-supported, ok or a\n"
         "numeric response code; reply items are still sent,\n"
         "events and state changes only for ok"},
        {"--fault", "CMD=FAULT",
         "on CMD: close-event (close the event channel, then\n"
         "answer), close-command (close the command channel\n"
         "without answering) or stall (never answer)"},
        {"--test-result", "TEST=RESULT[:QUALIFIER]",
         "the result (and qualifier) word of a test's event\n(default 0 and 0 for every test)"},
        {"--frame-rate", "HZ", "subscription frames per second (default 10)"},
        {"--dimensions", "WxH", "sensor width and height, 1 to 255 each (default\n128x160)"},
        {"--enrolled", "ID",
         "an enrolled user identifier (text, or hex:...);\n"
         "repeatable, replaces the default \"owner\""},
        {"--finger-ids", "LIST",
         "comma-separated finger identifiers that the legacy\n"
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
        {"--event-rate", "HZ",
         "a steady stream of random events (every kind but\n"
         "the injection request) per client (default 0: none)"},
        {"--seed", "N", "the stream's seed (default 1); client n uses N+n"},
        {"--json", nullptr, "help, version, usage errors and a failed start as\nJSON"},
    });
    return kOptions;
}

// Takes the signed and the unsigned 32-bit range together, so a word can be typed either way: -1
// and 4294967295 both store 0xFFFFFFFF. On failure word is left as it was.
bool parse_word(const std::string &text, uint32_t *word) {
    int64_t value;
    if (!zvt_tools::parse_integer(text, INT32_MIN, UINT32_MAX, &value)) return false;
    *word = static_cast<uint32_t>(value);
    return true;
}

// "CMD=SETTING": the command's word and the setting; "" or the usage error.
std::string command_setting(const std::string &value, const char *option, const char *form,
                            uint32_t *word, std::string *setting) {
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) {
        return std::string(option) + " expects " + form + ", not '" + value + "'";
    }
    const std::string key = value.substr(0, equals);
    const Command *command = zvt_tools::find_command(key);
    if (command == nullptr) return "unknown command '" + key + "'";
    *word = command->word;
    *setting = value.substr(equals + 1);
    return "";
}

std::string take_response(const std::string &value, Options *options) {
    uint32_t word, code;
    std::string setting;
    std::string error = command_setting(value, "--respond", "CMD=ANSWER", &word, &setting);
    const std::map<std::string, uint32_t> names = {{"failure", ZVTE_RESPONSE_FAILURE},
                                                   {"not-supported", ZVTE_RESPONSE_NOT_SUPPORTED},
                                                   {"ok", ZVTE_RESPONSE_OK}};
    if (!error.empty()) return error;
    if (names.count(setting) != 0) {
        code = names.at(setting);
    } else if (!parse_word(setting, &code)) {
        return "unknown answer '" + setting + "' (failure, not-supported or a number)";
    }
    options->responses[word] = code;
    return "";
}

std::string take_fault(const std::string &value, Options *options) {
    uint32_t word;
    std::string setting;
    std::string error = command_setting(value, "--fault", "CMD=FAULT", &word, &setting);
    const std::map<std::string, Fault> names = {{"close-event", Fault::kCloseEvent},
                                                {"close-command", Fault::kCloseCommand},
                                                {"stall", Fault::kStall}};
    if (!error.empty()) return error;
    if (names.count(setting) == 0) {
        return "unknown fault '" + setting + "' (close-event, close-command or stall)";
    }
    options->faults[word] = names.at(setting);
    return "";
}

std::string take_test_result(const std::string &value, Options *options) {
    uint32_t word;
    std::string setting;
    std::string error =
        command_setting(value, "--test-result", "TEST=RESULT[:QUALIFIER]", &word, &setting);
    if (!error.empty()) return error;
    const zvt_protocol::Event *event = zvt_tools::event_of(*zvt_tools::find_command(word));
    if (event == nullptr || event->delivery != zvt_protocol::Delivery::kTestResult) {
        return "'" + value.substr(0, value.find('=')) + "' is not a sensor test";
    }
    const std::vector<std::string> words = zvt_tools::split(setting, ':');
    TestResult result;
    if (words.empty() || words.size() > 2 || !parse_word(words[0], &result.result) ||
        (words.size() == 2 && !parse_word(words[1], &result.qualifier))) {
        return "--test-result expects TEST=RESULT[:QUALIFIER], not '" + value + "'";
    }
    options->test_results[word] = result;
    return "";
}

std::string take_dimensions(const std::string &value, Options *options) {
    const size_t x = value.find('x');
    int64_t width, height;
    if (x == std::string::npos || !zvt_tools::parse_integer(value.substr(0, x), 1, 255, &width) ||
        !zvt_tools::parse_integer(value.substr(x + 1), 1, 255, &height)) {
        return "--dimensions expects WIDTHxHEIGHT, each from 1 to 255";
    }
    options->width = static_cast<uint8_t>(width);
    options->height = static_cast<uint8_t>(height);
    return "";
}

std::string take_numbers(const zvt_tools::Token &token, Options *options) {
    const std::string &value = token.value;
    int64_t seed;
    if (token.name == "--frame-rate" &&
        !zvt_tools::parse_decimal(value, 0.01, 1000.0, &options->frame_rate)) {
        return "--frame-rate expects a number of frames per second from 0.01 to 1000";
    }
    if (token.name == "--event-rate" &&
        !zvt_tools::parse_decimal(value, 0, 100000.0, &options->event_rate)) {
        return "--event-rate expects a number of events per second from 0 to 100000";
    }
    if (token.name == "--seed") {
        if (!zvt_tools::parse_integer(value, 0, INT64_MAX, &seed))
            return "--seed expects a number from 0 to 2^63-1";
        options->seed = static_cast<uint64_t>(seed);
    }
    if (token.name == "--finger-ids") {
        options->finger_ids.clear();
        for (const std::string &part : zvt_tools::split(value, ',')) {
            uint32_t id;
            if (!parse_word(part, &id))
                return "--finger-ids expects comma-separated numbers, not '" + value + "'";
            options->finger_ids.push_back(id);
        }
    }
    return "";
}

// One option into options: "" or the usage error.
std::string take_option(const zvt_tools::Token &token, Options *options, bool *enrolled_given) {
    const std::string &name = token.name, &value = token.value;
    if (name == "--json") options->json = true;
    if (name == "--derived-answers") options->derived_answers = true;
    if (name == "--sequence-events") options->sequence_events = true;
    if (name == "--socket") options->socket_path = value;
    if (name == "--socket" && value.empty()) return "--socket needs a path";
    if (name == "--socket-mode") return zvt_tools::take_socket_mode(value, &options->socket_mode);
    if (name == "--respond") return take_response(value, options);
    if (name == "--fault") return take_fault(value, options);
    if (name == "--test-result") return take_test_result(value, options);
    if (name == "--dimensions") return take_dimensions(value, options);
    if (name == "--enrolled") {
        Bytes id;
        if (!zvt_tools::parse_bytes(value, &id) || id.empty())
            return "--enrolled expects a non-empty identifier";
        if (!*enrolled_given) options->enrolled.clear();
        *enrolled_given = true;
        options->enrolled.push_back(id);
    }
    return take_numbers(token, options);
}

}  // namespace

std::string usage_text() {
    return zvt_tools::help_screen(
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
        "When its log cannot be written it stops.\n\n",
        {zvt_tools::kExitOk, zvt_tools::kExitUsage, zvt_tools::kExitFile, zvt_tools::kExitPathTaken,
         zvt_tools::kExitListen},
        true);
}

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error) {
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
