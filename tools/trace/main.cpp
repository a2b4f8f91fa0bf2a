// zvt_trace: a protocol tracer between the library and its HAL daemon. It listens where the
// library connects, relays both channels of each client to the real daemon byte for byte, and
// prints every frame decoded as it passes.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener.h"
#include "options.h"
#include "output.h"
#include "session.h"

namespace zvt_trace {
namespace {

int g_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal_number) {
    const int saved = errno;
    g_stop_signal = signal_number;
    const char byte = 1;
    // Non-blocking: a second signal finds the byte already there.
    if (write(g_stop_pipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

bool install_stop_signals() {
    if (pipe(g_stop_pipe) != 0) return false;
    for (int fd : g_stop_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call in progress returns EINTR and the loop sees the stop.
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        return false;
    }
    // A peer that goes while we write must not end the tracer: writes report EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

const char *signal_name(int signal_number) {
    return signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "signal";
}

int serve(const Options &options) {
    if (!install_stop_signals()) {
        fprintf(stderr, "zvt_trace: cannot set up the stop signals: %s\n", strerror(errno));
        return kExitFailure;
    }
    FILE *out = stdout;
    if (!options.output_path.empty()) {
        out = fopen(options.output_path.c_str(), "w");
        if (out == nullptr) {
            fprintf(stderr, "zvt_trace: cannot write %s: %s\n", options.output_path.c_str(),
                    strerror(errno));
            return kExitFailure;
        }
    }
    TraceWriter writer(out, options.json, options.bytes);

    Listener listener;
    switch (listener.open(options.listen_path)) {
        case ListenResult::kListening:
            break;
        case ListenResult::kLive:
            fprintf(stderr, "zvt_trace: a daemon is already listening on %s; not taking it over\n",
                    options.listen_path.c_str());
            return kExitPathTaken;
        case ListenResult::kNotSocket:
            fprintf(stderr, "zvt_trace: %s exists and is not a socket; not replacing it\n",
                    options.listen_path.c_str());
            return kExitPathTaken;
        case ListenResult::kFailed:
            fprintf(stderr, "zvt_trace: cannot listen on %s: %s\n", options.listen_path.c_str(),
                    strerror(errno));
            return kExitFailure;
    }
    listener.mirror_permissions(options.daemon_path);
    writer.note(0, "listen",
                "listening on " + options.listen_path + "; daemon at " + options.daemon_path,
                JsonObject().add("listen", options.listen_path).add("daemon", options.daemon_path));

    int exit_code = kExitStopped;
    int clients = 0;
    bool stopping = false;
    while (!stopping) {
        pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {listener.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "zvt_trace: waiting for clients failed: %s\n", strerror(errno));
            exit_code = kExitFailure;
            break;
        }
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) == 0) {
            fprintf(stderr, "zvt_trace: the listening socket failed\n");
            exit_code = kExitFailure;
            break;
        }
        const int client = accept(listener.fd(), nullptr, nullptr);
        if (client < 0) continue;  // the client went before we took it
        fcntl(client, F_SETFD, FD_CLOEXEC);
        // The accepted socket may inherit the listener's non-blocking mode; the setup waits.
        fcntl(client, F_SETFL, fcntl(client, F_GETFL) & ~O_NONBLOCK);
        Session session(++clients, client, options.daemon_path, &writer, options.bytes,
                        g_stop_pipe[0]);
        stopping = !session.run();
    }

    const bool removed = listener.close_and_remove();
    if (g_stop_signal != 0) {
        std::string text = std::string("stopping on ") + signal_name(g_stop_signal);
        text += removed ? "; removed " + options.listen_path
                        : "; " + options.listen_path + " is no longer ours, left in place";
        writer.note(0, "stop", text,
                    JsonObject()
                        .add("signal", signal_name(g_stop_signal))
                        .add("removed", removed));
    }
    if (writer.failed()) {
        fprintf(stderr, "zvt_trace: writing the trace failed\n");
        if (exit_code == kExitStopped) exit_code = kExitFailure;
    }
    if (out != stdout) fclose(out);
    return exit_code;
}

}  // namespace
}  // namespace zvt_trace

int main(int argc, char **argv) {
    using namespace zvt_trace;
    Options options;
    std::string error;
    switch (parse_options(argc, argv, &options, &error)) {
        case ParseResult::kHelp:
            fputs(kUsage, stdout);
            return kExitStopped;
        case ParseResult::kVersion:
            fputs(kVersion, stdout);
            return kExitStopped;
        case ParseResult::kError:
            fprintf(stderr, "zvt_trace: %s (see --help)\n", error.c_str());
            return kExitUsage;
        case ParseResult::kRun:
            break;
    }
    return serve(options);
}
