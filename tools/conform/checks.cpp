// The kit's check groups: the handshake, every command, each command's event and the navigation
// state (the streams and the robustness group are in streams.cpp).
#include <errno.h>
#include <string.h>

#include "kit.h"

namespace zvtctl {
namespace {

const char kMayLeaveOut[] = "the daemon answers NOT_SUPPORTED; a daemon may leave it out";

// The command whose reply carries the record a command sends, if there is one.
const Command *reader_of(const Command &command) {
    if (command.payload.count != 1 || command.payload[0].kind != zvt_tools::Kind::kRecord)
        return nullptr;
    for (const Command *reader : zvt_tools::commands()) {
        if (reader->reply.count == 1 && reader->reply[0].record == command.payload[0].record)
            return reader;
    }
    return nullptr;
}

}  // namespace

void Kit::handshake(UniqueFd raw) {
    Handshake h = receive_handshake(raw.get(), timeout_);
    Check first = check("handshake", "first-message",
                        "first on the connection: one data byte carrying one descriptor, within " +
                            seconds(timeout_));
    if (h.got_descriptor()) first.timings = {{"handshake_ms", h.ms}};
    const bool one = h.got_descriptor() && h.before.empty() && h.descriptors == 1 && !h.truncated &&
                     !h.other_control;
    const bool waiting = h.end == ReadEnd::kTimedOut && h.before.empty();
    add(first, one ? Result::kPass : Result::kFail,
        one ? ""
            : describe_handshake(h, timeout_) +
                  (waiting ? " (is the daemon serving another client?)" : ""));
    Check channel = check("handshake", "event-channel",
                          "the descriptor is a connected Unix-domain stream socket");
    Check after = check("handshake", "nothing-after",
                        "nothing more on the command channel until a command is sent "
                        "(watched " +
                            seconds(settle_ms_ / 1000) + ")");
    channel.timings = after.timings = first.timings;
    if (!h.fd) {
        add(channel, Result::kSkip, "no descriptor came");
        add(after, Result::kSkip, "no descriptor came");
    } else {
        const std::string kind = not_a_connected_stream(h.fd.get());
        add(channel, kind.empty() ? Result::kPass : Result::kFail, kind);
        bool closed = false;
        const Bytes extra = stray_bytes(raw.get(), settle_ms_, &closed);
        add(after, extra.empty() && !closed ? Result::kPass : Result::kFail,
            !extra.empty()
                ? std::to_string(extra.size()) + " byte" + (extra.size() == 1 ? "" : "s") +
                      " after the descriptor message (" + zvt_tools::to_hex(extra) + ")"
            : closed ? "the daemon closed the command channel"
                     : "");
    }
    h.fd.reset();
    raw.reset();
    Check library = check("handshake", "library-connect",
                          "zvte_connect() returns a connection within " + seconds(timeout_));
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    library.timings = {{"connect_ms", ms}};
    connect_failed_ = connection_ == nullptr;
    add(library, connect_failed_ ? Result::kFail : Result::kPass,
        connect_failed_ ? connect_failure_ : "");
}

void Kit::judge_command(Check &c, const Command &command, const Sent &sent) {
    // The pre-upgrade value folds every failure into 0, 1, 16 or a negative value: those are told
    // apart by a replay.
    const bool pre_upgrade = command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE;
    const int64_t result = sent.result;
    const bool folded = pre_upgrade && (result == 0 || result == 1 || result == 16 || result < 0);
    const int status = pre_upgrade && !folded ? 0 : sent.status();
    if (!sent.timed_out && status == 0 && !folded) {
        bool closed = false;
        const Bytes extra =
            stray_bytes(connection_->command_endpoint->socket_fd, settle_ms_, &closed);
        const bool event_closed =
            extra.empty() && !closed && peer_closed(connection_->event_endpoint->socket_fd);
        dirty_ = !extra.empty() || closed || event_closed;
        const std::string bytes =
            std::to_string(extra.size()) + " more byte" + (extra.size() == 1 ? "" : "s");
        return add(c, dirty_ ? Result::kFail : Result::kPass,
                   !extra.empty()
                       ? "the response code, then " + bytes + " (" + zvt_tools::to_hex(extra) +
                             "): the reply items are longer than the protocol gives, or something "
                             "follows the response"
                   : closed       ? "the response code, then the daemon closed the command channel"
                   : event_closed ? "the response OK, but the daemon closed the event channel"
                                  : "");
    }
    const std::string must =
        "NOT_SUPPORTED, but every daemon must serve " + std::string(command.name);
    if (!sent.timed_out && status == -EOPNOTSUPP) {
        return add(c, command.optional ? Result::kSkip : Result::kFail,
                   command.optional ? kMayLeaveOut : must);
    }
    if (!sent.timed_out && status == -EOVERFLOW) {
        dirty_ = true;
        return add(c, Result::kFail,
                   "a count of more than " + std::to_string(zvt_protocol::kFingerIdCapacity) +
                       " finger identifiers, more than the service takes");
    }
    // Whatever else came is told by a replay on a raw socket: a code outside the three, a reply
    // that stops short, a daemon that closes or says nothing.
    const std::string first = folded && !sent.timed_out
                                  ? "the library returned " + std::to_string(result)
                                  : outcome(sent);
    RawExchange x;
    const std::string replayed = replay(command, &x);
    const bool answered = x.end == RawExchange::End::kAnswered;
    const bool clean = answered && x.extra.empty() && !x.closed_after;
    if (clean && x.code == ZVTE_RESPONSE_OK && folded && !sent.timed_out)
        return add(c, Result::kPass);
    if (clean && x.code == ZVTE_RESPONSE_NOT_SUPPORTED && command.optional)
        return add(c, Result::kSkip, kMayLeaveOut);
    const std::string verdict = !answered                         ? ""
                                : x.code == ZVTE_RESPONSE_FAILURE ? "; FAILURE to a valid request"
                                : x.code == ZVTE_RESPONSE_NOT_SUPPORTED ? "; " + must
                                : x.code == ZVTE_RESPONSE_OK
                                    ? ""
                                    : "; that code is none of the three defined";
    add(c, Result::kFail, first + "; " + replayed + verdict);
}

void Kit::commands() {
    for (const Command *command : zvt_tools::commands()) {
        Check c =
            check("commands", command->name,
                  describe_reply(*command) + ": OK to this valid request" +
                      (command->optional ? " (or NOT_SUPPORTED: a daemon may leave it out)" : "") +
                      "; nothing after it");
        if (connection("commands") == nullptr) {
            add(c, Result::kSkip, no_connection());
            continue;
        }
        // A record written is the one the daemon holds: read first (what arrived, even when the
        // read failed).
        Bytes record;
        if (const Command *reader = reader_of(*command)) {
            const Sent read = send(*reader);
            record = read.reply[0].bytes;
            if (read.ok() && navigation_.empty()) navigation_ = record;
            if (dirty_ && connection("commands") == nullptr) {
                add(c, Result::kSkip, no_connection());
                continue;
            }
        }
        const Sent sent = send(*command, record);
        c.timings = {{"response_ms", sent.ms}};
        judge_command(c, *command, sent);
        if (dirty_ || connection_ == nullptr) continue;
        if (command->word == ZVTE_CMD_START_IMAGEINJECTION && sent.ok()) {
            // The request is answered with no image, so that the daemon is not left waiting.
            const EventRead r = read_event(timeout_);
            bool timed_out = false;
            if (r.complete() && r.frame.word == ZVTE_CB_INJECTIMAGE) {
                bounded(connection_->event_endpoint, timeout_, &timed_out,
                        [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
            }
        }
        // Events the command produced are not read here: a fresh connection leaves them behind.
        // The starts share a connection with their stops.
        const uint32_t word = command->word;
        const bool start =
            word == ZVTE_CMD_START_IMAGESUBSCRIPTION || word == ZVTE_CMD_START_IMAGEINJECTION;
        const bool stop =
            word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION || word == ZVTE_CMD_STOP_IMAGEINJECTION;
        if ((command->event != 0 && !start) || stop) dirty_ = true;
    }
    drop();
}

void Kit::test_event(const Command &command) {
    const zvt_protocol::Event &event = *zvt_tools::event_of(command);
    const bool verify = event.delivery == zvt_protocol::Delivery::kAuthentication;
    Check c = check("events", command.name,
                    "OK, then " + describe_event(event) + " within " + seconds(timeout_) +
                        (verify ? " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)" : ""));
    if (connection("events") == nullptr) return add(c, Result::kSkip, no_connection());
    const Clock::time_point start = Clock::now();
    const Sent sent = send(command);
    c.timings = {{"response_ms", sent.ms}};
    if (sent.status() == -EOPNOTSUPP && !sent.timed_out && command.optional)
        return add(c, Result::kSkip, kMayLeaveOut);
    if (!sent.ok()) {
        dirty_ = dirty_ || !sent.answered();
        const bool see = sent.timed_out || sent.status() == -EIO;
        return add(c, Result::kFail,
                   std::string(command.name) + ": " + outcome(sent) +
                       (see ? " (see commands." + std::string(command.name) + ")" : ""));
    }
    for (int n = 0;; ++n) {
        const EventRead r = read_event(std::max(timeout_ - elapsed_ms(start) / 1000, 0.001));
        const bool info = verify && r.frame.word == ZVTE_CB_AUTHENTICATED_INFO && n < 16;
        if (!r.complete() || (r.frame.word != event.word && !info))
            return add(c, Result::kFail, r.describe(timeout_));
        if (r.frame.word != event.word) continue;
        c.timings.insert(c.timings.begin(), {"event_ms", elapsed_ms(start)});
        if (event.delivery == zvt_protocol::Delivery::kDimensions) {
            width_ = static_cast<uint32_t>(r.frame.items[0].number);
            height_ = static_cast<uint32_t>(r.frame.items[1].number);
            if (width_ == 0 || height_ == 0) {
                width_ = height_ = 0;
                return add(c, Result::kFail, r.describe(timeout_) + ": a sensor without pixels");
            }
        }
        c.result = Result::kPass;
        settle_events(c);
        return add(c, c.result, c.actual);
    }
}

void Kit::events() {
    // The dimensions first: the injection's answer takes the sensor's size.
    test_event(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS));
    for (const zvt_protocol::Delivery delivery :
         {zvt_protocol::Delivery::kTestResult, zvt_protocol::Delivery::kAuthentication,
          zvt_protocol::Delivery::kValidity}) {
        for (const Command *command : zvt_tools::commands()) {
            const zvt_protocol::Event *event = zvt_tools::event_of(*command);
            if (event != nullptr && event->delivery == delivery) test_event(*command);
        }
    }
    subscription();
    injection();
    drop();
}

void Kit::state() {
    Check c = check("state", "navigation-config",
                    "a navigation configuration written with config-navigation is read back equal "
                    "by get-navigation-config");
    if (connection("state") == nullptr) return add(c, Result::kSkip, no_connection());
    const Command &get = *zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
    const Command &set = *zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION);
    const Sent original = send(get);
    if (!sent_ok(c, "reading the configuration: get-navigation-config", original)) return;
    if (navigation_.empty()) navigation_ = original.reply[0].bytes;
    // A few fields changed within their ordinary ranges.
    zvte_navigation_config config;
    memcpy(&config, navigation_.data(), sizeof(config));
    config.flip_x ^= 1;
    config.disable_y ^= 1;
    config.direction_threshold_x += 1;
    config.single_click_time_max += 10;
    const auto *raw = reinterpret_cast<const uint8_t *>(&config);
    const Bytes changed(raw, raw + sizeof(config));
    const Sent written = send(set, changed);
    if (sent_ok(c, "writing the configuration: config-navigation", written)) {
        const Sent back = send(get);
        c.timings = {{"write_ms", written.ms}, {"read_ms", back.ms}};
        if (sent_ok(c, "reading it back: get-navigation-config", back)) {
            const zvt_protocol::Record &record = *get.reply[0].record;
            const std::vector<Field> wrote = zvt_tools::record_fields(record, changed.data());
            const std::vector<Field> read =
                zvt_tools::record_fields(record, back.reply[0].bytes.data());
            std::string differences;
            for (size_t i = 0; i < wrote.size(); ++i) {
                if (wrote[i].value == read[i].value) continue;
                differences += (differences.empty() ? "" : ", ") + wrote[i].name + " written " +
                               wrote[i].value + ", read " + read[i].value;
            }
            add(c, differences.empty() ? Result::kPass : Result::kFail,
                differences.empty() ? "" : "read back differently: " + differences);
        }
    }
    // The daemon's own configuration goes back (restore() again should this not come through).
    if (!dirty_) send(set, navigation_);
    drop();
}

}  // namespace zvtctl
