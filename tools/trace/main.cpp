// zvt_trace: its command line, the trace's file, and the clients served one after another.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "files.h"
#include "socket_path.h"
#include "trace.h"

namespace zvt_trace {
namespace {

constexpr char kTool[] = "zvt_trace";

const std::vector<zvt_tools::OptionSpec> &option_table() {
    static const std::vector<zvt_tools::OptionSpec> kOptions = zvt_tools::with_help_options({
        {"--listen", "PATH", "listen here, where the library connects\n(e.g. /data/zvt/socket)"},
        {"--daemon", "PATH", "the real daemon's socket (e.g. /data/zvt/daemon.socket)"},
        {"--json", nullptr, "one JSON document per line instead of text"},
        {"--bytes", "N", "print the first N bytes of every buffer in hex\n(default 0)"},
        {"--output", "FILE",
         "write the trace to FILE instead of standard output;\nan existing file only with --force"},
        {"--force", nullptr,
         "let --output replace an existing file (a new file is\nrenamed over it)"},
        {"--socket-mode", "MODE",
         "the listening socket's mode, octal (default: the\ndaemon socket's owner and mode, else "
         "600)"},
    });
    return kOptions;
}

// The trace file, created in its folder through the folder's descriptor: a new file, or with
// --force a new file renamed over what is there (a file or a symlink, never followed); an
// existing pipe or device is written as it is. *created: a file of the tracer's own.
UniqueFd open_output(const Options &options, zvt_tools::Folder *folder, std::string *name,
                     bool *created) {
    const std::string &path = options.output_path;
    const size_t slash = path.rfind('/');
    *name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    UniqueFd fd;
    if (folder->open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash))) {
        fd = folder->create(*name);
        *created = static_cast<bool>(fd);
        struct stat there;
        const bool taken = !fd && errno == EEXIST &&
                           fstatat(folder->fd(), name->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
            fd.reset(openat(folder->fd(), name->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        } else if (taken && options.force) {
            fd = folder->create(*name, true);
            *created = static_cast<bool>(fd);
        } else if (taken) {
            errno = EEXIST;
        }
    }
    if (!fd) {
        zvt_tools::fail(kTool, zvt_tools::kExitFile,
                        "cannot write " + path + ": " + strerror(errno) +
                            (errno == EEXIST ? " (--force replaces it)" : ""));
    }
    return fd;
}

// The owner and mode the listening socket gets: the daemon's socket's, where there is one, so
// that whoever could reach the daemon there can reach the tracer; --socket-mode sets the mode.
zvt_tools::SocketAccess socket_access(const Options &options) {
    zvt_tools::SocketAccess access;
    struct stat status;
    if (stat(options.daemon_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        access = {static_cast<mode_t>(status.st_mode & 0777), status.st_uid, status.st_gid};
    }
    if (options.socket_mode_given) access.mode = options.socket_mode;
    return access;
}

// Serves one client after another. Each client's daemon connection is made before the client is
// taken (without waiting: the daemon's listen queue full is a busy daemon); while the daemon is
// busy, the tracer's own queue is kept full too (backlog 0 and the client still in it), so that
// a client sees the daemon busy as it would without the tracer.
int serve_clients(const Options &options, int listener, TraceWriter *writer) {
    int clients = 0;
    bool busy = false;
    while (!writer->failed()) {
        pollfd fds[2] = {{zvt_tools::stop_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, 2, busy ? 20 : -1) < 0 && errno != EINTR) {
            return zvt_tools::fail(kTool, zvt_tools::kExitListen,
                                   std::string("waiting for clients failed: ") + strerror(errno));
        }
        if (fds[0].revents != 0) return zvt_tools::kExitOk;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return zvt_tools::fail(kTool, zvt_tools::kExitListen, "the listening socket failed");
        }
        if ((fds[1].revents & POLLIN) == 0) continue;
        UniqueFd daemon;
        const int connected = -zvt_tools::connect_socket(options.daemon_path, false, 0, &daemon);
        if (connected == EAGAIN) {
            if (!busy)
                writer->note(0, "busy",
                             "the daemon's listen queue is full; clients wait in the tracer's",
                             JsonObject().add("daemon", options.daemon_path));
            busy = busy || listen(listener, 0) == 0;
            continue;
        }
        if (busy) listen(listener, 4);
        busy = false;
        UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;  // the client went before it was taken
        Session session(++clients, std::move(client), std::move(daemon), connected, options,
                        writer);
        if (!session.run()) return zvt_tools::kExitOk;
    }
    return zvt_tools::kExitOk;
}

int serve(const Options &options) {
    zvt_tools::SocketPath listen_path(options.listen_path);
    std::string error;
    const zvt_tools::Claim claim = listen_path.claim(&error);
    if (claim != zvt_tools::Claim::kFree)
        return zvt_tools::fail(kTool, zvt_tools::claim_exit_code(claim), error);
    zvt_tools::Folder folder;
    std::string name;
    bool created = false;
    UniqueFd file =
        options.output_path.empty() ? UniqueFd() : open_output(options, &folder, &name, &created);
    if (!options.output_path.empty() && !file) return zvt_tools::kExitFile;
    zvt_tools::Output output(file ? file.get() : STDOUT_FILENO);
    zvt_tools::Output &out = file ? output : zvt_tools::standard_output();
    TraceWriter writer(&out, options.json, options.bytes);
    const UniqueFd listener = listen_path.listen(4, socket_access(options), &error);
    if (!listener) return zvt_tools::fail(kTool, zvt_tools::kExitListen, error);
    writer.note(0, "listen",
                "listening on " + options.listen_path + "; daemon at " + options.daemon_path,
                JsonObject().add("listen", options.listen_path).add("daemon", options.daemon_path));
    int code = serve_clients(options, listener.get(), &writer);
    const bool removed = listen_path.remove_own();
    const int signal_number = zvt_tools::stop_signal();
    if (signal_number != 0 && !writer.failed()) {
        const std::string signal = zvt_tools::signal_name(signal_number);
        writer.note(
            0, "stop",
            "stopping on " + signal +
                (removed ? "; removed " + options.listen_path
                         : "; " + options.listen_path + " is no longer ours, left in place"),
            JsonObject().add("signal", signal).add("removed", removed));
    }
    if (writer.failed()) {
        // Said at once: a trace that cannot be written is not relayed on without it.
        zvt_tools::output_failure_said();
        code = zvt_tools::fail(kTool, zvt_tools::kExitFile,
                               "writing the trace to " +
                                   (file ? options.output_path : "standard output") +
                                   " failed: " + strerror(out.error()) + "; stopped");
        // A trace file of its own that holds only a part is removed; a pipe or a device is not.
        if (created) folder.remove_created(name, file.get());
    }
    return code;
}

}  // namespace

std::string usage_text() {
    return zvt_tools::help_screen(
        "usage: zvt_trace --listen PATH --daemon PATH [OPTION...]\n"
        "A protocol tracer: listens where the library connects, connects each client to\n"
        "the real HAL daemon, relays both channels byte for byte, and prints every frame\n"
        "decoded as it passes, with the seconds since the trace began and its direction.\n",
        option_table(),
        "Clients are served one after another; while the daemon's listen queue is full\n"
        "they wait in the tracer's, whose queue is then full too. SIGINT or SIGTERM\n"
        "closes every channel and removes the listening socket (only the one this tracer\n"
        "made). A live socket or anything that is not a socket at the listening path is\n"
        "never replaced; PATH.lock is held while it serves, so that one tool at a time\n"
        "claims the path. --output never writes through a symlink. When the trace cannot\n"
        "be written the tracer stops at once and removes the trace file it made.\n\n",
        {zvt_tools::kExitOk, zvt_tools::kExitUsage, zvt_tools::kExitFile, zvt_tools::kExitPathTaken,
         zvt_tools::kExitListen},
        true);
}

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error) {
    auto take = [options](const zvt_tools::Token &token) -> std::string {
        const std::string &name = token.name, &value = token.value;
        int64_t bytes = 0;
        if (name == "--json") options->json = true;
        if (name == "--force") options->force = true;
        if (name == "--bytes" && !zvt_tools::parse_integer(value, 0, 1 << 20, &bytes)) {
            return "--bytes takes a number from 0 to 1048576, not '" + value + "'";
        }
        if (name == "--bytes") options->bytes = static_cast<uint32_t>(bytes);
        const bool path = name == "--listen" || name == "--daemon" || name == "--output";
        if ((path || name == "--socket-mode") && value.empty()) return name + " needs a value";
        if (name == "--listen") options->listen_path = value;
        if (name == "--daemon") options->daemon_path = value;
        if (name == "--output") options->output_path = value;
        options->socket_mode_given = options->socket_mode_given || name == "--socket-mode";
        return name == "--socket-mode" ? zvt_tools::take_socket_mode(value, &options->socket_mode)
                                       : "";
    };
    const zvt_tools::Asked asked =
        zvt_tools::parse_options(argc, argv, option_table(), take, error);
    if (asked != zvt_tools::Asked::kRun) return asked;
    if (options->listen_path.empty() || options->daemon_path.empty())
        *error = "--listen and --daemon are both needed";
    if (error->empty() && options->force && options->output_path.empty())
        *error = "--force needs --output";
    if (error->empty()) *error = zvt_tools::listen_path_problem(options->listen_path);
    if (error->empty()) *error = zvt_tools::socket_path_problem(options->daemon_path);
    if (error->empty() && options->listen_path == options->daemon_path)
        *error = "--listen and --daemon name the same path";
    return error->empty() ? asked : zvt_tools::Asked::kUsageError;
}

}  // namespace zvt_trace

int main(int argc, char **argv) {
    zvt_trace::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_trace::kTool,
        [&](std::string *error) { return zvt_trace::parse_options(argc, argv, &options, error); },
        zvt_trace::usage_text, [&] { return zvt_trace::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}
