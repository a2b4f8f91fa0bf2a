// zvtctl conform: checks a live daemon against the protocol description, check by check. Every
// verdict comes from the library's own HAL client (each command through its exported function,
// events through the library's reads), each wait bounded by the tools' one deadline; raw sockets
// serve where the library would hide what came: the first message of a connection, bytes after a
// response code, and the replay of a command the library could not complete. A check that leaves
// the connection out of step makes the next one start on a fresh one. The setting the kit changes,
// the navigation configuration, is put back on every way out, a stop included.
#ifndef ZVT_CONFORM_KIT_H
#define ZVT_CONFORM_KIT_H

#include <string>
#include <utility>
#include <vector>

#include "zvtctl.h"

namespace zvtctl {

using zvt_tools::Clock;
using zvt_tools::elapsed_ms;
using zvt_tools::UniqueFd;

struct Check {
    enum class Result { kPass, kFail, kSkip };
    std::string group;
    std::string name;  // "commands.get-sensor-info"
    std::string expected;
    Result result = Result::kPass;
    std::string actual;  // what came; for SKIP, why it was not made
    // Named timings in milliseconds; the first is the check's response time.
    std::vector<std::pair<std::string, double>> timings;
};

// One line per check as it completes, or one JSON document at the end, with the summary.
class ConformReport {
public:
    ConformReport(bool json, std::string socket_path, double timeout_seconds)
        : json_(json), socket_path_(std::move(socket_path)), timeout_seconds_(timeout_seconds) {}
    void add(Check check);
    // A failure that ends the run before any check, or its interruption.
    void fail(const std::string &message, const std::string &hint = "");
    void interrupt(const std::string &signal_name);
    int finish(int code);
    bool failed() const;

private:
    std::string summary_text() const;
    std::string summary_json() const;
    const bool json_;
    const std::string socket_path_;
    const double timeout_seconds_;
    std::vector<Check> checks_;
    std::string error_, interrupted_by_;
};

// --- raw sockets (raw.cpp) ---

enum class ReadEnd { kComplete, kTimedOut, kClosed, kFailed };
// Bytes that arrive within ms (at most 4096); *closed tells whether the peer closed meanwhile.
Bytes stray_bytes(int fd, double ms, bool *closed);
bool send_all(int fd, const Bytes &bytes);
// A blocking connect that waits for room in the listen queue at most timeout_seconds.
UniqueFd raw_connect(const std::string &path, double timeout_seconds, int *error);
bool peer_closed(int fd);
// True while the peer has not read all that was written on fd (TIOCOUTQ counts buffer memory on
// a Unix socket, not bytes: only whether it is zero is used).
bool outgoing_unread(int fd);
// "" for a connected Unix-domain stream socket, else what fd is instead.
std::string not_a_connected_stream(int fd);

// What came first on an accepted connection, a byte at a time as the library receives it.
struct Handshake {
    Bytes before;         // data bytes that came without a descriptor
    int descriptors = 0;  // carried by the first byte that had any
    bool truncated = false, other_control = false;
    UniqueFd fd;  // the first descriptor
    ReadEnd end = ReadEnd::kTimedOut;
    int error = 0;
    double ms = 0;
    bool got_descriptor() const { return descriptors > 0; }
};
Handshake receive_handshake(int fd, double timeout_seconds);
std::string describe_handshake(const Handshake &handshake, double timeout_seconds);

// One command frame on a raw socket, its reply read by the frame reader, never past it.
struct RawExchange {
    enum class End { kAnswered, kSendFailed, kTimedOut, kClosed, kFailed, kTooManyIds };
    End end = End::kAnswered;
    int error = 0;
    Bytes received;       // reply items and response code, as far as they came
    size_t expected = 0;  // of them, what the description asks for as far as it is known
    uint32_t code = 0;
    uint64_t id_count = 0;
    Bytes extra;  // what came after the response code
    bool closed_after = false;
    double ms = 0;
};
RawExchange exchange(int fd, const Command &command, const Bytes &payload, double timeout_seconds,
                     double settle_ms);
// "sensor record (56 bytes), then the response code (4 bytes)"
std::string describe_reply(const Command &command);
std::string describe_exchange(const RawExchange &x, double timeout_seconds);

// --- the run (kit.cpp, checks.cpp) ---

struct ConformOptions {
    std::string socket_path;
    bool json = false;
    std::vector<std::string> groups;  // in run order; empty for all
    double timeout_seconds = 5.0;
};

// A command sent through the library with the kit's values.
struct Sent {
    int64_t result = 0;  // the status, or the pre-upgrade value
    bool timed_out = false;
    double ms = 0;
    std::vector<Value> reply;
    int status() const { return static_cast<int>(result); }
    bool ok() const { return result == 0 && !timed_out; }
    // A whole response, whatever its code: the command channel is in step.
    bool answered() const {
        return !timed_out && (result == 0 || result == -EIO || result == -EOPNOTSUPP);
    }
};

// One event as it came through the library.
struct EventRead {
    int status = 0;
    bool timed_out = false;
    Frame frame;
    std::string items;    // "qualifier 0, result 0", as far as they came
    std::string missing;  // the item that did not come
    bool complete() const { return status == 0 && !timed_out && frame.event != nullptr; }
    std::string describe(double timeout_seconds) const;
};

class Kit {
public:
    Kit(const ConformOptions &options, ConformReport &report);
    ~Kit() { drop(); }
    int run();

private:
    using Result = Check::Result;
    void handshake(UniqueFd raw);
    void commands();
    void judge_command(Check &c, const Command &command, const Sent &sent);
    void events();
    void test_event(const Command &command);
    bool start_stream(uint32_t word, Check &first, Check &second, const char *unsupported,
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
    void served(Check &c, Clock::time_point since);
    void restore();

    Check check(const std::string &group, const std::string &name,
                const std::string &expected) const;
    void add(Check &c, Result result, const std::string &actual = "");
    // FAIL with what the send got, unless it is ok; true when it is.
    bool sent_ok(Check &c, const std::string &what, const Sent &sent);
    bool interrupted() const { return zvt_tools::stop_count() > 0; }
    zvte_connection *connection(const std::string &group);
    zvte_connection *connect_library(std::string *why, double *ms, unsigned ends_at = 1);
    void drop();
    std::string no_connection() const { return "no library connection: " + connect_failure_; }
    // A library call waiting on endpoint, bounded by seconds and ended by the stops reaching ends_at.
    int bounded(zvte_socket_t *endpoint, double seconds, bool *timed_out,
                const std::function<int()> &call, unsigned ends_at = 1);
    // The command with the kit's values (record for a record item).
    Sent send(const Command &command, const Bytes &record = Bytes(), unsigned ends_at = 1);
    Sent send(uint32_t word) { return send(*zvt_tools::find_command(word)); }
    EventRead read_event(double seconds);
    void settle_events(Check &c);
    std::string replay(const Command &command, RawExchange *x);
    std::string outcome(const Sent &sent) const;
    std::string seconds(double value) const;

    const ConformOptions &options_;
    ConformReport &report_;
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

// "qualifier (4 bytes)", "images (a length-prefixed buffer)"
std::string describe_item(const zvt_tools::Item &item);
// "ZVTE_CB_SELFTESTRESULT (6): qualifier (4 bytes), result (4 bytes)"
std::string describe_event(const zvt_protocol::Event &event);
// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_KIT_H
