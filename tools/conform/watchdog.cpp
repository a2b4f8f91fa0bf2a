#include "watchdog.h"

#include <signal.h>

namespace zvtctl {
namespace {

void on_alarm(int) {}

}  // namespace

Watchdog::Watchdog() : caller_(pthread_self()) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the alarm ends the poll inside zvte_connect()
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm, previous;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previous);
    thread_ = std::thread(&Watchdog::watch, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void Watchdog::arm(zvte_socket_t *endpoint, double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        fired_ = false;
        endpoint_ = endpoint;
        caller_ = pthread_self();
        deadline_ = after_seconds(seconds);
    }
    changed_.notify_one();
}

void Watchdog::arm_signal(double seconds) { arm(nullptr, seconds); }

bool Watchdog::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    endpoint_ = nullptr;
    return fired_;
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        if (!armed_ || (fired_ && endpoint_ != nullptr)) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        fired_ = true;
        if (endpoint_ != nullptr) {
            // One cancel byte ends the wait; it stays until a wait takes it.
            zvte_socket_cancel(endpoint_);
        } else {
            // The signal can slip in just before the poll begins: nudge until disarmed.
            pthread_kill(caller_, SIGALRM);
            deadline_ = Clock::now() + std::chrono::milliseconds(20);
        }
    }
}

}  // namespace zvtctl
