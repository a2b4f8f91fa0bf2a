// Deadlines and interruption for a client's waits on the daemon: Ctrl-C (SIGINT) or SIGTERM
// cancels the wait in progress, and so does a wait that lasts longer than the timeout. Both go through zvte_cancel(), so the
// library returns -EINTR and the connection is released in the ordinary way.
#ifndef ZVT_TOOLS_WAITS_H
#define ZVT_TOOLS_WAITS_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zvte.h"

namespace zvt_tools {

class Waits {
public:
    // timeout_seconds 0: no time limit. Installs the signal handlers.
    explicit Waits(double timeout_seconds);
    ~Waits();
    Waits(const Waits &) = delete;
    Waits &operator=(const Waits &) = delete;

    // The connection that a signal or the timeout cancels; nullptr before releasing it. Without
    // one, the timeout interrupts the wait of zvte_connect() with a signal.
    void attach(zvte_connection *connection);

    // Brackets one wait: the time limit runs from arm() until disarm().
    void arm();
    void disarm();

    // The signal that arrived (SIGINT, SIGTERM), or 0.
    int signal_number() const;
    bool timed_out() const;
    double timeout_seconds() const { return timeout_seconds_; }

private:
    void watch();

    const double timeout_seconds_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    zvte_connection *connection_ = nullptr;
    bool armed_ = false;
    bool ending_ = false;
    bool timed_out_ = false;
    std::chrono::steady_clock::time_point deadline_;
    pthread_t main_thread_;
    std::thread watchdog_;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_WAITS_H
