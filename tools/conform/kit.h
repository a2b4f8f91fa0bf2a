// The kit: its run, the means its checks share (the library connection, commands and events
// with their bounds, a replay on a raw socket, the navigation put back), and its groups, each in a
// file of its own (handshake.cpp, commands.cpp, events.cpp, state.cpp, robustness.cpp).
#ifndef ZVT_CONFORM_KIT_H
#define ZVT_CONFORM_KIT_H

#include <errno.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "raw.h"
#include "report.h"
#include "zvtctl.h"

namespace zvtctl {
namespace kit {

struct ConformOptions {
    std::string socket_path;
    std::vector<std::string> groups;  // in run order; empty for all
    double timeout_seconds = 5.0;
    std::string junit_path;    // --junit FILE, "" for none
    std::string capture_path;  // --capture FILE, "" for none
    bool force = false;        // an existing file is replaced
};

using Result = Check::Result;

const char kMayLeaveOut[] = "the daemon answers NOT_SUPPORTED; a daemon may leave it out";

// "qualifier (4 bytes)", "image (a length-prefixed buffer)"
std::string describe_item(const Item &item);

struct Sent {
    int64_t result = 0;  // the status, or the pre-upgrade value
    bool timed_out = false;
    double ms = 0;
    std::vector<Value> reply;
    int status() const { return static_cast<int>(result); }
    bool ok() const { return result == 0 && !timed_out; }
    // A whole response, whatever its code.
    bool answered() const {
        return !timed_out && (result == 0 || result == -EIO || result == -EOPNOTSUPP);
    }
};

// What a command got, in the kit's words: "no complete response within 2 s", ...
std::string outcome(const Sent &sent, double timeout);

struct EventRead {
    int status = 0;
    bool timed_out = false;
    Frame frame;
    std::string items;    // "qualifier 0, result 0", as far as they came
    std::string missing;  // the item that did not come
    bool complete() const { return status == 0 && !timed_out && frame.event != nullptr; }
    std::string describe(double timeout) const;
};

class Kit {
public:
    // recording: the relay of every connection, with --capture; else null.
    Kit(const ConformOptions &options, ConformReport &report, Recording *recording)
        : options_(options),
          report_(report),
          recording_(recording),
          timeout_(options.timeout_seconds),
          settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)) {}
    ~Kit() { drop(); }

    int run();

private:
    bool runs(const char *group) {
        const std::vector<std::string> &wanted = options_.groups;
        return !interrupted() &&
               (wanted.empty() || std::find(wanted.begin(), wanted.end(), group) != wanted.end());
    }

    // A check in progress when a stop came is not reported: its waits were cut short.
    void add(Check &c, Result result, const std::string &actual = "") {
        c.result = result;
        c.actual = actual;
        if (!interrupted()) report_.add(c);
    }
    void fail(Check &c, const std::string &actual) { add(c, Result::kFail, actual); }
    void skip(Check &c, const std::string &why) { add(c, Result::kSkip, why); }
    void judge(Check &c, const std::string &failure) {
        add(c, failure.empty() ? Result::kPass : Result::kFail, failure);
    }
    bool sent_ok(Check &c, const std::string &what, const Sent &sent) {
        if (sent.ok()) return true;
        dirty_ = dirty_ || !sent.answered();
        fail(c, what + ": " + outcome(sent, timeout_));
        return false;
    }
    bool interrupted() const { return stop_count() > 0; }
    std::string no_connection() const { return "no library connection: " + connect_failure_; }

    // kit.cpp: the means the groups share.
    zvte_connection *connect_library(std::string *why, double *ms, unsigned ends_at = 1);
    zvte_connection *connection(const std::string &group);
    void drop();
    int bounded(zvte_socket_t *endpoint, double seconds, bool *timed_out,
                const std::function<int()> &call, unsigned ends_at = 1);
    Sent send(const Command &command, const Bytes &record = Bytes(), unsigned ends_at = 1);
    Sent send(uint32_t word);
    EventRead read_event(double seconds);
    void settle_events(Check &c);
    std::string replay(const Command &command, RawExchange *x);
    void restore();

    // handshake.cpp
    void handshake(UniqueFd raw);

    // commands.cpp
    void judge_ok(Check &c);
    void judge_command(Check &c, const Command &command, const Sent &sent);
    void commands();
    void after_command(const Command &command, const Sent &sent);

    // events.cpp
    void events();
    void test_event(const Command &command);
    bool start_stream(uint32_t word, Check &first, Check &second, const char *unsupported,
                      Clock::time_point *begun, double *ms);
    void subscription();
    void stop_subscription(Check &stop, const std::vector<double> &arrivals);
    void injection();
    void answer_injection(Check &answer);

    // state.cpp
    void state();

    // robustness.cpp
    void robustness();
    void served(Check &c, Clock::time_point since);
    void mid_frame_disconnect(Check &c);
    void pending_event_disconnect(Check &c);
    void second_client(Check &c);

    const ConformOptions &options_;
    ConformReport &report_;
    Recording *const recording_;
    const double timeout_;
    const double settle_ms_;
    zvte_connection *connection_ = nullptr;
    bool dirty_ = false;
    bool connect_failed_ = false;
    std::string connect_failure_;
    Bytes navigation_;                 // the daemon's own configuration, once read
    bool navigation_changed_ = false;  // another may be in the daemon
    uint32_t width_ = 0, height_ = 0;  // the sensor's, once the event gave them
};

}  // namespace kit
}  // namespace zvtctl

#endif  // ZVT_CONFORM_KIT_H
