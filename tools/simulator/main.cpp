// zvt_simulator: a simulated sensor HAL daemon on the library's server-side transport, answering
// from the protocol description: payloads read item by item, reply items from what the daemon
// holds by their field keys, events from their items; per command stays only the sensor's own
// behaviour. One client at a time; every exchange logged on standard output. This file: the
// command line, and the clients served one after another.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "daemon.h"
#include "replay.h"
#include "session.h"

namespace zvt_simulator {
namespace {

const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> kOptions = with_help_options({
        {"--socket", "PATH",
         "listen here (default $ZVT_SOCKET, else\n/data/zvt/socket); refuses a path where a "
         "daemon\nlistens or that is not a socket; creates its\nfolder (mode 755) when missing"},
        {"--socket-mode", "MODE", "the socket's mode, octal (default 600: the owner\nonly)"},
        {"--respond", "CMD=ANSWER",
         "answer CMD with failure, not-supported, ok or a\nnumeric response code; reply items "
         "are still sent,\nevents and state changes only for ok"},
        {"--fault", "CMD=FAULT",
         "on CMD: close-event (close the event channel, then\nanswer), close-command (close the "
         "command channel\nwithout answering) or stall (never answer)"},
        {"--test-result", "TEST=RESULT[:QUALIFIER]",
         "the result (and qualifier) word of a test's event\n(default 0 and 0 for every test)"},
        {"--frame-rate", "HZ", "subscription frames per second (default 10)"},
        {"--dimensions", "WxH", "sensor width and height, 1 to 255 each (default\n128x160)"},
        {"--enrolled", "ID",
         "an enrolled user identifier (text, or hex:...);\nrepeatable, replaces the default "
         "\"owner\""},
        {"--finger-ids", "LIST",
         "comma-separated finger identifiers that the legacy\nupgrade reports (default 7,8,9; "
         "empty for none)"},
        {"--derived-answers", nullptr,
         "answers a client can tell apart: the key K is the\n32-bit FNV-1a of the command word's "
         "4 bytes and of\nthe payload bytes as they arrived (length words\nincluded), then "
         "MurmurHash3's 32-bit finaliser;\nthe response code is OK, FAILURE or\nNOT_SUPPORTED "
         "for K%3 = 0, 1, 2 (--respond still\nwins); pre-upgrade replies K<<32 | ~K; upgrade\n"
         "replies K%6 identifiers K+1, K+2, ...; the\nnavigation record has flag words 0-2 = "
         "bits 0-2\nof K, words 16-17 = bits 3-4 of K, word i = K+i"},
        {"--sequence-events", nullptr,
         "each event sent on a channel takes the next number\nS (1, 2, ...); with M = "
         "S*2654435761 mod 2^32 the\npayload becomes: authenticated: S, S<<32|M, its\n"
         "complement, S%32 bytes; auth info: S; test results:\nqualifier 0, result S; "
         "subscription: state M,\nsequence S, S%64 and S%16 bytes; a block's byte i\nis M+i mod "
         "256. Validity, dimensions and injection\nrequests keep their payload (and take a "
         "number)"},
        {"--event-rate", "HZ",
         "a steady stream of random events (every kind but\nthe injection request) per client "
         "(default 0: none)"},
        {"--seed", "N", "the stream's seed (default 1); client n uses N+n"},
        {"--replay", "FILE",
         "play the daemon's side of a capture (zvt_trace\n--capture): each recorded session to "
         "the next\nclient, then exit; a command or injection answer\nthat differs from the "
         "capture ends the replay\n(exit 9)"},
        {"--replay-pace", "PACE",
         "recorded (the default: events at their recorded\ntimes in the session) or asap (as "
         "fast as the\nclient reads)"},
        {"--json", nullptr, "help, version, usage errors and a failed start as\nJSON"},
    });
    return kOptions;
}

std::string usage_text() {
    return help_screen(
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
        {kExitOk, kExitUsage, kExitFile, kExitPathTaken, kExitListen, kExitReplayMismatch}, true);
}

bool parse_word(const std::string &text, uint32_t *word) {
    int64_t value;
    if (!parse_integer(text, INT32_MIN, UINT32_MAX, &value)) return false;
    *word = static_cast<uint32_t>(value);
    return true;
}

// "CMD=SETTING" of --respond, --fault and --test-result; "" or the usage error.
std::string take_command_setting(const Token &token, Options *options) {
    static const std::map<std::string, uint32_t> kAnswers = {
        {"failure", ZVTE_RESPONSE_FAILURE},
        {"not-supported", ZVTE_RESPONSE_NOT_SUPPORTED},
        {"ok", ZVTE_RESPONSE_OK}};
    static const std::map<std::string, Fault> kFaults = {{"close-event", Fault::kCloseEvent},
                                                         {"close-command", Fault::kCloseCommand},
                                                         {"stall", Fault::kStall}};
    const std::string &value = token.value;
    const char *form = token.name == "--respond" ? "CMD=ANSWER"
                       : token.name == "--fault" ? "CMD=FAULT"
                                                 : "TEST=RESULT[:QUALIFIER]";
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0)
        return token.name + " expects " + form + ", not '" + value + "'";
    const std::string key = value.substr(0, equals), setting = value.substr(equals + 1);
    const Command *command = find_command(key);
    if (command == nullptr) return "unknown command '" + key + "'";
    if (token.name == "--respond") {
        uint32_t &code = options->responses[command->word];
        const auto named = kAnswers.find(setting);
        if (named != kAnswers.end()) code = named->second;
        if (named != kAnswers.end() || parse_word(setting, &code)) return "";
        return "unknown answer '" + setting + "' (failure, not-supported or a number)";
    }
    if (token.name == "--fault") {
        const auto named = kFaults.find(setting);
        if (named == kFaults.end())
            return "unknown fault '" + setting + "' (close-event, close-command or stall)";
        options->faults[command->word] = named->second;
        return "";
    }
    const zvt_protocol::Event *event = event_of(*command);
    if (event == nullptr || event->delivery != Delivery::kTestResult)
        return "'" + key + "' is not a sensor test";
    const std::vector<std::string> words = split(setting, ':');
    std::pair<uint32_t, uint32_t> result(0, 0);  // qualifier, result
    if (words.empty() || words.size() > 2 || !parse_word(words[0], &result.second) ||
        (words.size() == 2 && !parse_word(words[1], &result.first))) {
        return "--test-result expects TEST=RESULT[:QUALIFIER], not '" + value + "'";
    }
    options->test_results[command->word] = result;
    return "";
}

std::string take_numbers(const Token &token, Options *options) {
    const std::string &name = token.name, &value = token.value;
    int64_t number, width, height;
    if (name == "--frame-rate" && !parse_decimal(value, 0.01, 1000.0, &options->frame_rate))
        return "--frame-rate expects a number of frames per second from 0.01 to 1000";
    if (name == "--event-rate" && !parse_decimal(value, 0, 100000.0, &options->event_rate))
        return "--event-rate expects a number of events per second from 0 to 100000";
    if (name == "--seed" && !parse_integer(value, 0, INT64_MAX, &number))
        return "--seed expects a number from 0 to 2^63-1";
    if (name == "--seed") options->seed = static_cast<uint64_t>(number);
    if (name == "--dimensions") {
        const size_t x = value.find('x');
        if (x == std::string::npos || !parse_integer(value.substr(0, x), 1, 255, &width) ||
            !parse_integer(value.substr(x + 1), 1, 255, &height)) {
            return "--dimensions expects WIDTHxHEIGHT, each from 1 to 255";
        }
        options->width = static_cast<uint8_t>(width);
        options->height = static_cast<uint8_t>(height);
    }
    if (name == "--finger-ids") options->finger_ids.clear();
    for (const std::string &part :
         name == "--finger-ids" ? split(value, ',') : std::vector<std::string>()) {
        uint32_t id;
        if (!parse_word(part, &id))
            return "--finger-ids expects comma-separated numbers, not '" + value + "'";
        options->finger_ids.push_back(id);
    }
    return "";
}

std::string take_option(const Token &token, Options *options, bool *enrolled_given) {
    const std::string &name = token.name, &value = token.value;
    if (name == "--derived-answers") options->derived_answers = true;
    if (name == "--sequence-events") options->sequence_events = true;
    if (name == "--socket") options->socket_path = value;
    if (name == "--socket" && value.empty()) return "--socket needs a path";
    if (name == "--socket-mode") return take_socket_mode(value, &options->socket_mode);
    if (name == "--replay") options->replay_path = value;
    if (name == "--replay" && value.empty()) return "--replay needs a capture file";
    if (name == "--replay-pace" && value != "recorded" && value != "asap")
        return "--replay-pace expects recorded or asap, not '" + value + "'";
    if (name == "--replay-pace") options->replay_asap = value == "asap";
    if (name == "--respond" || name == "--fault" || name == "--test-result")
        return take_command_setting(token, options);
    if (name == "--enrolled") {
        Bytes id;
        if (!parse_bytes(value, &id) || id.empty())
            return "--enrolled expects a non-empty identifier";
        if (!*enrolled_given) options->enrolled.clear();
        *enrolled_given = true;
        options->enrolled.push_back(id);
    }
    return take_numbers(token, options);
}

Asked parse(int argc, char **argv, Options *options, std::string *error) {
    options->socket_path = default_socket_path();
    bool enrolled_given = false;
    const Asked asked = parse_options(
        argc, argv, option_table(),
        [&](const Token &token) { return take_option(token, options, &enrolled_given); }, error);
    if (asked != Asked::kRun) return asked;
    *error = listen_path_problem(options->socket_path);
    return error->empty() ? asked : Asked::kUsageError;
}

// The clients one after another, until a stop.
int serve_clients(const Options &options, zvte_socket_t *listener) {
    watch_endpoint(listener);
    Daemon daemon(options);
    log_line("listening on " + options.socket_path + " (sensor " + std::to_string(options.width) +
             "x" + std::to_string(options.height) + ")");
    int code = kExitOk;
    for (int clients = 0; stop_count() == 0;) {
        const int ready = zvte_socket_poll(listener, POLLIN);
        if (stop_count() > 0) break;
        if (ready != POLLIN) {
            log_line("waiting for clients failed with " + std::to_string(ready));
            code = kExitListen;
            break;
        }
        zvte_socket_t *command = zvte_socket_accept(listener);
        if (command != nullptr) serve_client(++clients, command, daemon);  // else it went first
    }
    leave_endpoint(listener);
    zvte_socket_delete(listener);
    return code;
}

int serve(const Options &options) {
    std::string error;
    // A capture is read and checked whole before the path is claimed.
    std::vector<ReplaySession> sessions;
    const bool replaying = !options.replay_path.empty();
    if (replaying && !load_replay(options.replay_path, &sessions, &error))
        return fail(kTool, kExitFile, error);
    // 0755, as a daemon's run folder: a service of another user may reach the socket.
    if (!make_socket_folder(options.socket_path, 0755, &error))
        return fail(kTool, kExitListen, error);
    SocketPath path(options.socket_path);
    const Claim claim = path.claim(&error);
    if (claim != Claim::kFree) return fail(kTool, claim_exit_code(claim), error);
    SocketAccess access;
    access.mode = options.socket_mode;
    // Backlog 1, as the library's listening endpoint has, which then carries the socket.
    UniqueFd fd = path.listen(1, access, &error);
    zvte_socket_t *listener = fd && !replaying ? zvte_socket_from_sockfd(fd.release()) : nullptr;
    if (!fd && listener == nullptr) {
        if (error.empty())
            error = "cannot listen on " + options.socket_path + ": " + strerror(errno);
        path.remove_own();
        return fail(kTool, kExitListen, error);
    }
    if (replaying) {
        log_line("listening on " + options.socket_path + " (replaying " + options.replay_path +
                 ", " + std::to_string(sessions.size()) + " session(s))");
    }
    const int code = replaying ? play_replay(sessions, options.replay_asap, fd.get())
                               : serve_clients(options, listener);
    if (stop_signal() != 0) log_line("stopping on " + signal_name(stop_signal()));
    // Only its own socket: another daemon may have taken the path over since.
    log_line(path.remove_own() ? "stopped; removed " + options.socket_path
                               : "stopped; " + options.socket_path +
                                     " is no longer the socket it created, left it alone");
    return code;
}

}  // namespace
}  // namespace zvt_simulator

int main(int argc, char **argv) {
    zvt_simulator::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_simulator::kTool,
        [&](std::string *error) { return zvt_simulator::parse(argc, argv, &options, error); },
        zvt_simulator::usage_text, [&] { return zvt_simulator::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}
