// A watchdog that bounds the library's own waits for the conformance kit.
#ifndef ZVT_CONFORM_WATCHDOG_H
#define ZVT_CONFORM_WATCHDOG_H

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_socket.h"
#include "zvte.h"

namespace zvtctl {

// Ctrl-C (SIGINT) and SIGTERM end the run: from then on stop_signal() names the signal, the
// library wait in progress returns -EINTR (its endpoint is cancelled) and so does every later
// one, and the raw waits end at once.
void catch_stop_signals();
// The stop signal that arrived, or 0.
int stop_signal();

// Bounds the library's waits: at the deadline it cancels the endpoint in use (its wait returns
// -EINTR), or, for zvte_connect() which has no handle yet, interrupts the calling thread's poll
// with SIGALRM until it is disarmed.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void arm(zvte_socket_t *endpoint, double seconds);
    void arm_signal(double seconds);
    // True when the deadline passed before the disarm.
    bool disarm();

private:
    void watch();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool fired_ = false;
    bool ending_ = false;
    zvte_socket_t *endpoint_ = nullptr;
    Clock::time_point deadline_;
    pthread_t caller_;
    std::thread thread_;
};

// Runs a library call that waits on endpoint, bounded by seconds. *timed_out tells whether the
// watchdog ended it (or fired just as it returned); the connection is then out of step and is
// dropped by the caller, with any cancel byte that is left.
template <typename Call>
auto bounded(Watchdog &watchdog, zvte_socket_t *endpoint, double seconds, bool *timed_out,
             Call call) -> decltype(call()) {
    watchdog.arm(endpoint, seconds);
    const auto result = call();
    *timed_out = watchdog.disarm();
    return result;
}

}  // namespace zvtctl

#endif  // ZVT_CONFORM_WATCHDOG_H
