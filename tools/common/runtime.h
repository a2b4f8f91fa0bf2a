// What every tool shares while it runs: descriptors with one owner, output checked line by line,
// the exit codes, and the one stop path: SIGINT, SIGTERM or an output that cannot be written
// stops the tool, and a watch thread ends the bounded waits at their deadline.
#ifndef ZVT_TOOLS_RUNTIME_H
#define ZVT_TOOLS_RUNTIME_H

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "zvte_socket.h"

namespace zvt_tools {

// A descriptor with exactly one owner.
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
    // Closes the descriptor held (never retried: a close that fails has still freed it), errno
    // kept, and takes fd.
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
    kExitSignalBase = 128,  // 128 + the signal: Ctrl-C gives 130
};
// "ok", "daemon-failure", ..., "interrupted" for 128 + a signal.
const char *exit_reason(int code);
// The "exit status:" section of a help screen: the codes a tool uses, within 80 columns. A
// server stops on SIGINT and SIGTERM with exit 0.
std::string exit_codes_text(const std::vector<int> &codes, bool server);
// "SIGINT", "SIGTERM" or "signal N".
std::string signal_name(int signal_number);

// A descriptor written text by text: a write that fails or comes out short is kept with its
// errno, and every later write is refused, so that nothing is taken for written that was not.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    bool write(const std::string &text);
    void fail(int error);
    int error() const;  // the failure's errno, 0 while none
    int fd() const { return fd_; }

private:
    mutable std::mutex mutex_;
    int fd_;
    int error_ = 0;
};
Output &standard_output();
Output &standard_error();
// Writes to standard output; a failure stops the tool (request_stop).
bool print(const std::string &text);
// Writes to standard error.
void tell(const std::string &text);
// The tool's exit code: when standard output could not be written, one message on standard
// error ("TOOL: cannot write standard output: REASON") and, if nothing failed before, exit 6.
int finish(const char *tool, int code);
// Marks the failure of standard output as said already (a tool that named its own output).
void output_failure_said();

// Starts the stop path; the first thing in main, before any other thread. SIGINT and SIGTERM are
// blocked in every thread but the watch thread, which turns them into a stop; SIGPIPE is
// ignored, so that a write to a reader that has gone fails with EPIPE; a reader of standard
// output that goes (a pipe's other end closed) stops the tool too.
void start_stop_path();
// The stop signal that came first, or 0.
int stop_signal();
// Stops so far: signals and output failures.
unsigned stop_count();
// Readable from the first stop on, for a poll.
int stop_fd();
// A stop of the tool's own, as when its output failed.
void request_stop();

// An endpoint whose wait every stop cancels (the simulator's, waited on by many threads); it
// must be left before it is deleted.
void watch_endpoint(zvte_socket_t *endpoint);
void leave_endpoint(zvte_socket_t *endpoint);

// One bounded wait of the thread that makes it, from construction to destruction: the wait on
// target is cancelled (zvte_socket_cancel) when the deadline passes or the stops reach
// ends_at; without a target (zvte_connect, a pause), the thread is interrupted with SIGALRM
// until the wait is over. seconds 0: no deadline. One at a time.
class Deadline {
public:
    Deadline(zvte_socket_t *target, double seconds, unsigned ends_at = 1);
    ~Deadline();
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    // True once the deadline passed.
    bool passed() const;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_RUNTIME_H
