#include "kit.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "exits.h"
#include "frames.h"

namespace zvtctl {

std::string event_word_text(int32_t word) {
    const char *name = zvt_tools::event_name(word);
    return name == nullptr ? "the word " + std::to_string(word) + ", which is no event"
                           : std::string(name) + " (" + std::to_string(word) + ")";
}

// "qualifier (4 bytes)", "images (a length word and that many bytes)"
std::string describe_item(const ItemInfo &item) {
    if (item.kind == ItemKind::kBlock) return std::string(item.name) + " (a length-prefixed buffer)";
    return std::string(item.name) + " (" + std::to_string(zvt_tools::fixed_width(item)) +
           (zvt_tools::fixed_width(item) == 1 ? " byte)" : " bytes)");
}

// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const EventInfo &event) {
    std::string out = std::string(event.name) + " (" + std::to_string(event.word) + ")";
    if (event.payload.count == 0) return out + " with no payload";
    for (int i = 0; i < event.payload.count; ++i) {
        out += (i == 0 ? ": " : ", ") + describe_item(event.payload.items[i]);
    }
    return out;
}

// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds) {
    if (timed_out) return "nothing within " + seconds_text(timeout_seconds);
    if (status == 1) return "the daemon closed the channel";
    return zvt_tools::status_name(status) + " (" + zvt_tools::status_meaning(status) + ")";
}

// True when a command got a whole response, whatever its code: the command channel is in step.
bool answered(int status, bool timed_out) {
    return !timed_out && (status == 0 || status == -EIO || status == -EOPNOTSUPP);
}

zvte_connection *Kit::connect_library(std::string *why, double *ms) {
    const Clock::time_point start = Clock::now();
    if (interrupted()) {
        *why = "interrupted";
        *ms = 0;
        return nullptr;
    }
    watchdog_.arm(nullptr, timeout_);
    errno = 0;
    zvte_connection *c = zvte_connect(options_.socket_path.c_str());
    const int error = errno;
    const bool timed_out = watchdog_.disarm();
    *ms = elapsed_ms(start);
    if (c != nullptr) return c;
    if (timed_out) {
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
        fail(c, connect_failure_);
    }
    return connection_;
}

int64_t Kit::send(const CommandInfo &command, bool *timed_out, Reply *reply, double *ms) {
    const Clock::time_point start = Clock::now();
    zvte_connection *c = connection_;
    const int64_t result = bounded(watchdog_, c->command_endpoint, timeout_, timed_out, [&] {
        return library_call(c, command, navigation_, reply);
    });
    *ms = elapsed_ms(start);
    if (*timed_out) dirty_ = true;
    return result;
}

EventRead Kit::read_event(double seconds) {
    EventRead r;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = after_seconds(seconds);
    zvte_connection *c = connection_;
    // Each library wait is bounded by what is left of the time; one that the watchdog ended
    // ends the read.
    const zvt_tools::LibraryCall bound = [&](const std::function<int()> &call) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        const int status =
            bounded(watchdog_, c->event_endpoint, left > 0.001 ? left : 0.001, &r.timed_out, call);
        return r.timed_out && status == 0 ? -EINTR : status;
    };
    zvt_tools::Frame frame;
    r.status = zvt_tools::read_library_event(c, &frame, bound);
    r.word = static_cast<int32_t>(frame.word);
    if (!frame.has_word) {
        r.missing = "the event word";
        dirty_ = true;
        return r;
    }
    if (frame.unknown) {
        dirty_ = true;  // its payload is unknown: the stream is lost
        return r;
    }
    r.known = true;
    for (const zvt_tools::DecodedItem &item : frame.items) {
        if (!item.complete) {
            r.missing = describe_item(*item.info);
            dirty_ = true;
            return r;
        }
        std::string got = std::string(item.info->name) + " " + std::to_string(item.value);
        if (item.info->kind == ItemKind::kBlock) {
            got += " bytes";
        } else {
            r.values.push_back(item.value);
        }
        r.items += (r.items.empty() ? "" : ", ") + got;
    }
    r.ms = elapsed_ms(start);
    return r;
}

void Kit::settle_events(Check &c) {
    for (int n = 0; n < 16 && !dirty_; ++n) {
        pollfd ready = {connection_->event_endpoint->socket_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(settle_ms_)) <= 0) return;
        const EventRead r = read_event(timeout_);
        if (!r.complete()) {
            if (c.result == Result::kPass) {
                c.result = Result::kFail;
                c.actual = "the event came; after it, " + r.describe(timeout_);
            }
            return;
        }
    }
}

std::string Kit::replay(const CommandInfo &command, Exchange *x) {
    drop();
    int error = 0;
    const int fd = raw_connect(options_.socket_path, timeout_, &error);
    if (fd < 0) return std::string("a replay could not connect: ") + strerror(error);
    const Handshake h = receive_handshake(fd, timeout_);
    if (!h.got_descriptor) {
        close(fd);
        return "a replay got no event channel: " + describe_handshake(h, timeout_);
    }
    *x = exchange(fd, command, payload_bytes(command, navigation_), timeout_, settle_ms_);
    close(h.fd);
    close(fd);
    std::string out = "replayed on a raw socket: " + describe_exchange(*x, timeout_);
    if (x->end == Exchange::End::kAnswered && !x->extra.empty()) {
        out += ", then " + std::to_string(x->extra.size()) + " more bytes (" +
               zvt_tools::to_hex(x->extra) + ")";
    }
    return out;
}

std::string Kit::outcome(int status, bool timed_out) const {
    if (timed_out) return "no complete response within " + seconds_text(timeout_);
    if (status == 1) return "the daemon closed the command channel";
    if (status == -EIO) {
        return "the library returned -EIO (a FAILURE response or a code outside the three)";
    }
    if (status == -EOPNOTSUPP) {
        return "the library returned -EOPNOTSUPP (the daemon answered NOT_SUPPORTED)";
    }
    return "the library returned " + zvt_tools::status_name(status) + " (" +
           zvt_tools::status_meaning(status) + ")";
}

int Kit::run() {
    int error = 0;
    const int raw = raw_connect(options_.socket_path, timeout_, &error);
    if (raw < 0 && error == EAGAIN) {
        // A full listen queue: the connect waited for room until the timeout, as the other
        // subcommands retry until theirs.
        report_.fail("daemon busy: " + options_.socket_path + " took no connection within " +
                     seconds_text(timeout_) + " (its listen queue is full)");
        return kExitBusy;
    }
    if (raw < 0 && !interrupted()) {
        report_.fail("cannot connect to the daemon at " + options_.socket_path + ": " +
                     strerror(error));
        return kExitNoConnection;
    }
    if (raw >= 0 && wanted("handshake")) {
        handshake(raw);
    } else if (raw >= 0) {
        close(raw);
    }
    using Group = void (Kit::*)();
    const std::pair<const char *, Group> groups[] = {{"commands", &Kit::commands},
                                                     {"events", &Kit::events},
                                                     {"state", &Kit::state},
                                                     {"robustness", &Kit::robustness}};
    for (const auto &group : groups) {
        if (interrupted()) break;
        if (wanted(group.first)) (this->*group.second)();
    }
    drop();
    if (interrupted()) {
        const int signal_number = stop_signal();
        report_.interrupt(zvt_tools::signal_name(signal_number));
        return kExitSignalBase + signal_number;
    }
    return report_.failed() == 0 ? kExitOk : kExitFailed;
}

}  // namespace zvtctl
