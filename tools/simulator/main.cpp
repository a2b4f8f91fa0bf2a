// zvt_simulator: a simulated sensor HAL daemon on the library's server-side transport.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "log.h"
#include "options.h"
#include "sensor.h"
#include "session.h"
#include "shutdown.h"
#include "command_line.h"
#include "exits.h"
#include "outcome.h"
#include "socket_path.h"
#include "zvte_socket.h"

namespace zvt_simulator {
namespace {

constexpr char kTool[] = "zvt_simulator";

// Waits for SIGINT or SIGTERM, which every thread keeps blocked, and turns it into a stop.
void wait_for_stop_signal(Shutdown *shutdown, const sigset_t *signals) {
    int signal_number = 0;
    while (sigwait(signals, &signal_number) != 0) {
    }
    // SIGUSR1 only wakes this thread when the simulator ends for another reason.
    if (signal_number == SIGUSR1) return;
    log_line("stopping on %s", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    shutdown->request(signal_number);
}

int serve(const Options &options) {
    // A client that goes while we write must not kill the daemon: writes report -EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // As a daemon makes its run folder: 0755, so that a service of another user can reach a
    // socket whose mode lets it in.
    std::string error;
    if (!zvt_tools::make_socket_folder(options.socket_path, 0755, &error)) {
        return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    }
    zvt_tools::SocketPath socket_path(options.socket_path);
    const zvt_tools::Claim claim = socket_path.claim(&error);
    if (claim != zvt_tools::Claim::kFree) {
        return zvt_tools::fail(kTool, zvt_tools::claim_exit_code(claim), error);
    }
    zvt_tools::SocketAccess access;
    access.mode = options.socket_mode;
    // Backlog 1, as the library's own listening endpoint has; the library's endpoint then
    // carries the socket (its cancel pipe lets a stop end the wait for clients).
    const int listen_fd = socket_path.listen(1, access, &error);
    if (listen_fd < 0) return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    zvte_socket_t *listener = zvte_socket_from_sockfd(listen_fd);
    if (listener == nullptr) {
        error = "cannot listen on " + options.socket_path + ": " + strerror(errno);
        socket_path.remove_own();
        return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    }

    Shutdown shutdown;
    shutdown.watch(listener);
    std::thread stopper(wait_for_stop_signal, &shutdown, &stop_signals);

    const Sensor sensor = make_sensor(options.width, options.height);
    DaemonState state = initial_state();
    log_line("listening on %s (sensor %ux%u)", options.socket_path.c_str(), options.width,
             options.height);

    int exit_code = 0;
    int clients = 0;
    while (!shutdown.requested()) {
        const int ready = zvte_socket_poll(listener, POLLIN);
        if (ready == -EINTR && shutdown.requested()) break;
        if (ready != POLLIN) {
            log_line("waiting for clients failed with %d", ready);
            exit_code = zvt_tools::kExitListen;
            break;
        }
        zvte_socket_t *command = zvte_socket_accept(listener);
        if (command == nullptr) continue;  // the client went before we took it
        Session session(++clients, command, options, sensor, state, shutdown);
        session.run();
    }

    shutdown.unwatch(listener);
    zvte_socket_delete(listener);
    // Only our own socket: another daemon may have taken the path over since.
    const bool removed = socket_path.remove_own();
    if (!shutdown.requested()) pthread_kill(stopper.native_handle(), SIGUSR1);
    stopper.join();
    if (removed) {
        log_line("stopped; removed %s", options.socket_path.c_str());
    } else {
        log_line("stopped; %s is no longer the socket it created, left it alone",
                 options.socket_path.c_str());
    }
    return exit_code;
}

}  // namespace
}  // namespace zvt_simulator

int main(int argc, char **argv) {
    zvt_simulator::Options options;
    return zvt_tools::run_tool(
        zvt_simulator::kTool, argc, argv,
        [&](std::string *error) {
            return zvt_simulator::parse_options(argc, argv, &options, error);
        },
        zvt_simulator::print_usage, [&] { return zvt_simulator::serve(options); });
}
