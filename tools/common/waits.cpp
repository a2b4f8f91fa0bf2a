#include "waits.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace zvt_tools {
namespace {

std::atomic<zvte_connection *> g_connection{nullptr};
// The endpoint of the bounded wait in progress.
std::atomic<zvte_socket_t *> g_endpoint{nullptr};
volatile sig_atomic_t g_signal = 0;

// Runs on the main thread (the watchdog blocks these signals). zvte_cancel() and
// zvte_socket_cancel() only write one byte into a cancel pipe, which is safe in a signal
// handler. The signal also interrupts a poll in progress, which covers zvte_connect().
void on_stop_signal(int signal_number) {
    g_signal = signal_number;
    zvte_connection *connection = g_connection.load();
    if (connection != nullptr) zvte_cancel(connection);
    zvte_socket_t *endpoint = g_endpoint.load();
    if (endpoint != nullptr) zvte_socket_cancel(endpoint);
}

// The watchdog's nudge to the main thread while it waits inside zvte_connect(), where there is
// no handle to cancel yet: the signal only ends the poll in progress.
void on_alarm(int) {}

}  // namespace

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Clock::time_point after_seconds(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

int stop_signal() { return g_signal; }

Waits::Waits(double timeout_seconds) : timeout_seconds_(timeout_seconds) {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal ends a poll in progress with EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    main_thread_ = pthread_self();
    if (timeout_seconds_ > 0) start();
}

void Waits::start() {
    // The signals are handled on the thread that waits, whose poll they end.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    watchdog_ = std::thread(&Waits::watch, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Waits::~Waits() {
    attach(nullptr);
    g_endpoint = nullptr;
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_one();
        watchdog_.join();
    }
}

void Waits::attach(zvte_connection *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
    g_connection = connection;
}

void Waits::arm() {
    if (!watchdog_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        fired_ = false;
        endpoint_ = nullptr;
        deadline_ = after_seconds(timeout_seconds_);
    }
    changed_.notify_one();
}

void Waits::arm(zvte_socket_t *endpoint, double seconds) {
    if (!watchdog_.joinable()) start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        fired_ = false;
        endpoint_ = endpoint;
        main_thread_ = pthread_self();
        deadline_ = after_seconds(seconds);
    }
    changed_.notify_one();
    g_endpoint = endpoint;
    if (g_signal != 0 && endpoint != nullptr) zvte_socket_cancel(endpoint);
}

bool Waits::disarm() {
    g_endpoint = nullptr;
    if (!watchdog_.joinable()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    endpoint_ = nullptr;
    return fired_;
}

bool Waits::timed_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_out_;
}

void Waits::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        if (!armed_) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        timed_out_ = true;
        fired_ = true;
        if (endpoint_ != nullptr || connection_ != nullptr) {
            // The cancel byte stays until a wait takes it, so one is enough.
            if (endpoint_ != nullptr) {
                zvte_socket_cancel(endpoint_);
            } else {
                zvte_cancel(connection_);
            }
            armed_ = false;
        } else {
            // A signal can slip in just before the poll begins; nudge until the wait is over.
            pthread_kill(main_thread_, SIGALRM);
            deadline_ = Clock::now() + std::chrono::milliseconds(20);
        }
    }
}

}  // namespace zvt_tools
