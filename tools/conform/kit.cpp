// The kit's run: the library connection and whether it is in step, the bounded waits, the
// replay on a raw socket, and the settings put back on every way out.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include "kit.h"

namespace zvtctl {

using zvt_tools::Kind;

namespace {

std::string seconds_text(double seconds) {
    return zvt_tools::format_time(seconds, zvt_tools::TimeStyle::kSeconds);
}

// How a wait of the library ended, in words.
std::string wait_end_text(int status, bool timed_out, double timeout) {
    if (timed_out) return "nothing within " + seconds_text(timeout);
    if (status == 1) return "the daemon closed the channel";
    return zvt_tools::status_name(status) + " (" + zvt_tools::status_meaning(status) + ")";
}

// The kit's values, each a valid payload: every block and text "conform-FIELD" ("conform-user_id"),
// every number 1 (navigation is left switched on), a record as given.
std::vector<Value> kit_values(const Command &command, const Bytes &record) {
    std::vector<Value> values;
    for (const zvt_tools::Item &item : command.payload) {
        const std::string text = std::string("conform-") + item.field;
        values.push_back(item.kind == Kind::kRecord ? zvt_tools::bytes_value(item, record)
                         : item.kind == Kind::kBlock || item.kind == Kind::kText
                             ? zvt_tools::bytes_value(item, Bytes(text.begin(), text.end()))
                             : zvt_tools::number_value(item, 1));
    }
    return values;
}

}  // namespace

std::string event_word_text(uint32_t word) {
    const zvt_protocol::Event *event = zvt_tools::find_event(word);
    return event == nullptr
               ? "the word " + std::to_string(static_cast<int32_t>(word)) + ", which is no event"
               : std::string(event->constant) + " (" + std::to_string(word) + ")";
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
    if (items.count == 0) return out + " with no payload";
    for (uint32_t i = 0; i < items.count; ++i)
        out += (i == 0 ? ": " : ", ") + describe_item(items[i]);
    return out;
}

bool answered(int status, bool timed_out) {
    return !timed_out && (status == 0 || status == -EIO || status == -EOPNOTSUPP);
}

std::string EventRead::describe(double timeout) const {
    if (missing == "the event word")
        return "no event: " + wait_end_text(status, timed_out, timeout);
    if (frame.event == nullptr) return event_word_text(frame.word) + ", whose payload is unknown";
    std::string out = event_word_text(frame.word);
    if (!items.empty()) out += ", then " + items;
    if (!missing.empty()) out += "; " + missing + ": " + wait_end_text(status, timed_out, timeout);
    return out;
}

Kit::Kit(const ConformOptions &options, ConformReport &report)
    : options_(options),
      report_(report),
      timeout_(options.timeout_seconds),
      settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)) {}

bool Kit::wanted(const std::string &group) const {
    return options_.groups.empty() || std::find(options_.groups.begin(), options_.groups.end(),
                                                group) != options_.groups.end();
}

Check Kit::check(const std::string &group, const std::string &name) const {
    Check c;
    c.group = group;
    c.name = group + "." + name;
    return c;
}

// A check in progress when a stop came is not reported: its waits were cut short.
void Kit::add(Check &c, Result result, const std::string &actual) {
    c.result = result;
    c.actual = actual;
    if (!interrupted()) report_.add(c);
}

std::string Kit::wait_end(int status, bool timed_out) const {
    return wait_end_text(status, timed_out, timeout_);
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
    if (deadline.passed()) {
        *why = "zvte_connect() got no event channel within " + seconds_text(timeout_);
    } else if (error == ETIMEDOUT || error == EAGAIN || error == EINTR) {
        *why = std::string("zvte_connect() got no event channel in time: ") + strerror(error);
    } else if (error == EPERM) {
        *why = "zvte_connect() refused the daemon: it runs as a user the library does not trust";
    } else if (error == EPROTOTYPE) {
        *why = "zvte_connect() refused the event channel: not a connected stream socket";
    } else if (error == ENOENT || error == ECONNREFUSED || error == EACCES) {
        *why = std::string("zvte_connect() failed: ") + strerror(error);
    } else {
        *why = "zvte_connect() failed: the first message was not one byte with a descriptor";
    }
    return nullptr;
}

zvte_connection *Kit::connection(const std::string &group) {
    if (interrupted()) return nullptr;
    if (connection_ != nullptr && !dirty_) return connection_;
    drop();
    if (connect_failed_) return nullptr;
    double ms = 0;
    connection_ = connect_library(&connect_failure_, &ms);
    if (connection_ == nullptr) {
        connect_failed_ = true;
        Check c = check(group, "connect");
        c.expected = "zvte_connect() returns a connection within " + seconds_text(timeout_);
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

int64_t Kit::send(const Command &command, bool *timed_out, std::vector<Value> *reply, double *ms,
                  const Bytes &record, unsigned ends_at) {
    const uint32_t word = command.word;
    // What the command may change is marked before it goes: a stop during the wait still puts it
    // back.
    if (word == ZVTE_CMD_CONFIG_NAVIGATION && (navigation_.empty() || record != navigation_))
        navigation_changed_ = true;
    const Clock::time_point start = Clock::now();
    int64_t result = 0;
    bounded(
        connection_->command_endpoint, timeout_, timed_out,
        [&] {
            result =
                zvt_tools::library_call(connection_, command, kit_values(command, record), reply);
            return 0;
        },
        ends_at);
    *ms = elapsed_ms(start);
    if (*timed_out) dirty_ = true;
    if (!*timed_out && result == 0 && word == ZVTE_CMD_CONFIG_NAVIGATION && record == navigation_) {
        navigation_changed_ = false;
    }
    return result;
}

int64_t Kit::send(uint32_t word, bool *timed_out, double *ms) {
    std::vector<Value> reply;
    return send(*zvt_tools::find_command(word), timed_out, &reply, ms);
}

EventRead Kit::read_event(double seconds) {
    EventRead r;
    const Clock::time_point start = Clock::now();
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
        const bool block = value.item->kind == Kind::kBlock;
        r.items += (r.items.empty() ? "" : ", ") + std::string(value.item->name) + " " +
                   std::to_string(value.number) + (block ? " bytes" : "");
    }
    // A word that did not come whole, an unknown one, a payload cut short: the stream is lost.
    if (!r.missing.empty() || r.frame.unknown) dirty_ = true;
    r.ms = elapsed_ms(start);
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
    if (!h.got_descriptor)
        return "a replay got no event channel: " + describe_handshake(h, timeout_);
    *x = exchange(fd.get(), command, zvt_tools::encode(kit_values(command, navigation_)), timeout_,
                  settle_ms_);
    std::string out = "replayed on a raw socket: " + describe_exchange(*x, timeout_);
    if (x->end == RawExchange::End::kAnswered && !x->extra.empty()) {
        out += ", then " + std::to_string(x->extra.size()) + " more bytes (" +
               zvt_tools::to_hex(x->extra) + ")";
    }
    return out;
}

std::string Kit::outcome(int status, bool timed_out) const {
    if (timed_out) return "no complete response within " + seconds_text(timeout_);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO)
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    if (status == -EOPNOTSUPP)
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    return "the library returned " + zvt_tools::status_name(status) + " (" +
           zvt_tools::status_meaning(status) + ")";
}

// The daemon's own navigation configuration, put back when another may be in the daemon, on a
// connection of its own: a stop that came already does not end this, a further one does.
void Kit::restore() {
    if (!navigation_changed_ || navigation_.empty()) return;
    drop();
    const unsigned ends_at = zvt_tools::stop_count() + 1;
    std::string why;
    double ms = 0;
    bool timed_out = false;
    connection_ = connect_library(&why, &ms, ends_at);
    std::vector<Value> reply;
    const int64_t status = connection_ == nullptr
                               ? 0
                               : send(*zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION),
                                      &timed_out, &reply, &ms, navigation_, ends_at);
    if (connection_ != nullptr && (status != 0 || timed_out))
        why = "config-navigation: " + outcome(static_cast<int>(status), timed_out);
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
                     seconds_text(timeout_) + " (its listen queue is full)");
        return kExitBusy;
    }
    if (!raw && !interrupted()) {
        report_.fail("cannot connect to the daemon at " + options_.socket_path + ": " +
                     strerror(error));
        return kExitNoConnection;
    }
    if (raw && wanted("handshake")) handshake(std::move(raw));
    raw.reset();
    using Group = void (Kit::*)();
    const std::pair<const char *, Group> groups[] = {{"commands", &Kit::commands},
                                                     {"events", &Kit::events},
                                                     {"state", &Kit::state},
                                                     {"robustness", &Kit::robustness}};
    for (const auto &group : groups) {
        if (!interrupted() && wanted(group.first)) (this->*group.second)();
    }
    drop();
    restore();
    if (!interrupted()) return report_.failed() == 0 ? kExitOk : kExitFailed;
    if (zvt_tools::stop_signal() == 0) return kExitFile;  // its output failed; said at the end
    report_.interrupt(zvt_tools::signal_name(zvt_tools::stop_signal()));
    return kExitSignalBase + zvt_tools::stop_signal();
}

}  // namespace zvtctl
