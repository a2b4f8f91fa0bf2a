#include "shutdown.h"

namespace zvt_simulator {

void Shutdown::watch(zvte_socket_t *endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.insert(endpoint);
    // An endpoint made after the stop still has to end its first wait.
    if (requested_) zvte_socket_cancel(endpoint);
}

void Shutdown::unwatch(zvte_socket_t *endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.erase(endpoint);
}

void Shutdown::request(int signal_number) {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_number_ = signal_number;
    requested_ = true;
    for (zvte_socket_t *endpoint : endpoints_) zvte_socket_cancel(endpoint);
}

}  // namespace zvt_simulator
