#include "watchdog.h"

#include <signal.h>

#include <atomic>

namespace zvtctl {
namespace {

volatile sig_atomic_t g_stop_signal = 0;
// The endpoint of the library wait in progress, for the stop signal's cancel.
std::atomic<zvte_socket_t *> g_armed{nullptr};

void on_alarm(int) {}

// Runs on the main thread (the watchdog's thread blocks it). A poll in progress ends with EINTR;
// the cancel byte also ends a wait that was about to begin. zvte_socket_cancel() only writes one
// byte into the cancel pipe, which is safe here.
void on_stop_signal(int signal_number) {
    g_stop_signal = signal_number;
    zvte_socket_t *endpoint = g_armed.load();
    if (endpoint != nullptr) zvte_socket_cancel(endpoint);
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal ends a poll in progress with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() { return g_stop_signal; }

Watchdog::Watchdog() : caller_(pthread_self()) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the alarm ends the poll inside zvte_connect()
    sigaction(SIGALRM, &action, nullptr);
    // The signals are handled on the thread that waits, whose poll they end.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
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
    g_armed = endpoint;
    if (g_stop_signal != 0 && endpoint != nullptr) zvte_socket_cancel(endpoint);
}

void Watchdog::arm_signal(double seconds) { arm(nullptr, seconds); }

bool Watchdog::disarm() {
    g_armed = nullptr;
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
