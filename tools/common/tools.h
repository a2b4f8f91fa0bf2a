// What every tool shares apart from the protocol: values as given and shown, the clocks and the
// one time formatter, descriptors with one owner, checked output, the exit codes, the one stop
// path, the one command-line parser and frame of every main, safe files, socket path claims.
#ifndef ZVT_TOOLS_H
#define ZVT_TOOLS_H

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

#include "zvte_socket.h"

namespace zvt_tools {

// --- values (text.cpp) ---

using Bytes = std::vector<uint8_t>;

// Sets *error and gives result back: `return with_error(error, kExitUsage, "expects N DIR");`.
template <typename Result, typename Error>
Result with_error(Error *error, Result result,
                  const typename std::remove_reference<Error>::type &value) {
    *error = value;
    return result;
}

// Decimal, or hexadecimal after 0x, within [min, max].
bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value);
// A decimal number within [min, max]: digits with at most one '.' (no sign, exponent or hex).
bool parse_decimal(const std::string &text, double min, double max, double *value);
// "hex:0a0b..." as hexadecimal, anything else as its own text.
bool parse_bytes(const std::string &text, Bytes *bytes);
std::vector<std::string> split(const std::string &text, char separator);  // "" has no parts
// The words of text in lines of at most width columns.
std::vector<std::string> wrap_words(const std::string &text, size_t width);

std::string to_hex(const uint8_t *data, size_t length);
inline std::string to_hex(const Bytes &bytes) { return to_hex(bytes.data(), bytes.size()); }
std::string hex_word(uint64_t value, int digits);
// The text as it is when it is printable ASCII, else "hex:" and its bytes.
std::string printable_bytes(const Bytes &bytes);

// Daemon text as a JSON string: valid UTF-8 (an invalid byte becomes U+FFFD), quotes,
// backslashes and control characters (C0, DEL, C1) escaped.
std::string json_string(const std::string &text);
// For text output, in double quotes: quotes and backslashes escaped, "\n", "\r", "\t", other
// control characters and bytes that are no UTF-8 as "\xNN".
std::string quoted_text(const std::string &text);
// Daemon text as XML character data or an attribute value: valid UTF-8, "&<>\"'" as entities, tab,
// LF and CR as character references; what XML cannot carry (a byte that is no UTF-8, another C0
// control character, U+FFFE, U+FFFF) becomes U+FFFD.
std::string xml_text(const std::string &text);

// Integers as the wire carries them: little-endian, width bytes (at most 8).
uint64_t little_endian(const uint8_t *bytes, uint32_t width);
void append_number(Bytes *bytes, uint64_t value, uint32_t width);

// A JSON object's members in order; strings through json_string, raw() JSON as it is.
class JsonObject {
public:
    JsonObject &add(const char *key, const std::string &value) {
        return raw(key, json_string(value));
    }
    JsonObject &add(const char *key, const char *value) {  // null for nullptr
        return raw(key, value == nullptr ? "null" : json_string(value));
    }
    JsonObject &add(const char *key, uint64_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, int64_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, uint32_t value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, int value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
    JsonObject &raw(const char *key, const std::string &json);
    JsonObject &merge(const JsonObject &other);
    std::string str() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};
std::string json_array(const std::vector<std::string> &values);

// --- time (text.cpp) ---

using Clock = std::chrono::steady_clock;
uint64_t monotonic_us();  // microseconds of the monotonic clock
double elapsed_ms(Clock::time_point start);
Clock::time_point after_seconds(double seconds);

enum class TimeStyle {
    kUtcNow,        // the wall clock now, UTC to the millisecond: "2026-12-24T04:00:16.123Z"
    kSeconds,       // seconds, as a person gives them: "0.5 s", "10 s"
    kMicroseconds,  // microseconds as seconds with six decimals: "1.000123"
    kMilliseconds,  // "0.21 ms" below 10 ms, "250 ms" above
    kJsonMs,        // milliseconds with three decimals, for JSON: "0.210"
};
// The one time formatter; value in the style's unit.
std::string format_time(double value, TimeStyle style);

// --- running (runtime.cpp) ---

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (never retried: a failed close has freed it too), errno kept.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,        // a command or event failed; the status is named
    kExitUsage = 2,         // nothing was sent, nothing was listened on
    kExitNoConnection = 3,  // no daemon, or it passed no event channel
    kExitTimedOut = 4,
    kExitBusy = 5,          // the daemon's listen queue stayed full until the timeout
    kExitFile = 6,          // a file, standard output included, that could not be read or written
    kExitPathTaken = 7,     // a socket path held by a live socket, something else, or a lock
    kExitListen = 8,        // cannot listen, or waiting for clients failed
    kExitReplayMismatch = 9,  // a client sent what the replayed capture does not hold
    kExitSignalBase = 128,  // 128 + the signal: Ctrl-C gives 130
};
const char *exit_reason(int code);  // "ok", "daemon-failure", ..., "interrupted"
// The help screen's "exit status:" rows for the codes given (a server's 0: stopped by a signal).
std::string exit_codes_text(const std::vector<int> &codes, bool server);
std::string signal_name(int signal_number);

// A descriptor written text by text: a failed or short write is kept, later ones refused.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    bool write(const std::string &text);
    void fail(int error);
    int error() const;  // the failure's errno, 0 while none

private:
    mutable std::mutex mutex_;
    int fd_;
    int error_ = 0;
};
Output &standard_output();
Output &standard_error();
bool print(const std::string &text);  // to standard output; a failure stops the tool
void tell(const std::string &text);   // to standard error
// The exit code; for a standard output not written, one message (unless said) and exit 6.
int finish(const char *tool, int code);
void output_failure_said();

// First in main: SIGINT, SIGTERM and a reader of standard output that goes stop the tool.
void start_stop_path();
int stop_signal();      // the stop signal that came first, or 0
unsigned stop_count();  // stops so far: signals and output failures
int stop_fd();          // readable from the first stop on, for a poll
void request_stop();    // a stop of the tool's own, as when its output failed

// An endpoint whose wait every stop cancels; left before it is deleted.
void watch_endpoint(zvte_socket_t *endpoint);
void leave_endpoint(zvte_socket_t *endpoint);

// One bounded wait of its thread: the wait on target is cancelled when the deadline passes
// (seconds 0: none) or the stops reach ends_at; without a target the thread gets SIGALRM.
class Deadline {
public:
    Deadline(zvte_socket_t *target, double seconds, unsigned ends_at = 1);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    bool passed() const;  // true once the deadline passed
};

// --- the command line (text.cpp): options anywhere before "--", as "--opt VALUE" or "--opt=VALUE",
// a long one shortened while unambiguous; a negative number is an argument ---

struct OptionSpec {
    const char *name;        // "--name" or "-x"
    const char *value_name;  // "PATH", or nullptr for a flag
    const char *help;        // lines separated by '\n', each within 80 columns beside the option
};

struct Token {
    std::string name, value, error;
    bool is_option() const { return !name.empty(); }
};
std::vector<Token> parse_command_line(int argc, char **argv,
                                      const std::vector<OptionSpec> &options);

enum class Asked { kRun, kHelp, kVersion, kUsageError };
std::vector<OptionSpec> with_help_options(std::vector<OptionSpec> options,
                                          const char *help_text = "show this text");
// A command line of options only, each but the help ones to take() ("" or the usage error).
Asked parse_options(int argc, char **argv, const std::vector<OptionSpec> &options,
                    const std::function<std::string(const Token &)> &take, std::string *error);

std::string default_socket_path();  // $ZVT_SOCKET, else /data/zvt/socket
std::string options_text(const std::vector<OptionSpec> &options);
std::string wrapped(const std::string &text, size_t indent);
std::string help_screen(const char *head, const std::vector<OptionSpec> &options,
                        const std::string &tail, const std::vector<int> &exit_codes, bool server);

// "TOOL: MESSAGE" on standard error, kept for the JSON document; returns code.
int fail(const char *tool, int code, const std::string &message);
// A JSON document's first members: tool, ok, exit_code, reason.
JsonObject outcome_document(const char *tool, int code, const JsonObject &extra = JsonObject());

// The frame of every main: the stop path, help, version and usage errors (as JSON documents with
// --json), else run(), whose failure is a document too with documents. The exit code.
struct ToolFrame {
    const char *tool;
    std::function<Asked(std::string *error)> parse;
    std::function<std::string()> help;
    std::function<int()> run;
    std::function<int(const std::string &error, bool json)> usage = nullptr;
    std::function<JsonObject()> extra = nullptr;
    bool documents = false;
};
int run_tool(int argc, char **argv, const ToolFrame &frame);

// --- files and socket paths (runtime.cpp) ---

// Passes descriptor over the socket fd with the data byte given (the library's descriptor passing
// always sends 0): true when it went.
bool pass_descriptor(int fd, int descriptor, uint8_t byte);

// A regular file's bytes, at most max_size of them (O_NONBLOCK: a FIFO without a writer does not
// hang the open); false with *error "cannot read PATH: ...".
bool read_file(const std::string &path, size_t max_size, Bytes *content, std::string *error);

// A folder opened once, in which files are created new, never through a symlink.
class Folder {
public:
    // One just made is opened with no_follow, so that nothing swapped in is followed.
    bool open(const std::string &path, bool no_follow = false);
    int fd() const { return fd_.get(); }
    std::string shown(const std::string &name) const { return path_ + "/" + name; }
    // O_EXCL|O_NOFOLLOW; with replace, a new file under a fresh name renamed over what is there.
    UniqueFd create(const std::string &name, bool replace = false) const;
    // A new file NAME with the bytes; on failure it is removed, *error "cannot write PATH: ...".
    bool write_new(const std::string &name, const void *data, size_t size,
                   std::string *error) const;
    // Removes NAME when it is still the file fd refers to.
    void remove_created(const std::string &name, int fd) const;

private:
    UniqueFd fd_;
    std::string path_;
};

// A file named for a tool's output: a new one, or with replace one renamed over what stands there
// (never followed); a pipe or a device is written as it is.
class OutputFile {
public:
    // False with *error "cannot write PATH: REASON" (and " (--force replaces it)" for a file there).
    bool open(const std::string &path, bool replace, std::string *error);
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // Removes a file of its own, as one that holds only a part.
    void remove_own() const;

private:
    Folder folder_;
    std::string path_, name_;
    UniqueFd fd_;
    bool created_ = false;
};

// "" when path fits a socket address, else "socket path too long: N bytes, at most 107".
std::string socket_path_problem(const std::string &path);
// The same for a path to listen on, with room for the private folder it is bound in.
std::string listen_path_problem(const std::string &path);
// 0, or -errno (-EAGAIN: the listen queue is full); a blocking connect waits for room up to
// timeout_seconds.
int connect_socket(const std::string &path, bool blocking, double timeout_seconds, UniqueFd *fd);
// A connect that sends nothing: 0 when a daemon listens, -EAGAIN when its queue is full, -errno.
int probe_socket(const std::string &path);

constexpr mode_t kDefaultSocketMode = 0600;
// --socket-mode's value, octal from 0 to 777, into *mode; "" or the usage error.
std::string take_socket_mode(const std::string &value, mode_t *mode);
// Creates the folder that holds path when it is missing, with exactly the mode given.
bool make_socket_folder(const std::string &path, mode_t mode, std::string *error);

enum class Claim {
    kFree,    // the lock is ours; nothing there, or a stale socket (replaced by listening)
    kTaken,   // a live socket, something that is not a socket, or another tool's lock
    kFailed,  // cannot tell; the message says why
};
inline int claim_exit_code(Claim claim) {
    return claim == Claim::kTaken ? kExitPathTaken : kExitListen;
}

// A listening socket's mode, and its owner and group where not -1 (best effort).
struct SocketAccess {
    mode_t mode = kDefaultSocketMode;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// The claim of a socket path under PATH.lock, held while the tool serves: it listens only where
// nothing lives or on a stale socket, binds in a private folder beside the path and renames the
// socket into place; on exit only the socket it created is removed.
class SocketPath {
public:
    explicit SocketPath(std::string path) : path_(std::move(path)) {}
    // Takes PATH.lock (flock without waiting), then tells whether the path may be listened on.
    Claim claim(std::string *error);
    // After claim's kFree: the listening descriptor (non-blocking), or none with *error.
    UniqueFd listen(int backlog, const SocketAccess &access, std::string *error);
    // Removes the socket if it is still the one this process created.
    bool remove_own() const;

private:
    Claim check(std::string *error) const;
    std::string path_;
    UniqueFd lock_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_H
