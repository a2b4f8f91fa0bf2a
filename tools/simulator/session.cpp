/*
 * Serves one client from connection to disconnection. run passes the event channel first, then
 * reads command words and hands each to serve. serve has prepare read the payload and describe the
 * exchange, applies the configured fault, derived answer and response code, and sends the reply
 * through answer. Events go out through events_, to which stream_ adds random ones, so stream_
 * stops before events_ closes. The settings in state_ outlive the session, while payload_ holds
 * the bytes of the current command only.
 */
#include "session.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "protocol.h"
#include "records.h"
#include "text.h"

namespace zvt_simulator {

using zvt_tools::hex_word;
using zvt_tools::printable_bytes;
using zvt_tools::response_name;
using zvt_tools::status_name;

namespace {

// How long a client that has gone leaves the event thread to take what it sent last.
constexpr std::chrono::milliseconds kEventGrace(1000);

// No command carries more than this in one block; a larger length word means a broken client.
constexpr uint32_t kMaxBlock = 1u << 20;

// Legacy database format that the pre-upgrade value reports in its high 32 bits.
constexpr uint64_t kLegacyFormat = 2;

// Result words of the authenticated event and the info word that precedes it.
constexpr uint32_t kAuthenticated = 0;
constexpr uint32_t kNotRecognised = 1;
constexpr uint32_t kGoodImage = 0;

using zvt_tools::append_bytes;

// 64-bit FNV-1a: stable identifiers and tokens derived from what the client sent.
uint64_t fnv1a(const Bytes &bytes, uint64_t hash = 0xcbf29ce484222325ULL) {
    // XOR, then multiply modulo 2^64. Passing an earlier hash as the start value chains two
    // inputs, and empty input returns the start value unchanged.
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
    return hash;
}

std::string quoted(const Bytes &bytes) { return "\"" + printable_bytes(bytes) + "\""; }

}  // namespace

// Takes over command, which the destructor deletes. The client number is added to the seed so that
// clients get different event streams: seed 1 gives client 2 the seed 3.
Session::Session(int client, zvte_socket_t *command, const Options &options,
                 const Sensor &sensor, DaemonState &state, Shutdown &shutdown)
    : client_(client),
      command_(command),
      options_(options),
      sensor_(sensor),
      state_(state),
      shutdown_(shutdown),
      events_(client, sensor, options.frame_rate, shutdown),
      stream_(events_, sensor, options.event_rate, options.seed + static_cast<uint64_t>(client)) {
    events_.set_sequenced(options.sequence_events);
    shutdown_.watch(command_);
}

// Also runs when pass_event_channel failed and after run has already stopped both parts, so stop
// and close must bear being repeated or called before any start. The socket is unwatched before it
// is deleted so that shutdown_ is not left with a dead pointer.
Session::~Session() {
    stream_.stop();
    events_.close();
    shutdown_.unwatch(command_);
    zvte_socket_delete(command_);
}

// Returns when the client goes, the channel fails, or serve asks for the end; main then accepts
// the next client.
void Session::run() {
    if (!pass_event_channel()) return;
    for (;;) {
        uint32_t word;
        // Status 0 means the whole word arrived, 1 that the client closed the channel, and other
        // values are errors.
        const int status = zvte_socket_read(command_, &word, sizeof(word));
        if (status == 1) {
            // Only an orderly disconnect gets the grace period; the other ways out close the event
            // channel at once, below the loop.
            events_.close(kEventGrace);
            log_line("client %d disconnected", client_);
            break;
        }
        if (status != 0) {
            // A failed read is expected once a stop was requested, so it is not logged then.
            if (!shutdown_.requested()) {
                log_line("client %d: command channel failed with %s", client_,
                         status_name(status).c_str());
            }
            break;
        }
        if (!serve(word)) break;
    }
    stream_.stop();
    events_.close();
}

// Makes a connected socket pair, keeps one end as the event channel and sends the other to the
// client over the command channel. On failure it releases both ends and returns false, and no
// command is read.
bool Session::pass_event_channel() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        log_line("client %d: cannot make the event channel: %s", client_, strerror(errno));
        return false;
    }
    // The endpoint takes our end over, also when it fails.
    zvte_socket_t *event = zvte_socket_from_sockfd(pair[0]);
    if (event == nullptr) {
        log_line("client %d: cannot make the event channel: %s", client_, strerror(errno));
        close(pair[1]);
        return false;
    }
    const int status = zvte_socket_send_fd(command_, pair[1]);
    // The client receives its own descriptor for this end. Keeping ours open would hide the
    // client's closing of the channel from the event side.
    close(pair[1]);
    if (status == -EPIPE || status == -ECONNRESET) {
        // A bare probe, or a client that gave up before it was served.
        log_line("client %d: closed before taking the event channel", client_);
        zvte_socket_delete(event);
        return false;
    }
    if (status != 0) {
        log_line("client %d: passing the event channel failed with %s", client_,
                 status_name(status).c_str());
        zvte_socket_delete(event);
        return false;
    }
    // events_ takes the endpoint over here; until now each failure path had to delete it. The
    // stream starts last because it posts to events_.
    events_.open(event);
    log_line("client %d connected; event channel passed", client_);
    stream_.start();
    return true;
}

// Returns false when the session must end. The payload is read in full before any fault or answer,
// so that the next read in run starts at a command word.
bool Session::serve(uint32_t word) {
    const zvt_tools::CommandInfo *info = zvt_tools::find_command(word);
    if (info == nullptr) {
        // The frame of an unknown command is unknown too: answer and hope nothing follows.
        log_line("client %d: unknown command word %d", client_, static_cast<int32_t>(word));
        return answer(Exchange(), ZVTE_RESPONSE_NOT_SUPPORTED) == 0;
    }

    Exchange exchange;
    payload_.clear();
    const int status = prepare(word, &exchange);
    if (status != 0) return log_read_failure(status, info->name);
    if (exchange.detail.empty()) {
        log_line("client %d: command %s (%u)", client_, info->name, word);
    } else {
        log_line("client %d: command %s (%u): %s", client_, info->name, word,
                 exchange.detail.c_str());
    }

    const auto fault = options_.faults.find(word);
    // Stall and close-command end the session without an answer; close-event goes on to answer as
    // usual.
    if (fault != options_.faults.end()) {
        switch (fault->second) {
            case Fault::kStall:
                log_line("client %d: fault stall on %s: not answering", client_, info->name);
                stall();
                return false;
            case Fault::kCloseCommand:
                log_line("client %d: fault close-command on %s: closing the command channel "
                         "without a response",
                         client_, info->name);
                return false;
            case Fault::kCloseEvent:
                log_line("client %d: fault close-event on %s: closing the event channel",
                         client_, info->name);
                events_.close();
                break;
        }
    }

    uint32_t code = ZVTE_RESPONSE_OK;
    if (options_.derived_answers) {
        // The key covers the command word and the raw payload, including length words, so equal
        // requests get equal answers.
        const uint32_t key = request_key(word, payload_);
        code = derived_response(key);
        derive_reply(word, key, &exchange.reply, &exchange.reply_detail);
    }
    // Looked up after the derived code so that --respond has the last word. It replaces the code
    // only: the reply items stay as they are.
    const auto response = options_.responses.find(word);
    if (response != options_.responses.end()) code = response->second;
    // before_ok takes effect before the client can see the OK, on_ok after the response has been
    // written. With any other code neither runs, so a forced failure posts no events and changes
    // no state.
    if (code == ZVTE_RESPONSE_OK && exchange.before_ok) exchange.before_ok();
    if (answer(exchange, code) != 0) return false;
    if (code == ZVTE_RESPONSE_OK && exchange.on_ok) exchange.on_ok();
    return true;
}

// Sends the reply items first and the response code last, whatever the code is. A nonzero return
// makes serve end the session, since the client may have received only part of the answer.
int Session::answer(const Exchange &exchange, uint32_t code) {
    int status = zvte_socket_write(command_, exchange.reply.data(), exchange.reply.size());
    if (status == 0) status = zvte_socket_write(command_, &code, sizeof(code));
    if (status != 0) {
        if (!shutdown_.requested()) {
            log_line("client %d: sending the response failed with %s", client_,
                     status_name(status).c_str());
        }
        return status;
    }
    if (!exchange.reply.empty()) {
        log_line("client %d: reply items: %s", client_, exchange.reply_detail.c_str());
    }
    log_line("client %d: response %s", client_, response_name(code).c_str());
    return 0;
}

// Reads the payload and fills in the log text, the reply and the actions to run around an OK; it
// does not answer. The command must be in the protocol table, which serve has checked. A nonzero
// status comes from reading the payload.
int Session::prepare(uint32_t command, Exchange *exchange) {
    // The sensor tests, as the protocol table names them by their result event.
    const zvt_tools::CommandInfo *info = zvt_tools::find_command(command);
    // Sensor tests return before read_items, so no payload is read for them.
    if (zvt_tools::is_test_result_event(info->event)) {
        exchange->on_ok = [this, command] { post_test_result(command); };
        return 0;
    }
    std::vector<Bytes> items;
    const int status = read_items(info->payload, &items);
    if (status != 0) return status;
    // Reads item i as a little-endian 32-bit number; the item must hold at least four bytes.
    const auto word = [&items](size_t i) {
        return static_cast<uint32_t>(zvt_tools::little_endian(items[i].data(), 4));
    };
    switch (command) {
        case ZVTE_CMD_VERIFY_USER: {
            const Bytes &user = items[0], &label = items[1];
            exchange->detail = "user id " + quoted(user) + ", label " + quoted(label);
            uint64_t finger = 0;
            // A finger is the 1-based position among the enrolled identifiers, and 0 means not
            // found. If an identifier is enrolled twice, the last position counts.
            for (size_t i = 0; i < options_.enrolled.size(); ++i) {
                if (options_.enrolled[i] == user) finger = i + 1;
            }
            // Captures copies, because items is gone by the time serve runs this.
            exchange->on_ok = [this, user, label, finger] {
                // Counts unrecognised users too, but only requests answered with OK. The count
                // lives in the daemon's state, so it goes on rising across clients.
                const uint64_t count = ++state_.verifications;
                events_.post(Event(ZVTE_CB_AUTHENTICATED_INFO, "info 0 (good image)")
                                 .add(kGoodImage));
                if (finger == 0) {
                    events_.post(Event(ZVTE_CB_AUTHENTICATED,
                                       "result 1 (not recognised), finger 0, secure id 0, "
                                       "token 0 bytes")
                                     .add(kNotRecognised)
                                     .add(0)
                                     .add(0)
                                     .add(Bytes()));
                    return;
                }
                // The same user identifier gives the same secure id in every session.
                const uint64_t secure_id = fnv1a(user);
                Bytes token;
                // The label's hash starts from the secure id, so this half depends on both user
                // and label. The count that follows makes repeated verifications differ; the two
                // 64-bit values give 16 bytes.
                append_bytes(&token, fnv1a(label, secure_id));
                append_bytes(&token, count);
                events_.post(Event(ZVTE_CB_AUTHENTICATED,
                                   "result 0 (authenticated), finger " + std::to_string(finger) +
                                       ", secure id " + hex_word(secure_id, 16) + ", token " +
                                       std::to_string(token.size()) + " bytes")
                                 .add(kAuthenticated)
                                 .add(finger)
                                 .add(secure_id)
                                 .add(token));
            };
            break;
        }
        case ZVTE_CMD_IS_USER_ID_VALID: {
            const Bytes &user = items[0];
            exchange->detail = "user id " + quoted(user);
            uint8_t valid = 0;
            for (const Bytes &enrolled : options_.enrolled) {
                if (enrolled == user) valid = 1;
            }
            exchange->on_ok = [this, valid] {
                events_.post(
                    Event(ZVTE_CB_IS_USER_ID_VALID, "valid " + std::to_string(valid)).add(valid));
            };
            break;
        }
        case ZVTE_CMD_CAPTURE: {
            const uint32_t flags = word(0);
            // The two lowest bits are logged separately: flags 2 reads as first 0, second 1. The
            // command has no further effect.
            exchange->detail = "flags " + std::to_string(flags) + " (first " +
                               std::to_string(flags & 1) + ", second " +
                               std::to_string((flags >> 1) & 1) + ")";
            break;
        }
        case ZVTE_CMD_START_IMAGESUBSCRIPTION:
            // Started after the OK is written, whereas the stop below happens before it: frames
            // should not come ahead of the answer that permits them, nor go on after the one that
            // ends them.
            exchange->on_ok = [this] { events_.start_subscription(); };
            break;
        case ZVTE_CMD_STOP_IMAGESUBSCRIPTION:
            exchange->before_ok = [this] { events_.stop_subscription(); };
            break;
        case ZVTE_CMD_GET_SENSOR_DIMENSIONS:
            exchange->on_ok = [this] {
                events_.post(Event(ZVTE_CB_GETSENSORDIMENSIONSRESULT,
                                   "width " + std::to_string(sensor_.width) + ", height " +
                                       std::to_string(sensor_.height))
                                 .add(sensor_.width)
                                 .add(sensor_.height));
            };
            break;
        case ZVTE_CMD_START_IMAGEINJECTION:
            exchange->on_ok = [this] { events_.request_injection(); };
            break;
        case ZVTE_CMD_LEGACY_DB_PRE_UPGRADE: {
            const uint64_t templates = options_.finger_ids.size();
            // The format fills the high half and the number of templates the low half: three
            // finger identifiers give 0x0000000200000003.
            const uint64_t value = (kLegacyFormat << 32) | templates;
            append_bytes(&exchange->reply, value);
            exchange->reply_detail = "value " + hex_word(value, 16) + " (format " +
                                     std::to_string(kLegacyFormat) + ", " +
                                     std::to_string(templates) + " templates)";
            break;
        }
        case ZVTE_CMD_LEGACY_DB_UPGRADE: {
            const Bytes &data = items[0];
            const uint32_t value = word(1);
            Bytes &text = items[2];
            // One trailing NUL is removed for the log text only. payload_ keeps the bytes as they
            // arrived, so a derived key is not affected.
            const bool terminated = !text.empty() && text.back() == 0;
            if (terminated) text.pop_back();
            exchange->detail = "data " + quoted(data) + ", value " +
                               std::to_string(static_cast<int32_t>(value)) + ", string " +
                               quoted(text) + (terminated ? "" : " (no terminating NUL)");
            const uint32_t count = static_cast<uint32_t>(options_.finger_ids.size());
            // The count goes first so that the client knows how many identifiers follow: the
            // default list is sent as 3, 7, 8, 9.
            append_bytes(&exchange->reply, count);
            std::string ids;
            for (uint32_t id : options_.finger_ids) {
                append_bytes(&exchange->reply, id);
                ids += (ids.empty() ? ": " : ", ") + std::to_string(id);
            }
            exchange->reply_detail = std::to_string(count) + " finger identifiers" + ids;
            break;
        }
        case ZVTE_CMD_SET_NAVIGATION_ENABLED: {
            exchange->detail = "enabled " + std::to_string(word(0));
            break;
        }
        case ZVTE_CMD_CONFIG_NAVIGATION: {
            zvte_navigation_config config;
            memcpy(&config, items[0].data(), sizeof(config));
            exchange->detail = zvt_tools::join_fields(zvt_tools::navigation_fields(config));
            // Stored only after an OK has been sent, so a forced failure leaves the previous
            // settings in place.
            exchange->on_ok = [this, config] { state_.navigation = config; };
            break;
        }
        case ZVTE_CMD_GET_NAVIGATION_CONFIG:
            // Returns what the last accepted configuration set, possibly by an earlier client, or
            // the values of initial_state.
            append_bytes(&exchange->reply, state_.navigation);
            exchange->reply_detail =
                zvt_tools::join_fields(zvt_tools::navigation_fields(state_.navigation));
            break;
        case ZVTE_CMD_GET_SENSOR_INFO:
            append_bytes(&exchange->reply, sensor_.info);
            exchange->reply_detail =
                zvt_tools::join_fields(zvt_tools::sensor_info_fields(sensor_.info));
            break;
        default:  // authenticator-cancel, sensor-test-cancel, stop-imageinjection
            break;
    }
    return 0;
}

// Posts the configured words for this test, or 0 and 0 if there are none. The qualifier goes
// before the result, the reverse of the command line.
void Session::post_test_result(uint32_t command) {
    TestResult result;
    const auto configured = options_.test_results.find(command);
    if (configured != options_.test_results.end()) result = configured->second;
    const int32_t event = zvt_tools::find_command(command)->event;
    events_.post(Event(event, "qualifier " + std::to_string(result.qualifier) + ", result " +
                                  std::to_string(result.result))
                     .add(result.qualifier)
                     .add(result.result));
}

// Payload reads go through here so that payload_ collects the exact bytes for request_key. Nothing
// is added when the read fails.
int Session::read_payload(void *destination, size_t length) {
    const int status = zvte_socket_read(command_, destination, length);
    if (status == 0) {
        const auto *bytes = static_cast<const uint8_t *>(destination);
        payload_.insert(payload_.end(), bytes, bytes + length);
    }
    return status;
}

// Reads the items in table order. A block brings its own length word, which replaces the table's
// size; other kinds have the table's fixed size. A block holding "owner" adds 9 bytes to payload_:
// 4 for the length and 5 for the text.
int Session::read_items(const zvt_tools::ItemList &items, std::vector<Bytes> *values) {
    for (int i = 0; i < items.count; ++i) {
        uint32_t length = items.items[i].size;
        if (items.items[i].kind == zvt_tools::ItemKind::kBlock) {
            const int status = read_payload(&length, sizeof(length));
            if (status != 0) return status;
            // Checked before the buffer is allocated; exactly 1048576 bytes still pass. The error
            // ends the session, because the unread block would otherwise be taken for command
            // words.
            if (length > kMaxBlock) {
                log_line("client %d: a block of %u bytes is more than any command carries",
                         client_, length);
                return -EMSGSIZE;
            }
        }
        values->emplace_back(length);
        const int status = read_payload(values->back().data(), length);
        if (status != 0) return status;
    }
    return 0;
}

// Reads and drops whatever arrives, so that the client's disconnection is noticed while it gets no
// answer. Returns on a disconnect, with the same grace period as in run, or when the read fails.
void Session::stall() {
    uint8_t byte;
    int status;
    while ((status = zvte_socket_read(command_, &byte, 1)) == 0) {
    }
    if (status == 1) {
        events_.close(kEventGrace);
        log_line("client %d disconnected", client_);
    }
}

// Always returns false so that serve can pass the result on and end the session. Errors during a
// shutdown are not logged.
bool Session::log_read_failure(int status, const char *what) {
    if (status == 1) {
        log_line("client %d disconnected in the middle of %s", client_, what);
    } else if (!shutdown_.requested()) {
        log_line("client %d: reading %s failed with %s", client_, what,
                 status_name(status).c_str());
    }
    return false;
}

}  // namespace zvt_simulator
