// zvt_trace: a protocol tracer between the library and its HAL daemon. It listens where the
// library connects, relays both channels of each client to the real daemon byte for byte, and
// prints every frame decoded as it passes.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exits.h"
#include "files.h"
#include "options.h"
#include "outcome.h"
#include "output.h"
#include "command_line.h"
#include "session.h"
#include "socket_path.h"

namespace zvt_trace {
namespace {

using namespace zvt_tools;

constexpr char kTool[] = "zvt_trace";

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

// The trace file, created in its folder through the folder's descriptor: a new file, or with
// --force a new file renamed over what is there (a file or a symlink, never followed); an
// existing pipe or device is written as it is. *created tells whether it is a file of ours.
FILE *open_output(const Options &options, Folder *folder, std::string *name, bool *created) {
    if (options.output_path.empty()) return stdout;
    const std::string &path = options.output_path;
    const size_t slash = path.rfind('/');
    *name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string folder_path =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = -1;
    if (folder->open(folder_path)) {
        fd = folder->create(*name);
        struct stat there;
        if (fd < 0 && errno == EEXIST &&
            fstatat(folder->fd(), name->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
                fd = openat(folder->fd(), name->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            } else if (options.force) {
                fd = folder->create(*name, true);
                *created = fd >= 0;
            } else {
                errno = EEXIST;
            }
        } else {
            *created = fd >= 0;
        }
    }
    if (fd < 0) {
        fail(kTool, kExitFile, "cannot write " + path + ": " + strerror(errno) +
                                   (errno == EEXIST ? " (--force replaces it)" : ""));
        return nullptr;
    }
    return fdopen(fd, "w");
}

// The owner and mode the listening socket gets: the daemon's socket's, where there is one, so
// that whoever could reach the daemon there can reach the tracer; --socket-mode sets the mode.
SocketAccess socket_access(const Options &options) {
    SocketAccess access;
    struct stat status;
    if (stat(options.daemon_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        access = {static_cast<mode_t>(status.st_mode & 0777), status.st_uid, status.st_gid};
    }
    if (options.socket_mode_given) access.mode = options.socket_mode;
    return access;
}

int serve(const Options &options) {
    if (!install_stop_signals()) {
        return fail(kTool, kExitListen,
                    std::string("cannot set up the stop signals: ") + strerror(errno));
    }
    SocketPath listen_path(options.listen_path);
    std::string error;
    const Claim claim = listen_path.claim(&error);
    if (claim != Claim::kFree) return fail(kTool, claim_exit_code(claim), error);
    Folder output_folder;
    std::string output_name;
    bool output_created = false;
    FILE *out = open_output(options, &output_folder, &output_name, &output_created);
    if (out == nullptr) return kExitFile;
    TraceWriter writer(out, options.json, options.bytes);

    const int listener = listen_path.listen(4, socket_access(options), &error);
    if (listener < 0) {
        const int code = fail(kTool, kExitListen, error);
        if (out != stdout) fclose(out);
        return code;
    }
    writer.note(0, "listen",
                "listening on " + options.listen_path + "; daemon at " + options.daemon_path,
                JsonObject().add("listen", options.listen_path).add("daemon", options.daemon_path));

    int exit_code = kExitOk;
    int clients = 0;
    bool stopping = false;
    while (!stopping && !writer.failed()) {
        pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            exit_code = fail(kTool, kExitListen,
                             std::string("waiting for clients failed: ") + strerror(errno));
            break;
        }
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) == 0) {
            exit_code = fail(kTool, kExitListen, "the listening socket failed");
            break;
        }
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;  // the client went before we took it
        Session session(++clients, client, options.daemon_path, &writer, options.bytes,
                        g_stop_pipe[0]);
        stopping = !session.run();
    }

    close(listener);
    const bool removed = listen_path.remove_own();
    if (g_stop_signal != 0 && !writer.failed()) {
        std::string text = std::string("stopping on ") + signal_name(g_stop_signal);
        text += removed ? "; removed " + options.listen_path
                        : "; " + options.listen_path + " is no longer ours, left in place";
        writer.note(0, "stop", text,
                    JsonObject()
                        .add("signal", signal_name(g_stop_signal))
                        .add("removed", removed));
    }
    if (writer.failed()) {
        // Said at once: a trace that cannot be written is not relayed on without it.
        const std::string where =
            options.output_path.empty() ? "standard output" : options.output_path;
        exit_code = fail(kTool, kExitFile, "writing the trace to " + where + " failed: " +
                                               strerror(writer.error()) + "; stopped");
        // A trace file of ours that holds only a part is removed; a pipe or device is not.
        if (output_created) output_folder.remove_created(output_name, fileno(out));
    }
    if (out != stdout) fclose(out);
    return exit_code;
}

}  // namespace
}  // namespace zvt_trace

int main(int argc, char **argv) {
    zvt_trace::Options options;
    return zvt_tools::run_tool(
        zvt_trace::kTool, argc, argv,
        [&](std::string *error) { return zvt_trace::parse_options(argc, argv, &options, error); },
        zvt_trace::print_usage, [&] { return zvt_trace::serve(options); });
}
