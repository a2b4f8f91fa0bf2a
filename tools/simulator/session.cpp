// One client of the simulator: every command read, answered and followed by its effects from the
// protocol description.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "runtime.h"
#include "simulator.h"

namespace zvt_simulator {

using zvt_tools::Kind;

namespace {

// How long a client that has gone leaves the event thread to take what it sent last.
constexpr std::chrono::milliseconds kEventGrace(1000);
// No command carries more than this in one block; a longer length word is a broken client.
constexpr uint32_t kMaxBlock = 1u << 20;

// 64-bit FNV-1a: stable identifiers and tokens derived from what the client sent.
uint64_t fnv1a(const Bytes &bytes, uint64_t hash = 0xcbf29ce484222325ULL) {
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
    return hash;
}

}  // namespace

Session::Session(int client, zvte_socket_t *command, Daemon &daemon)
    : client_(client), command_(command), daemon_(daemon), events_(client, daemon) {
    zvt_tools::watch_endpoint(command_);
}

Session::~Session() {
    events_.close();
    zvt_tools::leave_endpoint(command_);
    zvte_socket_delete(command_);
}

void Session::run() {
    if (!pass_event_channel()) return;
    for (;;) {
        uint32_t word;
        const int status = zvte_socket_read(command_, &word, sizeof(word));
        if (status != 0) return disconnected(status, nullptr);
        served_ = true;
        if (!serve(word)) return;
    }
}

void Session::disconnected(int status, const char *during) {
    const std::string client = "client " + std::to_string(client_);
    if (status == 1) {
        events_.close(kEventGrace);
        log_line(client + " disconnected" +
                 (during ? std::string(" in the middle of ") + during : ""));
    } else if (status == -ECONNRESET && !served_) {
        // It left with the descriptor message unread: a bare probe.
        log_line(client + ": closed before taking the event channel");
    } else if (zvt_tools::stop_count() == 0) {
        log_line(client + (during ? std::string(": reading ") + during : ": command channel") +
                 " failed with " + zvt_tools::status_name(status));
    }
}

bool Session::pass_event_channel() {
    const std::string client = "client " + std::to_string(client_);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log_line(client + ": cannot make the event channel: " + strerror(errno));
        return false;
    }
    const zvt_tools::UniqueFd theirs(pair[1]);
    // The endpoint takes our end over, also when it fails.
    zvte_socket_t *event = zvte_socket_from_sockfd(pair[0]);
    const int status = event == nullptr ? -errno : zvte_socket_send_fd(command_, theirs.get());
    if (status != 0) {
        zvte_socket_delete(event);
        log_line(client + (status == -EPIPE || status == -ECONNRESET
                               ? ": closed before taking the event channel"
                               : ": passing the event channel failed with " +
                                     zvt_tools::status_name(status)));
        return false;
    }
    events_.open(event);
    log_line(client + " connected; event channel passed");
    return true;
}

int Session::read_payload(const Command &command, std::vector<Value> *payload, Bytes *raw) {
    for (const zvt_tools::Item &item : command.payload) {
        const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
        uint32_t length = item.kind == Kind::kCounted
                              ? static_cast<uint32_t>(payload->back().number) * 4
                              : zvt_protocol::fixed_width(item);
        if (block) {
            int status = zvte_socket_read(command_, &length, sizeof(length));
            if (status != 0) return status;
            zvt_tools::append_number(raw, length, 4);
            if (length > kMaxBlock) {
                log_line("client " + std::to_string(client_) + ": a block of " +
                         std::to_string(length) + " bytes is more than any command carries");
                return -EMSGSIZE;
            }
        }
        Bytes bytes(length);
        const int status = zvte_socket_read(command_, bytes.data(), length);
        if (status != 0) return status;
        raw->insert(raw->end(), bytes.begin(), bytes.end());
        const bool fixed = !block && item.kind != Kind::kRecord && item.kind != Kind::kCounted;
        payload->push_back(
            fixed ? zvt_tools::number_value(item, zvt_tools::little_endian(bytes.data(), length))
                  : zvt_tools::bytes_value(item, bytes));
    }
    return 0;
}

bool Session::serve(uint32_t word) {
    const std::string client = "client " + std::to_string(client_);
    const Command *command = zvt_tools::find_command(word);
    if (command == nullptr) {
        // The frame of an unknown command is unknown too: answer and hope nothing follows.
        log_line(client + ": unknown command word " + std::to_string(static_cast<int32_t>(word)));
        return answer({}, ZVTE_RESPONSE_NOT_SUPPORTED) == 0;
    }
    std::vector<Value> payload;
    Bytes request;  // the command word and the payload as it arrived, for --derived-answers
    zvt_tools::append_number(&request, word, 4);
    const int status = read_payload(*command, &payload, &request);
    if (status != 0) {
        disconnected(status, command->name);
        return false;
    }
    log_line(client + ": command " + command->name + " (" + std::to_string(word) + ")" +
             (payload.empty() ? "" : ": " + shown(payload)));
    if (!fault(*command)) return false;
    std::vector<Value> reply = daemon_.reply(*command);
    uint32_t code = ZVTE_RESPONSE_OK;
    if (daemon_.options.derived_answers) {
        const uint32_t key = request_key(request);
        code = derived_response(key);
        derive_reply(key, &reply);
    }
    const auto response = daemon_.options.responses.find(word);
    if (response != daemon_.options.responses.end()) code = response->second;
    // Once a client has read OK to a stop, no new frame is begun.
    if (code == ZVTE_RESPONSE_OK && word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION)
        events_.stop_subscription();
    if (answer(reply, code) != 0) return false;
    if (code == ZVTE_RESPONSE_OK) effects(*command, payload);
    return true;
}

// Applies a --fault for the command; false when the connection is over.
bool Session::fault(const Command &command) {
    const auto found = daemon_.options.faults.find(command.word);
    if (found == daemon_.options.faults.end()) return true;
    const std::string client = "client " + std::to_string(client_) + ": fault ";
    switch (found->second) {
        case Fault::kStall: {
            log_line(client + "stall on " + command.name + ": not answering");
            uint8_t byte;
            int status;
            while ((status = zvte_socket_read(command_, &byte, 1)) == 0) {}
            if (status == 1) disconnected(status, nullptr);
            return false;
        }
        case Fault::kCloseCommand:
            log_line(client + "close-command on " + command.name +
                     ": closing the command channel without a response");
            return false;
        case Fault::kCloseEvent:
            log_line(client + "close-event on " + command.name + ": closing the event channel");
            events_.close();
            return true;
    }
    return true;
}

int Session::answer(const std::vector<Value> &reply, uint32_t code) {
    const std::string client = "client " + std::to_string(client_);
    const Bytes wire = zvt_tools::encode(reply);
    int status = zvte_socket_write(command_, wire.data(), wire.size());
    if (status == 0) status = zvte_socket_write(command_, &code, sizeof(code));
    if (status != 0) {
        if (zvt_tools::stop_count() == 0) {
            log_line(client + ": sending the response failed with " +
                     zvt_tools::status_name(status));
        }
        return status;
    }
    if (!reply.empty()) log_line(client + ": reply items: " + shown(reply));
    log_line(client + ": response " + zvt_tools::response_name(code));
    return 0;
}

// What a command answered OK does: a record it carries is kept, and its event follows.
void Session::effects(const Command &command, const std::vector<Value> &payload) {
    daemon_.keep(payload);
    const zvt_protocol::Event *event = zvt_tools::event_of(command);
    if (event == nullptr) return;
    const Options &options = daemon_.options;
    switch (event->delivery) {
        case zvt_protocol::Delivery::kTestResult: {
            const auto found = options.test_results.find(command.word);
            const TestResult result =
                found != options.test_results.end() ? found->second : TestResult();
            return events_.post(make_event(event->word, {result.qualifier, result.result}));
        }
        case zvt_protocol::Delivery::kDimensions:
            return events_.post(make_event(event->word, {daemon_.width, daemon_.height}));
        case zvt_protocol::Delivery::kValidity: {
            bool valid = false;
            for (const Bytes &enrolled : options.enrolled)
                valid = valid || enrolled == payload[0].bytes;
            return events_.post(make_event(event->word, {valid ? 1u : 0u}));
        }
        case zvt_protocol::Delivery::kAuthentication:
            return verify(payload[0].bytes, payload[1].bytes);
        case zvt_protocol::Delivery::kImages: return events_.start_subscription();
        case zvt_protocol::Delivery::kInjection: return events_.post(make_event(event->word, {}));
        case zvt_protocol::Delivery::kAuthenticationInfo: return;
    }
}

// A good image (info 0), then for an enrolled user result 0, the finger (its 1-based place in the
// enrolled list), a secure id and a 16-byte token; for anyone else result 1 and nothing.
void Session::verify(const Bytes &user, const Bytes &label) {
    const uint64_t count = ++daemon_.verifications;
    events_.post(make_event(ZVTE_CB_AUTHENTICATED_INFO, {0}));
    uint64_t finger = 0;
    for (size_t i = 0; i < daemon_.options.enrolled.size(); ++i) {
        if (daemon_.options.enrolled[i] == user) finger = i + 1;
    }
    if (finger == 0) return events_.post(make_event(ZVTE_CB_AUTHENTICATED, {1, 0, 0}, {Bytes()}));
    const uint64_t secure_id = fnv1a(user);
    Bytes token;
    zvt_tools::append_number(&token, fnv1a(label, secure_id), 8);
    zvt_tools::append_number(&token, count, 8);
    events_.post(make_event(ZVTE_CB_AUTHENTICATED, {0, finger, secure_id}, {token}));
}

}  // namespace zvt_simulator
