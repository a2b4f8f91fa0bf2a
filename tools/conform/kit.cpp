// zvtctl conform: checks a live daemon against the protocol description through the library's
// HAL client, raw sockets where the library would hide what came. A check that leaves the
// connection out of step makes the next start afresh; the navigation configuration is put back.
// The run and the means its groups share.
#include "kit.h"

#include <poll.h>
#include <string.h>

#include "recording.h"

namespace zvtctl {
namespace kit {

namespace {

// The kit's values, each a valid payload: a block or text "conform-FIELD" ("conform-user_id"),
// every number 1 (navigation is left switched on), a record as given.
std::vector<Value> kit_values(const Command &command, const Bytes &record) {
    std::vector<Value> values;
    for (const Item &item : command.payload) {
        const std::string text = std::string("conform-") + item.field;
        const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
        values.push_back(item.kind == Kind::kRecord ? bytes_value(item, record)
                         : block ? bytes_value(item, Bytes(text.begin(), text.end()))
                                 : number_value(item, 1));
    }
    return values;
}

std::string event_word_text(uint32_t word) {
    const zvt_protocol::Event *event = find_event(word);
    if (event == nullptr)
        return "the word " + std::to_string(static_cast<int32_t>(word)) + ", which is no event";
    return std::string(event->constant) + " (" + std::to_string(word) + ")";
}

}  // namespace

std::string describe_item(const Item &item) {
    if (item.kind == Kind::kBlock) return std::string(item.name) + " (a length-prefixed buffer)";
    const uint32_t width = zvt_protocol::fixed_width(item);
    return std::string(item.name) + " (" + std::to_string(width) +
           (width == 1 ? " byte)" : " bytes)");
}

std::string outcome(const Sent &sent, double timeout) {
    const int status = sent.status();
    if (sent.timed_out) return "no complete response within " + seconds(timeout);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO)
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    if (status == -EOPNOTSUPP)
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    return "the library returned " + status_name(status) + " (" + status_meaning(status) + ")";
}

std::string EventRead::describe(double timeout) const {
    if (missing == "the event word") return "no event: " + wait_end(status, timed_out, timeout);
    if (frame.event == nullptr) return event_word_text(frame.word) + ", whose payload is unknown";
    const std::string out = event_word_text(frame.word) + (items.empty() ? "" : ", then " + items);
    return missing.empty() ? out
                           : out + "; " + missing + ": " + wait_end(status, timed_out, timeout);
}

int Kit::run() {
    int error = 0;
    UniqueFd raw = raw_connect(recording_, options_.socket_path, timeout_, &error);
    if (!raw && error == EAGAIN) {
        // A full listen queue: the connect waited for room until the timeout.
        report_.fail("daemon busy: " + options_.socket_path + " took no connection within " +
                     seconds(timeout_) + " (its listen queue is full)");
        return kExitBusy;
    }
    if (!raw && !interrupted()) {
        report_.fail("cannot connect to the daemon at " + options_.socket_path + ": " +
                     strerror(error));
        return kExitNoConnection;
    }
    if (raw && runs("handshake")) handshake(std::move(raw));
    raw.reset();
    if (runs("commands")) commands();
    if (runs("events")) events();
    if (runs("state")) state();
    if (runs("robustness")) robustness();
    drop();
    restore();
    if (!interrupted()) return report_.failed() ? kExitFailed : kExitOk;
    if (stop_signal() == 0) return kExitFile;  // its output failed; said at the end
    report_.interrupt(signal_name(stop_signal()));
    return kExitSignalBase + stop_signal();
}

zvte_connection *Kit::connect_library(std::string *why, double *ms, unsigned ends_at) {
    const Clock::time_point start = Clock::now();
    *ms = 0;
    if (stop_count() >= ends_at) {
        *why = "interrupted";
        return nullptr;
    }
    Deadline deadline(nullptr, timeout_, ends_at);
    errno = 0;
    // With --capture, through the relay, as long as the capture can be written.
    const bool relayed = recording_ != nullptr && !recording_->failed();
    zvte_connection *c =
        zvte_connect(relayed ? recording_->path().c_str() : options_.socket_path.c_str());
    const int error = errno;
    *ms = elapsed_ms(start);
    if (c != nullptr) return c;
    *why = deadline.passed()
               ? "zvte_connect() got no event channel within " + seconds(timeout_)
               : "zvte_connect() failed: " + connect_failure(error, options_.socket_path);
    return nullptr;
}

zvte_connection *Kit::connection(const std::string &group) {
    if (interrupted()) return nullptr;
    if (connection_ != nullptr && !dirty_) return connection_;
    drop();
    if (connect_failed_) return nullptr;
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    connect_failed_ = connection_ == nullptr;
    if (connect_failed_) {
        Check c(group, "connect",
                "zvte_connect() returns a connection within " + seconds(timeout_));
        c.timings = {{"connect_ms", ms}};
        fail(c, connect_failure_);
    }
    return connection_;
}

void Kit::drop() {
    zvte_close(connection_);
    connection_ = nullptr;
    dirty_ = false;
}

int Kit::bounded(zvte_socket_t *endpoint, double seconds, bool *timed_out,
                 const std::function<int()> &call, unsigned ends_at) {
    Deadline deadline(endpoint, seconds, ends_at);
    const int status = call();
    *timed_out = deadline.passed() || (status == -EINTR && stop_count() >= ends_at);
    return status;
}

Sent Kit::send(const Command &command, const Bytes &record, unsigned ends_at) {
    const bool navigation = command.word == ZVTE_CMD_CONFIG_NAVIGATION;
    // A change is marked before it goes: a stop during the wait still puts it back.
    if (navigation && (navigation_.empty() || record != navigation_)) navigation_changed_ = true;
    Sent sent;
    const Clock::time_point start = Clock::now();
    const auto call = [&] {
        sent.result = library_call(connection_, command, kit_values(command, record), &sent.reply);
        return 0;
    };
    bounded(connection_->command_endpoint, timeout_, &sent.timed_out, call, ends_at);
    sent.ms = elapsed_ms(start);
    dirty_ = dirty_ || sent.timed_out;
    if (command.word == ZVTE_CMD_GET_SENSOR_INFO && sent.ok()) {
        std::vector<Field> fields;
        add_fields(sent.reply[0], &fields);
        report_.sensor(fields);
    }
    if (navigation && sent.ok() && record == navigation_) navigation_changed_ = false;
    return sent;
}
Sent Kit::send(uint32_t word) { return send(*find_command(word)); }

EventRead Kit::read_event(double seconds) {
    EventRead r;
    const Clock::time_point deadline = after_seconds(seconds);
    zvte_connection *c = connection_;
    // Each library wait is bounded by what is left of the time.
    r.status = read_library_event(c, &r.frame, [&](const std::function<int()> &call) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        const int status = bounded(c->event_endpoint, std::max(left, 0.001), &r.timed_out, call);
        return r.timed_out && status == 0 ? -EINTR : status;
    });
    if (!r.frame.has_word) r.missing = "the event word";
    for (const Value &value : r.frame.items) {
        if (!value.complete) {
            r.missing = describe_item(*value.item);
            break;
        }
        r.items += (r.items.empty() ? "" : ", ") + std::string(value.item->name) + " " +
                   std::to_string(value.number) +
                   (value.item->kind == Kind::kBlock ? " bytes" : "");
    }
    // A word that did not come whole, an unknown one, a payload cut short: the stream is lost.
    dirty_ = dirty_ || !r.missing.empty() || r.frame.unknown;
    return r;
}

// After an event check that passed: what else waits must be whole events.
void Kit::settle_events(Check &c) {
    for (int n = 0; n < 16 && !dirty_; ++n) {
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(settle_ms_)) <= 0) return;
        const EventRead r = read_event(timeout_);
        if (r.complete()) continue;
        if (c.result == Result::kPass) {
            c.result = Result::kFail;
            c.actual = "the event came; after it, " + r.describe(timeout_);
        }
        return;
    }
}

// Replays a command on a raw connection (the library's goes first) to tell what came.
std::string Kit::replay(const Command &command, RawExchange *x) {
    drop();
    int error = 0;
    const UniqueFd fd = raw_connect(recording_, options_.socket_path, timeout_, &error);
    if (!fd) return std::string("a replay could not connect: ") + strerror(error);
    const Handshake h = receive_handshake(fd.get(), timeout_);
    if (!h.got_descriptor())
        return "a replay got no event channel: " + describe_handshake(h, timeout_);
    *x =
        exchange(fd.get(), command, encode(kit_values(command, navigation_)), timeout_, settle_ms_);
    const bool extra = x->end == ReadEnd::kComplete && !x->extra.empty();
    return "replayed on a raw socket: " + describe_exchange(*x, timeout_) +
           (extra ? ", then " + std::to_string(x->extra.size()) + " more bytes (" +
                        to_hex(x->extra) + ")"
                  : "");
}

// The daemon's navigation configuration put back on a connection of its own; a further stop ends
// it.
void Kit::restore() {
    if (!navigation_changed_ || navigation_.empty()) return;
    drop();
    const unsigned ends_at = stop_count() + 1;
    std::string why;
    double ms = 0;
    connection_ = connect_library(&why, &ms, ends_at);
    const Sent sent = connection_ == nullptr
                          ? Sent()
                          : send(*find_command(ZVTE_CMD_CONFIG_NAVIGATION), navigation_, ends_at);
    if (connection_ != nullptr && !sent.ok()) why = "config-navigation: " + outcome(sent, timeout_);
    drop();
    if (!why.empty()) {
        tell("zvtctl: the daemon's navigation configuration could not be put back: " + why + "\n");
    }
}

}  // namespace kit
}  // namespace zvtctl
