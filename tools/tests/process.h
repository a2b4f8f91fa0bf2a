// Child processes for the tools' tests: the simulator and zvtctl run as the programs they are,
// with their output collected and every wait bounded.
#ifndef ZVT_TOOLS_TEST_PROCESS_H
#define ZVT_TOOLS_TEST_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvt_tools_test {

class Process {
public:
    explicit Process(const std::vector<std::string> &argv);
    ~Process();  // kills the process if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number);
    // Waits until the process has exited and its output is complete; false on timeout.
    bool wait(double seconds);
    // Waits until standard output holds text; false on timeout.
    bool wait_for_output(const std::string &text, double seconds);

    bool exited() const;
    int exit_code() const { return exit_code_; }    // -1 unless it exited normally
    int term_signal() const { return term_signal_; }  // 0 unless a signal ended it
    std::string out() const;
    std::string err() const;

private:
    void collect(int out_fd, int err_fd);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    int term_signal_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_, err_;
    bool output_done_ = false;
    std::thread reader_;
};

// Runs a program to its end (killed after the timeout) and returns it for inspection.
struct Finished {
    int exit_code;
    std::string out;
    std::string err;
};
Finished run(const std::vector<std::string> &argv, double seconds = 20);

// The simulator on a socket in a fresh temporary directory; stopped with SIGTERM when the object
// goes.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string> &options = {});
    ~Simulator();
    const std::string &socket_path() const { return socket_; }
    Process &process() { return *process_; }
    // Waits until the log holds text.
    bool wait_for_log(const std::string &text, double seconds = 10);
    // The log lines after the first one ("listening on ..."), without the "zvt_simulator: " prefix
    // and the timestamp after it.
    std::vector<std::string> log_lines() const;
    // Stops it with a signal and waits for its exit; false when it did not stop in time.
    bool stop(int signal_number);

private:
    std::string dir_;
    std::string socket_;
    Process *process_ = nullptr;
};

// "2026-12-24T04:00:16.123Z " at the start of text: the simulator's log timestamp.
bool is_log_timestamp(const std::string &text);
constexpr size_t kLogTimestampWidth = 25;

std::string simulator_path();
std::string zvtctl_path();

}  // namespace zvt_tools_test

#endif  // ZVT_TOOLS_TEST_PROCESS_H
