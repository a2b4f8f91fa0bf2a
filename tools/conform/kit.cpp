// The kit's run: the library connection and whether it is in step, the bounded waits, the replay
// on a raw socket, and the navigation configuration put back on every way out.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include "kit.h"

namespace zvtctl {

using zvt_tools::Kind;

namespace {

// The kit's values, each a valid payload: a block or text "conform-FIELD" ("conform-user_id"),
// every number 1 (navigation is left switched on), a record as given.
std::vector<Value> kit_values(const Command &command, const Bytes &record) {
    std::vector<Value> values;
    for (const zvt_tools::Item &item : command.payload) {
        const std::string text = std::string("conform-") + item.field;
        const bool block = item.kind == Kind::kBlock || item.kind == Kind::kText;
        values.push_back(item.kind == Kind::kRecord ? zvt_tools::bytes_value(item, record)
                         : block ? zvt_tools::bytes_value(item, Bytes(text.begin(), text.end()))
                                 : zvt_tools::number_value(item, 1));
    }
    return values;
}

std::string event_word_text(uint32_t word) {
    const zvt_protocol::Event *event = zvt_tools::find_event(word);
    if (event == nullptr)
        return "the word " + std::to_string(static_cast<int32_t>(word)) + ", which is no event";
    return std::string(event->constant) + " (" + std::to_string(word) + ")";
}

}  // namespace

std::string wait_end(int status, bool timed_out, double timeout) {
    if (timed_out)
        return "nothing within " + zvt_tools::format_time(timeout, zvt_tools::TimeStyle::kSeconds);
    if (status == 1) return "the daemon closed the channel";
    return zvt_tools::status_name(status) + " (" + zvt_tools::status_meaning(status) + ")";
}

std::string describe_item(const zvt_tools::Item &item) {
    if (item.kind == Kind::kBlock) return std::string(item.name) + " (a length-prefixed buffer)";
    const uint32_t width = zvt_protocol::fixed_width(item);
    return std::string(item.name) + " (" + std::to_string(width) +
           (width == 1 ? " byte)" : " bytes)");
}

std::string describe_event(const zvt_protocol::Event &event) {
    std::string out = std::string(event.constant) + " (" + std::to_string(event.word) + ")";
    const zvt_tools::Items items = zvt_tools::sent_items(event);
    for (uint32_t i = 0; i < items.count; ++i)
        out += (i == 0 ? ": " : ", ") + describe_item(items[i]);
    return items.count == 0 ? out + " with no payload" : out;
}

std::string EventRead::describe(double timeout) const {
    if (missing == "the event word") return "no event: " + wait_end(status, timed_out, timeout);
    if (frame.event == nullptr) return event_word_text(frame.word) + ", whose payload is unknown";
    std::string out = event_word_text(frame.word) + (items.empty() ? "" : ", then " + items);
    return missing.empty() ? out
                           : out + "; " + missing + ": " + wait_end(status, timed_out, timeout);
}

Kit::Kit(const ConformOptions &options, ConformReport &report)
    : options_(options),
      report_(report),
      timeout_(options.timeout_seconds),
      settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)) {}

std::string Kit::seconds(double value) const {
    return zvt_tools::format_time(value, zvt_tools::TimeStyle::kSeconds);
}

Check Kit::check(const std::string &group, const std::string &name,
                 const std::string &expected) const {
    Check c;
    c.group = group;
    c.name = group + "." + name;
    c.expected = expected;
    return c;
}

// A check in progress when a stop came is not reported: its waits were cut short.
void Kit::add(Check &c, Result result, const std::string &actual) {
    c.result = result;
    c.actual = actual;
    if (!interrupted()) report_.add(c);
}

bool Kit::sent_ok(Check &c, const std::string &what, const Sent &sent) {
    if (sent.ok()) return true;
    dirty_ = dirty_ || !sent.answered();
    add(c, Result::kFail, what + ": " + outcome(sent));
    return false;
}

zvte_connection *Kit::connect_library(std::string *why, double *ms, unsigned ends_at) {
    const Clock::time_point start = Clock::now();
    *ms = 0;
    if (zvt_tools::stop_count() >= ends_at) {
        *why = "interrupted";
        return nullptr;
    }
    zvt_tools::Deadline deadline(nullptr, timeout_, ends_at);
    errno = 0;
    zvte_connection *c = zvte_connect(options_.socket_path.c_str());
    const int error = errno;
    *ms = elapsed_ms(start);
    if (c != nullptr) return c;
    const std::string failed = std::string("zvte_connect() failed: ") + strerror(error);
    *why = deadline.passed() ? "zvte_connect() got no event channel within " + seconds(timeout_)
           : error == ETIMEDOUT || error == EAGAIN || error == EINTR
               ? std::string("zvte_connect() got no event channel in time: ") + strerror(error)
           : error == EPERM
               ? "zvte_connect() refused the daemon: it runs as a user the library does not trust"
           : error == EPROTOTYPE
               ? "zvte_connect() refused the event channel: not a connected stream socket"
           : error == ENOENT || error == ECONNREFUSED || error == EACCES
               ? failed
               : "zvte_connect() failed: the first message was not one byte with a descriptor";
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
        Check c = check(group, "connect",
                        "zvte_connect() returns a connection within " + seconds(timeout_));
        c.timings = {{"connect_ms", ms}};
        add(c, Result::kFail, connect_failure_);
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
    zvt_tools::Deadline deadline(endpoint, seconds, ends_at);
    const int status = call();
    *timed_out = deadline.passed() || (status == -EINTR && zvt_tools::stop_count() >= ends_at);
    return status;
}

Sent Kit::send(const Command &command, const Bytes &record, unsigned ends_at) {
    const bool navigation = command.word == ZVTE_CMD_CONFIG_NAVIGATION;
    // A change is marked before it goes: a stop during the wait still puts it back.
    if (navigation && (navigation_.empty() || record != navigation_)) navigation_changed_ = true;
    Sent sent;
    const Clock::time_point start = Clock::now();
    bounded(
        connection_->command_endpoint, timeout_, &sent.timed_out,
        [&] {
            sent.result = zvt_tools::library_call(connection_, command, kit_values(command, record),
                                                  &sent.reply);
            return 0;
        },
        ends_at);
    sent.ms = elapsed_ms(start);
    dirty_ = dirty_ || sent.timed_out;
    if (navigation && sent.ok() && record == navigation_) navigation_changed_ = false;
    return sent;
}

EventRead Kit::read_event(double seconds) {
    EventRead r;
    const Clock::time_point deadline = zvt_tools::after_seconds(seconds);
    zvte_connection *c = connection_;
    // Each library wait is bounded by what is left of the time; one the bound ended ends the read.
    r.status = zvt_tools::read_library_event(c, &r.frame, [&](const std::function<int()> &call) {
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

// After an event check that passed: what else waits on the event channel must be whole events.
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

// Replays a command on a raw connection to tell what the daemon sends (one client at a time:
// the library connection goes first).
std::string Kit::replay(const Command &command, RawExchange *x) {
    drop();
    int error = 0;
    const UniqueFd fd = raw_connect(options_.socket_path, timeout_, &error);
    if (!fd) return std::string("a replay could not connect: ") + strerror(error);
    const Handshake h = receive_handshake(fd.get(), timeout_);
    if (!h.got_descriptor())
        return "a replay got no event channel: " + describe_handshake(h, timeout_);
    *x = exchange(fd.get(), command, zvt_tools::encode(kit_values(command, navigation_)), timeout_,
                  settle_ms_);
    const bool extra = x->end == RawExchange::End::kAnswered && !x->extra.empty();
    return "replayed on a raw socket: " + describe_exchange(*x, timeout_) +
           (extra ? ", then " + std::to_string(x->extra.size()) + " more bytes (" +
                        zvt_tools::to_hex(x->extra) + ")"
                  : "");
}

std::string Kit::outcome(const Sent &sent) const {
    const int status = sent.status();
    if (sent.timed_out) return "no complete response within " + seconds(timeout_);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO)
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    if (status == -EOPNOTSUPP)
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    return "the library returned " + zvt_tools::status_name(status) + " (" +
           zvt_tools::status_meaning(status) + ")";
}

// The daemon's own navigation configuration, put back while another may be in the daemon, on a
// connection of its own: a stop that came already does not end this, a further one does.
void Kit::restore() {
    if (!navigation_changed_ || navigation_.empty()) return;
    drop();
    const unsigned ends_at = zvt_tools::stop_count() + 1;
    std::string why;
    double ms = 0;
    connection_ = connect_library(&why, &ms, ends_at);
    const Sent sent =
        connection_ == nullptr
            ? Sent()
            : send(*zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION), navigation_, ends_at);
    if (connection_ != nullptr && !sent.ok()) why = "config-navigation: " + outcome(sent);
    drop();
    if (!why.empty())
        zvt_tools::tell(
            "zvtctl: the daemon's navigation configuration could not be put back: " + why + "\n");
}

int Kit::run() {
    int error = 0;
    UniqueFd raw = raw_connect(options_.socket_path, timeout_, &error);
    if (!raw && error == EAGAIN) {
        // A full listen queue: the connect waited for room until the timeout, as the other
        // subcommands retry until theirs.
        report_.fail("daemon busy: " + options_.socket_path + " took no connection within " +
                     seconds(timeout_) + " (its listen queue is full)");
        return kExitBusy;
    }
    if (!raw && !interrupted()) {
        report_.fail("cannot connect to the daemon at " + options_.socket_path + ": " +
                     strerror(error));
        return kExitNoConnection;
    }
    const std::vector<std::string> &wanted = options_.groups;
    auto runs = [&](const char *group) {
        return !interrupted() &&
               (wanted.empty() || std::find(wanted.begin(), wanted.end(), group) != wanted.end());
    };
    if (raw && runs("handshake")) handshake(std::move(raw));
    raw.reset();
    if (runs("commands")) commands();
    if (runs("events")) events();
    if (runs("state")) state();
    if (runs("robustness")) robustness();
    drop();
    restore();
    if (!interrupted()) return report_.failed() ? kExitFailed : kExitOk;
    if (zvt_tools::stop_signal() == 0) return kExitFile;  // its output failed; said at the end
    report_.interrupt(zvt_tools::signal_name(zvt_tools::stop_signal()));
    return kExitSignalBase + zvt_tools::stop_signal();
}

}  // namespace zvtctl
