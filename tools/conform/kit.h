// The conformance kit's run: the state that its check groups share (the library connection and
// whether it is in step, the watchdog, what earlier checks learnt of the sensor) and the steps
// they are made of. Every verdict comes from the library's own HAL client: commands through the
// zvte_send_* functions, events through zvte_wait_event and the payload reads, each wait bounded
// by a watchdog that cancels the endpoint. Raw sockets serve where the library would hide what
// came: the first message of a connection, bytes after a response code, and the replay of a
// command that the library could not complete, which shows what the daemon sent. A check that
// leaves the connection out of step makes the next one start on a fresh connection.
#ifndef ZVT_CONFORM_KIT_H
#define ZVT_CONFORM_KIT_H

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conform.h"
#include "exchange.h"
#include "exits.h"
#include "protocol.h"
#include "raw_socket.h"
#include "results.h"
#include "values.h"
#include "waits.h"
#include "zvte.h"

namespace zvtctl {

using zvt_tools::CommandInfo;
using zvt_tools::EventInfo;
using zvt_tools::ItemInfo;
using zvt_tools::ItemKind;
using Result = Check::Result;
using zvt_tools::kExitBusy;
using zvt_tools::kExitFailed;
using zvt_tools::kExitNoConnection;
using zvt_tools::kExitOk;
using zvt_tools::kExitSignalBase;
using zvt_tools::kExitUsage;
using zvt_tools::bounded;
using zvt_tools::seconds_text;
using zvt_tools::stop_signal;

// "qualifier (4 bytes)", "images (a length-prefixed buffer)"
std::string describe_item(const ItemInfo &item);
// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const EventInfo &event);
// "ZVTE_CB_SELFTESTRESULT (6)", or what the word is when it is no event.
std::string event_word_text(int32_t word);
// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds);
// True when a command got a whole response, whatever its code: the command channel is in step.
bool answered(int status, bool timed_out);

// One event as it came through the library.
struct EventRead {
    int status = 0;
    bool timed_out = false;
    int32_t word = 0;
    bool known = false;
    std::string items;                // "qualifier 0, result 0", as far as they came
    std::string missing;              // the item that did not come
    std::vector<uint64_t> values;     // the fixed-width items
    double ms = 0;

    bool complete() const { return status == 0 && !timed_out && known; }
    std::string describe(double timeout_seconds) const {
        if (missing == "the event word") return "no event: " + wait_end(status, timed_out, timeout_seconds);
        if (!known) return event_word_text(word) + ", whose payload is unknown";
        std::string out = event_word_text(word);
        if (!items.empty()) out += ", then " + items;
        if (!missing.empty()) out += "; " + missing + ": " + wait_end(status, timed_out, timeout_seconds);
        return out;
    }
};

class Kit {
public:
    Kit(const ConformOptions &options, ConformReport &report)
        : options_(options), report_(report), timeout_(options.timeout_seconds),
          settle_ms_(std::min(50.0, options.timeout_seconds * 1000 / 4)),
          watchdog_(options.timeout_seconds) {}
    ~Kit() { drop(); }

    int run();

private:
    bool wanted(const std::string &group) const {
        if (options_.groups.empty()) return true;
        return std::find(options_.groups.begin(), options_.groups.end(), group) !=
               options_.groups.end();
    }

    void handshake(int raw);
    void commands();
    void events();
    void test_event(const CommandInfo &command);
    // Sends the command that starts a stream of events; false when it got no OK, with the
    // first check and the second (which needs the stream) reported. *begun: when it was sent.
    bool start_stream(const CommandInfo &command, Check &first, Check &second,
                      const char *unsupported, const char *not_started,
                      Clock::time_point *begun, double *ms);
    void subscription();
    void stop_subscription(Check &stop, const std::vector<double> &arrivals);
    void injection();
    void answer_injection(Check &answer);
    void state();
    void robustness();
    void mid_frame_disconnect(Check &c);
    void pending_event_disconnect(Check &c);
    void second_client(Check &c);
    // After a client left: a new client connects and its get-sensor-info gets a response.
    void served(Check &c, Clock::time_point since);

    Check check(const std::string &group, const std::string &name) {
        Check c;
        c.group = group;
        c.name = group + "." + name;
        return c;
    }
    // A check in progress when a stop signal came is not reported: its waits were cut short.
    void add(const Check &c) {
        if (!interrupted()) report_.add(c);
    }
    void pass(Check &c) {
        c.result = Result::kPass;
        add(c);
    }
    void fail(Check &c, const std::string &actual) {
        c.result = Result::kFail;
        c.actual = actual;
        add(c);
    }
    void skip(Check &c, const std::string &why) {
        c.result = Result::kSkip;
        c.actual = why;
        add(c);
    }
    bool interrupted() const { return stop_signal() != 0; }

    // The library connection for a check: the current one, or a new one when there is none or
    // the last check left it out of step. Null when the library cannot connect (the first such
    // failure is a check of its own; later checks are skipped with the reason).
    zvte_connection *connection(const std::string &group);
    zvte_connection *connect_library(std::string *why, double *ms);
    void drop() {
        zvte_close(connection_);
        connection_ = nullptr;
        dirty_ = false;
    }
    std::string no_connection() const { return "no library connection: " + connect_failure_; }

    int64_t send(const CommandInfo &command, bool *timed_out, Reply *reply, double *ms);
    int64_t send(uint32_t number, bool *timed_out, double *ms) {
        Reply reply;
        return send(*zvt_tools::find_command(number), timed_out, &reply, ms);
    }
    EventRead read_event(double seconds);
    // After an event check that passed: what else is pending on the event channel must be whole
    // events; anything else fails the check.
    void settle_events(Check &c);
    // Replays a command on a raw connection to tell what the daemon sends; drops the library
    // connection first (one client at a time).
    std::string replay(const CommandInfo &command, Exchange *x);
    void judge_command(Check &c, const CommandInfo &command, int64_t result, bool timed_out);
    std::string outcome(int status, bool timed_out) const;

    const ConformOptions &options_;
    ConformReport &report_;
    const double timeout_;
    const double settle_ms_;
    zvt_tools::Waits watchdog_;  // bounds each library wait on one endpoint
    zvte_connection *connection_ = nullptr;
    bool dirty_ = false;
    bool connect_failed_ = false;
    std::string connect_failure_;
    zvte_navigation_config navigation_{};  // the payload of config-navigation
    uint32_t width_ = 0, height_ = 0;      // the sensor's dimensions, once the event gave them
};

}  // namespace zvtctl

#endif  // ZVT_CONFORM_KIT_H
