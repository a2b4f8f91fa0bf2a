// zvtctl conform: checks a live daemon against the protocol description, check by check. Every
// verdict comes from the library's own HAL client (each command through its exported function,
// events through the library's reads), each wait bounded by the tools' one deadline; raw sockets
// serve where the library would hide what came: the first message of a connection, bytes after a
// response code, and the replay of a command the library could not complete.
#ifndef ZVT_CONFORM_KIT_H
#define ZVT_CONFORM_KIT_H

#include <string>
#include <utility>
#include <vector>

#include "zvtctl.h"

namespace zvtctl {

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

struct ConformOptions {
    std::string socket_path;
    std::vector<std::string> groups;  // in run order; empty for all
    double timeout_seconds = 5.0;
};

// Runs the groups; the exit code. The setting the kit changes, the navigation configuration, is
// put back on every way out, a stop included.
int run_kit(const ConformOptions &options, ConformReport &report);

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
// How a wait of the library ended, in words.
std::string wait_end(int status, bool timed_out, double timeout_seconds);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_KIT_H
