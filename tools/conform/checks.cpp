// The kit's check groups: the handshake, every command, the events, the navigation state and a
// daemon's robustness against clients that go.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "kit.h"

namespace zvtctl {
namespace {

std::string seconds_text(double seconds) {
    return zvt_tools::format_time(seconds, zvt_tools::TimeStyle::kSeconds);
}

const char kMayLeaveOut[] = "the daemon answers NOT_SUPPORTED; a daemon may leave it out";

// The pre-upgrade value folds every failure into 0, 1, 16 or a negative value.
bool folded_failure(const Command &command, int64_t result) {
    return command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE &&
           (result == 0 || result == 1 || result == 16 || result < 0);
}

}  // namespace

void Kit::handshake(UniqueFd raw) {
    Handshake h = receive_handshake(raw.get(), timeout_);
    Check first = check("handshake", "first-message");
    first.expected = "first on the connection: one data byte carrying one descriptor, within " +
                     seconds_text(timeout_);
    if (h.got_descriptor) first.timings = {{"handshake_ms", h.ms}};
    std::string what = describe_handshake(h, timeout_);
    if (h.end == ReadEnd::kTimedOut && h.before.empty())
        what += " (is the daemon serving another client?)";
    const bool one = h.got_descriptor && h.before.empty() && h.descriptors == 1 && !h.truncated &&
                     !h.other_control;
    add(first, one ? Result::kPass : Result::kFail, one ? "" : what);

    Check channel = check("handshake", "event-channel");
    channel.expected = "the descriptor is a connected Unix-domain stream socket";
    Check after = check("handshake", "nothing-after");
    after.expected = "nothing more on the command channel until a command is sent (watched " +
                     seconds_text(settle_ms_ / 1000) + ")";
    channel.timings = after.timings = first.timings;
    if (!h.fd) {
        add(channel, Result::kSkip, "no descriptor came");
        add(after, Result::kSkip, "no descriptor came");
    } else {
        const std::string kind = not_a_connected_stream(h.fd.get());
        add(channel, kind.empty() ? Result::kPass : Result::kFail, kind);
        bool closed = false;
        const Bytes extra = stray_bytes(raw.get(), settle_ms_, &closed);
        const std::string bytes =
            std::to_string(extra.size()) + " byte" + (extra.size() == 1 ? "" : "s") +
            " after the descriptor message (" + zvt_tools::to_hex(extra) + ")";
        add(after, extra.empty() && !closed ? Result::kPass : Result::kFail,
            !extra.empty() ? bytes
            : closed       ? "the daemon closed the command channel"
                           : "");
    }
    h.fd.reset();
    raw.reset();

    Check library = check("handshake", "library-connect");
    library.expected = "zvte_connect() returns a connection within " + seconds_text(timeout_);
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    library.timings = {{"connect_ms", ms}};
    connect_failed_ = connection_ == nullptr;
    add(library, connection_ != nullptr ? Result::kPass : Result::kFail,
        connection_ != nullptr ? "" : connect_failure_);
}

void Kit::judge_command(Check &c, const Command &command, int64_t result, bool timed_out) {
    const bool folded = folded_failure(command, result);
    const int status = command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE
                           ? (folded ? static_cast<int>(result) : 0)
                           : static_cast<int>(result);
    const bool optional = command.optional;
    if (!timed_out && status == 0 && !folded) {
        bool closed = false;
        const Bytes extra =
            stray_bytes(connection_->command_endpoint->socket_fd, settle_ms_, &closed);
        const bool event_closed =
            extra.empty() && !closed && peer_closed(connection_->event_endpoint->socket_fd);
        dirty_ = !extra.empty() || closed || event_closed;
        return add(
            c, dirty_ ? Result::kFail : Result::kPass,
            !extra.empty()
                ? "the response code, then " + std::to_string(extra.size()) + " more byte" +
                      (extra.size() == 1 ? "" : "s") + " (" + zvt_tools::to_hex(extra) +
                      "): the reply items are longer than the protocol gives, or something follows "
                      "the response"
            : closed       ? "the response code, then the daemon closed the command channel"
            : event_closed ? "the response OK, but the daemon closed the event channel"
                           : "");
    }
    if (!timed_out && status == -EOPNOTSUPP) {
        return add(c, optional ? Result::kSkip : Result::kFail,
                   optional
                       ? kMayLeaveOut
                       : "NOT_SUPPORTED, but every daemon must serve " + std::string(command.name));
    }
    if (!timed_out && status == -EOVERFLOW) {
        dirty_ = true;
        return add(c, Result::kFail,
                   "a count of more than " + std::to_string(zvt_protocol::kFingerIdCapacity) +
                       " finger identifiers, more than the service takes");
    }
    // Whatever else came is told by a replay on a raw socket: a code outside the three, a reply
    // that stops short, a daemon that closes or says nothing.
    const std::string first = folded && !timed_out
                                  ? "the library returned " + std::to_string(result)
                                  : outcome(status, timed_out);
    RawExchange x;
    const std::string replayed = replay(command, &x);
    const bool clean = x.end == RawExchange::End::kAnswered && x.extra.empty() && !x.closed_after;
    if (clean && x.code == ZVTE_RESPONSE_OK && folded && !timed_out) return add(c, Result::kPass);
    if (clean && x.code == ZVTE_RESPONSE_NOT_SUPPORTED && optional)
        return add(c, Result::kSkip, kMayLeaveOut);
    std::string verdict;
    if (x.end == RawExchange::End::kAnswered) {
        verdict = x.code == ZVTE_RESPONSE_FAILURE ? "; FAILURE to a valid request"
                  : x.code == ZVTE_RESPONSE_NOT_SUPPORTED
                      ? "; NOT_SUPPORTED, but every daemon must serve " + std::string(command.name)
                  : !defined_code(x.code) ? "; that code is none of the three defined"
                                          : "";
    }
    add(c, Result::kFail, first + "; " + replayed + verdict);
}

void Kit::commands() {
    for (const Command *command : zvt_tools::commands()) {
        Check c = check("commands", command->name);
        c.expected = describe_reply(*command) + ": OK to this valid request" +
                     (command->optional ? " (or NOT_SUPPORTED: a daemon may leave it out)" : "") +
                     "; nothing after it";
        if (connection("commands") == nullptr) {
            add(c, Result::kSkip, no_connection());
            continue;
        }
        bool timed_out = false;
        double ms = 0;
        std::vector<Value> reply;
        Bytes record;
        if (command->payload.count == 1 && command->payload[0].kind == zvt_tools::Kind::kRecord) {
            // The record written is the one the daemon holds: read first, by the command whose
            // reply carries it (what arrived even if that failed).
            for (const Command *reader : zvt_tools::commands()) {
                if (reader->reply.count != 1 ||
                    reader->reply[0].record != command->payload[0].record)
                    continue;
                const int64_t read = send(*reader, &timed_out, &reply, &ms);
                record = reply[0].bytes;
                if (read == 0 && !timed_out && navigation_.empty()) navigation_ = record;
            }
            if (dirty_ && connection("commands") == nullptr) {
                add(c, Result::kSkip, no_connection());
                continue;
            }
        }
        const int64_t result = send(*command, &timed_out, &reply, &ms, record);
        c.timings = {{"response_ms", ms}};
        judge_command(c, *command, result, timed_out);
        if (dirty_ || connection_ == nullptr) continue;
        if (command->word == ZVTE_CMD_START_IMAGEINJECTION && result == 0) {
            // The request is answered with no image, so that the daemon is not left waiting.
            const EventRead r = read_event(timeout_);
            if (r.complete() && r.frame.word == ZVTE_CB_INJECTIMAGE) {
                bounded(connection_->event_endpoint, timeout_, &timed_out,
                        [&] { return zvte_send_inject_image(connection_, nullptr, 0); });
            }
        }
        // Events the command produced are not read here: a fresh connection leaves them behind.
        // The starts share a connection with their stops.
        const bool start = command->word == ZVTE_CMD_START_IMAGESUBSCRIPTION ||
                           command->word == ZVTE_CMD_START_IMAGEINJECTION;
        const bool stop = command->word == ZVTE_CMD_STOP_IMAGESUBSCRIPTION ||
                          command->word == ZVTE_CMD_STOP_IMAGEINJECTION;
        if ((command->event != 0 && !start) || stop) dirty_ = true;
    }
    drop();
}

void Kit::test_event(const Command &command) {
    const zvt_protocol::Event &event = *zvt_tools::event_of(command);
    const bool verify = event.delivery == zvt_protocol::Delivery::kAuthentication;
    Check c = check("events", command.name);
    c.expected = "OK, then " + describe_event(event) + " within " + seconds_text(timeout_) +
                 (verify ? " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)" : "");
    if (connection("events") == nullptr) return add(c, Result::kSkip, no_connection());
    std::vector<Value> reply;
    bool timed_out = false;
    double ms = 0;
    const Clock::time_point start = Clock::now();
    const int status = static_cast<int>(send(command, &timed_out, &reply, &ms));
    c.timings = {{"response_ms", ms}};
    if (status != 0 || timed_out) {
        if (status == -EOPNOTSUPP && !timed_out && command.optional)
            return add(c, Result::kSkip, kMayLeaveOut);
        if (status != -EOPNOTSUPP && status != -EIO) dirty_ = true;
        const std::string see =
            timed_out || status == -EIO ? " (see commands." + std::string(command.name) + ")" : "";
        return add(c, Result::kFail,
                   std::string(command.name) + ": " + outcome(status, timed_out) + see);
    }
    for (int n = 0;; ++n) {
        const EventRead r = read_event(std::max(timeout_ - elapsed_ms(start) / 1000, 0.001));
        const bool info = verify && r.frame.word == ZVTE_CB_AUTHENTICATED_INFO && n < 16;
        if (!r.complete() || (r.frame.word != event.word && !info))
            return add(c, Result::kFail, r.describe(timeout_));
        if (r.frame.word != event.word) continue;
        c.timings = {{"event_ms", elapsed_ms(start)}, {"response_ms", ms}};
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
    Check c = check("state", "navigation-config");
    c.expected =
        "a navigation configuration written with config-navigation is read back equal by "
        "get-navigation-config";
    if (connection("state") == nullptr) return add(c, Result::kSkip, no_connection());
    const Command &get = *zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
    const Command &set = *zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION);
    const zvt_protocol::Record &record = *get.reply[0].record;
    std::vector<Value> reply;
    bool timed_out = false;
    double get_ms = 0, set_ms = 0;
    int status = static_cast<int>(send(get, &timed_out, &reply, &get_ms));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        return add(
            c, Result::kFail,
            "reading the configuration: get-navigation-config: " + outcome(status, timed_out));
    }
    if (navigation_.empty()) navigation_ = reply[0].bytes;
    // A few fields changed within their ordinary ranges.
    zvte_navigation_config config;
    memcpy(&config, navigation_.data(), sizeof(config));
    config.flip_x ^= 1;
    config.disable_y ^= 1;
    config.direction_threshold_x += 1;
    config.single_click_time_max += 10;
    const auto *raw = reinterpret_cast<const uint8_t *>(&config);
    const Bytes changed(raw, raw + sizeof(config));
    status = static_cast<int>(send(set, &timed_out, &reply, &set_ms, changed));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        add(c, Result::kFail,
            "writing the configuration: config-navigation: " + outcome(status, timed_out));
    } else {
        status = static_cast<int>(send(get, &timed_out, &reply, &get_ms));
        c.timings = {{"write_ms", set_ms}, {"read_ms", get_ms}};
        std::string differences;
        const std::vector<zvt_tools::Field> wrote =
            zvt_tools::record_fields(record, changed.data());
        const std::vector<zvt_tools::Field> read =
            zvt_tools::record_fields(record, reply[0].bytes.data());
        for (size_t i = 0; status == 0 && !timed_out && i < wrote.size(); ++i) {
            if (wrote[i].value == read[i].value) continue;
            differences += (differences.empty() ? "" : ", ") + wrote[i].name + " written " +
                           wrote[i].value + ", read " + read[i].value;
        }
        if (status != 0 || timed_out) {
            if (status != -EIO) dirty_ = true;
            add(c, Result::kFail,
                "reading it back: get-navigation-config: " + outcome(status, timed_out));
        } else {
            add(c, differences.empty() ? Result::kPass : Result::kFail,
                differences.empty() ? "" : "read back differently: " + differences);
        }
    }
    // The daemon's own configuration goes back (restore() tries again should this not come through).
    if (!dirty_) send(set, &timed_out, &reply, &set_ms, navigation_);
    drop();
}

}  // namespace zvtctl
