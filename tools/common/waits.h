// Deadlines and interruption for a client's waits on the daemon: Ctrl-C (SIGINT) or SIGTERM
// cancels the wait in progress, and so does a wait that lasts longer than its bound. A wait is
// cancelled through the library (zvte_cancel on a connection, zvte_socket_cancel on one
// endpoint), so it returns -EINTR and the connection is released in the ordinary way. The wait
// inside zvte_connect(), which has no handle yet, is interrupted with SIGALRM instead.
#ifndef ZVT_TOOLS_WAITS_H
#define ZVT_TOOLS_WAITS_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zvte.h"

namespace zvt_tools {

using Clock = std::chrono::steady_clock;

// Milliseconds from start until now.
double elapsed_ms(Clock::time_point start);
Clock::time_point after_seconds(double seconds);

// The stop signal that arrived (SIGINT, SIGTERM), or 0.
int stop_signal();

class Waits {
public:
    // timeout_seconds: the bound of arm(); 0 for none. Installs the signal handlers.
    explicit Waits(double timeout_seconds);
    ~Waits();
    Waits(const Waits &) = delete;
    Waits &operator=(const Waits &) = delete;

    // The connection that a signal or the timeout cancels; nullptr before releasing it. Without
    // one, the timeout interrupts the wait of zvte_connect() with a signal.
    void attach(zvte_connection *connection);

    // Brackets one wait, from arm() until disarm(): bounded by the timeout on the attached
    // connection; or bounded by seconds on one endpoint, which a stop signal cancels too (at
    // once when one came before).
    void arm();
    void arm(zvte_socket_t *endpoint, double seconds);
    // True when the bracket's deadline passed before it ended.
    bool disarm();

    // The signal that arrived, or 0.
    int signal_number() const { return stop_signal(); }
    // True once any bracket's deadline passed.
    bool timed_out() const;
    double timeout_seconds() const { return timeout_seconds_; }

private:
    void start();
    void watch();

    const double timeout_seconds_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    zvte_connection *connection_ = nullptr;
    zvte_socket_t *endpoint_ = nullptr;
    bool armed_ = false;
    bool fired_ = false;  // the current bracket's deadline passed
    bool ending_ = false;
    bool timed_out_ = false;
    Clock::time_point deadline_;
    pthread_t main_thread_;
    std::thread watchdog_;
};

// Runs a library call that waits on endpoint, bounded by seconds. *timed_out tells whether the
// bound ended it (or passed just as it returned); the connection is then out of step.
template <typename Call>
auto bounded(Waits &waits, zvte_socket_t *endpoint, double seconds, bool *timed_out, Call call)
    -> decltype(call()) {
    waits.arm(endpoint, seconds);
    const auto result = call();
    *timed_out = waits.disarm();
    return result;
}

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_WAITS_H
