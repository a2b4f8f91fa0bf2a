// The stop request of SIGINT and SIGTERM: every endpoint that a thread may be waiting on is
// registered here, and a stop cancels each one's wait, so that every thread sees -EINTR and
// winds down.
#ifndef ZVT_SIMULATOR_SHUTDOWN_H
#define ZVT_SIMULATOR_SHUTDOWN_H

#include <atomic>
#include <mutex>
#include <set>

#include "zvte_socket.h"

namespace zvt_simulator {

class Shutdown {
public:
    // An endpoint must be unwatched before it is deleted.
    void watch(zvte_socket_t *endpoint);
    void unwatch(zvte_socket_t *endpoint);
    // Marks the stop and cancels the wait of every watched endpoint, now and from now on.
    void request(int signal_number);
    bool requested() const { return requested_.load(); }
    int signal_number() const { return signal_number_.load(); }

private:
    std::mutex mutex_;
    std::set<zvte_socket_t *> endpoints_;
    std::atomic<bool> requested_{false};
    std::atomic<int> signal_number_{0};
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_SHUTDOWN_H
