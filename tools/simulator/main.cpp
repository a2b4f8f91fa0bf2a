// zvt_simulator: serves one client after another on its socket until a stop.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "cli.h"
#include "simulator.h"

namespace zvt_simulator {
namespace {

constexpr char kTool[] = "zvt_simulator";

int serve(const Options &options) {
    std::string error;
    // As a daemon makes its run folder: 0755, so that a service of another user can reach a
    // socket whose mode lets it in.
    if (!zvt_tools::make_socket_folder(options.socket_path, 0755, &error)) {
        return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    }
    zvt_tools::SocketPath path(options.socket_path);
    const zvt_tools::Claim claim = path.claim(&error);
    if (claim != zvt_tools::Claim::kFree)
        return zvt_tools::fail(kTool, zvt_tools::claim_exit_code(claim), error);
    zvt_tools::SocketAccess access;
    access.mode = options.socket_mode;
    // Backlog 1, as the library's own listening endpoint has; the library's endpoint then carries
    // the socket, whose cancel pipe lets a stop end the wait for clients.
    zvt_tools::UniqueFd fd = path.listen(1, access, &error);
    zvte_socket_t *listener = fd ? zvte_socket_from_sockfd(fd.release()) : nullptr;
    if (listener == nullptr) {
        if (error.empty())
            error = "cannot listen on " + options.socket_path + ": " + strerror(errno);
        path.remove_own();
        return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    }
    zvt_tools::watch_endpoint(listener);
    Daemon daemon(options);
    log_line("listening on " + options.socket_path + " (sensor " + std::to_string(options.width) +
             "x" + std::to_string(options.height) + ")");
    int code = zvt_tools::kExitOk;
    for (int clients = 0; zvt_tools::stop_count() == 0;) {
        const int ready = zvte_socket_poll(listener, POLLIN);
        if (zvt_tools::stop_count() > 0) break;
        if (ready != POLLIN) {
            log_line("waiting for clients failed with " + std::to_string(ready));
            code = zvt_tools::kExitListen;
            break;
        }
        zvte_socket_t *command = zvte_socket_accept(listener);
        if (command == nullptr) continue;  // the client went before it was taken
        Session(++clients, command, daemon).run();
    }
    zvt_tools::leave_endpoint(listener);
    zvte_socket_delete(listener);
    if (zvt_tools::stop_signal() != 0)
        log_line("stopping on " + zvt_tools::signal_name(zvt_tools::stop_signal()));
    // Only its own socket: another daemon may have taken the path over since.
    log_line(path.remove_own() ? "stopped; removed " + options.socket_path
                               : "stopped; " + options.socket_path +
                                     " is no longer the socket it created, left it alone");
    return code;
}

}  // namespace
}  // namespace zvt_simulator

int main(int argc, char **argv) {
    zvt_simulator::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_simulator::kTool,
        [&](std::string *error) {
            return zvt_simulator::parse_options(argc, argv, &options, error);
        },
        zvt_simulator::usage_text, [&] { return zvt_simulator::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}
