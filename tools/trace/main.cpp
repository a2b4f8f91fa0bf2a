// zvt_trace: listens where the library connects, relays both channels of each client to the real
// daemon byte for byte, and prints every frame as it passes, decoded by the one frame reader.
// This file: its command line, its files and the clients served one after another.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

#include "relay.h"
#include "timeline.h"
#include "trace_writer.h"

namespace zvt_trace {
namespace {

using namespace zvt_tools;

constexpr char kTool[] = "zvt_trace";

struct Options {
    std::string listen_path, daemon_path, output_path, capture_path, timeline_path;
    bool json = false, force = false;
    uint32_t bytes = 0;              // leading bytes of each buffer printed
    bool socket_mode_given = false;  // else the daemon socket's mode, or 0600 without one
    mode_t socket_mode = 0;
};

const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> kOptions = with_help_options({
        {"--listen", "PATH", "listen here, where the library connects\n(e.g. /data/zvt/socket)"},
        {"--daemon", "PATH", "the real daemon's socket (e.g. /data/zvt/daemon.socket)"},
        {"--json", nullptr, "one JSON document per line instead of text"},
        {"--bytes", "N", "print the first N bytes of every buffer in hex\n(default 0)"},
        {"--output", "FILE",
         "write the trace to FILE instead of standard output;\nan existing file only with --force"},
        {"--capture", "FILE",
         "also record every byte of both channels and the\nsession notes to FILE, a pcapng "
         "capture file;\nan existing file only with --force"},
        {"--timeline", "FILE",
         "also write a timeline to FILE, the trace-event JSON\nthat ui.perfetto.dev opens; an "
         "existing file only\nwith --force"},
        {"--force", nullptr,
         "let --output, --capture and --timeline replace an\nexisting file (a new file is "
         "renamed over it)"},
        {"--socket-mode", "MODE",
         "the listening socket's mode, octal (default: the\ndaemon socket's owner and mode, "
         "else 600)"},
    });
    return kOptions;
}

std::string usage_text() {
    return help_screen(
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
        "claims the path. --output, --capture and --timeline never write through a\n"
        "symlink. When one of them cannot be written the tracer stops at once and\n"
        "removes that file, if it made it.\n\n",
        {kExitOk, kExitUsage, kExitFile, kExitPathTaken, kExitListen}, true);
}

std::string take_option(const Token &token, Options *options) {
    const std::string &name = token.name, &value = token.value;
    int64_t bytes = 0;
    if (name == "--json") options->json = true;
    if (name == "--force") options->force = true;
    if (name == "--bytes" && !parse_integer(value, 0, 1 << 20, &bytes))
        return "--bytes takes a number from 0 to 1048576, not '" + value + "'";
    if (name == "--bytes") options->bytes = static_cast<uint32_t>(bytes);
    const bool path = name == "--listen" || name == "--daemon" || name == "--output" ||
                      name == "--capture" || name == "--timeline";
    if ((path || name == "--socket-mode") && value.empty()) return name + " needs a value";
    if (name == "--listen") options->listen_path = value;
    if (name == "--daemon") options->daemon_path = value;
    if (name == "--output") options->output_path = value;
    if (name == "--capture") options->capture_path = value;
    if (name == "--timeline") options->timeline_path = value;
    options->socket_mode_given = options->socket_mode_given || name == "--socket-mode";
    return name == "--socket-mode" ? take_socket_mode(value, &options->socket_mode) : "";
}

Asked parse(int argc, char **argv, Options *options, std::string *error) {
    const Asked asked = parse_options(
        argc, argv, option_table(),
        [options](const Token &token) { return take_option(token, options); }, error);
    if (asked != Asked::kRun) return asked;
    if (options->listen_path.empty() || options->daemon_path.empty())
        *error = "--listen and --daemon are both needed";
    if (error->empty() && options->force && options->output_path.empty() &&
        options->capture_path.empty() && options->timeline_path.empty())
        *error = "--force needs --output, --capture or --timeline";
    if (error->empty()) *error = listen_path_problem(options->listen_path);
    if (error->empty()) *error = socket_path_problem(options->daemon_path);
    if (error->empty() && options->listen_path == options->daemon_path)
        *error = "--listen and --daemon name the same path";
    return error->empty() ? asked : Asked::kUsageError;
}

// A file the tracer writes (--output, --capture, --timeline).
struct TracerFile {
    TracerFile(const char *what_, std::string path_) : what(what_), path(std::move(path_)) {}
    const char *what;  // "trace", "capture", "timeline"
    std::string path;
    OutputFile file;
    int fd() const { return path.empty() ? -1 : file.fd(); }
};

// A note of the tracer's own (client 0).
Note session_note(const char *type, const std::string &text, const JsonObject &extra) {
    Note note;
    note.type = type;
    note.text = text;
    note.extra = extra;
    return note;
}

// The listening socket gets the daemon socket's owner and mode (--socket-mode sets the mode).
SocketAccess socket_access(const Options &options) {
    SocketAccess access;
    struct stat status;
    if (stat(options.daemon_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        access = {static_cast<mode_t>(status.st_mode & 0777), status.st_uid, status.st_gid};
    if (options.socket_mode_given) access.mode = options.socket_mode;
    return access;
}

// Serves one client after another, each client's daemon connection made before it is taken;
// while the daemon's queue is full, the tracer's is kept full too (backlog 0, the client still in
// it), so that a client sees the daemon busy as it would without the tracer.
int serve_clients(const Options &options, int listener, const std::vector<Recorder *> &recorders) {
    RelaySettings settings;
    settings.daemon_path = options.daemon_path;
    settings.keep_bytes = options.bytes;
    settings.recorders = recorders;
    int clients = 0;
    bool busy = false;
    while (!any_failed(recorders)) {
        pollfd fds[2] = {{stop_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, 2, busy ? 20 : -1) < 0 && errno != EINTR) {
            return fail(kTool, kExitListen,
                        std::string("waiting for clients failed: ") + strerror(errno));
        }
        if (fds[0].revents != 0) return kExitOk;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return fail(kTool, kExitListen, "the listening socket failed");
        if ((fds[1].revents & POLLIN) == 0) continue;
        UniqueFd daemon;
        const int connected = -connect_socket(options.daemon_path, false, 0, &daemon);
        if (connected == EAGAIN) {
            if (!busy) {
                recorders[0]->note(session_note(
                    "busy", "the daemon's listen queue is full; clients wait in the tracer's",
                    JsonObject().add("daemon", options.daemon_path)));
            }
            busy = busy || listen(listener, 0) == 0;
            continue;
        }
        if (busy) listen(listener, 4);
        busy = false;
        UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;  // the client went before it was taken
        if (!relay_session(++clients, std::move(client), std::move(daemon), connected, settings))
            return kExitOk;
    }
    return kExitOk;
}

void note_stop(const Options &options, bool removed, const std::vector<Recorder *> &recorders) {
    const std::string signal = signal_name(stop_signal());
    const Note note = session_note(
        "stop",
        "stopping on " + signal +
            (removed ? "; removed " + options.listen_path
                     : "; " + options.listen_path + " is no longer ours, left in place"),
        JsonObject().add("signal", signal).add("removed", removed));
    for (Recorder *recorder : recorders)
        if (!recorder->failed()) recorder->note(note);
}

bool open_file(const Options &options, TracerFile *file) {
    std::string error;
    if (file->file.open(file->path, options.force, &error)) return true;
    fail(kTool, kExitFile, error);
    return false;
}

// The listening socket, the trace, the capture: what the clients are served with.
// files[i]: what recorders[i] writes.
int serve_with(const Options &options, SocketPath *listen_path,
               const std::vector<const TracerFile *> &files,
               const std::vector<Recorder *> &recorders) {
    std::string error;
    const UniqueFd listener = listen_path->listen(4, socket_access(options), &error);
    if (!listener) return fail(kTool, kExitListen, error);
    recorders[0]->note(session_note(
        "listen", "listening on " + options.listen_path + "; daemon at " + options.daemon_path,
        JsonObject().add("listen", options.listen_path).add("daemon", options.daemon_path)));
    int code = serve_clients(options, listener.get(), recorders);
    const bool removed = listen_path->remove_own();
    if (stop_signal() != 0) note_stop(options, removed, recorders);
    for (Recorder *recorder : recorders) recorder->finish();
    for (size_t i = 0; i < recorders.size(); ++i) {
        if (!recorders[i]->failed()) continue;
        // Said at once: what cannot be written is not relayed on without it.
        if (i == 0) output_failure_said();
        const std::string path = files[i]->fd() >= 0 ? files[i]->path : "standard output";
        code = fail(kTool, kExitFile,
                    std::string("writing the ") + files[i]->what + " to " + path + " failed: " +
                        recorders[i]->reason() + "; stopped");
        files[i]->file.remove_own();
        break;
    }
    return code;
}

int serve(const Options &options) {
    SocketPath listen_path(options.listen_path);
    std::string error;
    const Claim claim = listen_path.claim(&error);
    if (claim != Claim::kFree) return fail(kTool, claim_exit_code(claim), error);
    TracerFile files[] = {{"trace", options.output_path},
                          {"capture", options.capture_path},
                          {"timeline", options.timeline_path}};
    for (TracerFile &file : files) {
        if (!file.path.empty() && !open_file(options, &file)) {
            for (const TracerFile &made : files) made.file.remove_own();
            return kExitFile;
        }
    }
    Output output(files[0].fd() >= 0 ? files[0].fd() : STDOUT_FILENO);
    TraceWriter trace(files[0].fd() >= 0 ? &output : &standard_output(), options.json,
                      options.bytes);
    CaptureRecorder capture(files[1].fd());
    std::vector<Recorder *> recorders = {&trace};
    std::vector<const TracerFile *> written = {&files[0]};
    if (files[1].fd() >= 0) {
        recorders.push_back(&capture);
        written.push_back(&files[1]);
        capture.start(std::string(kTool) + " " + ZVT_VERSION);
    }
    Output timeline_output(files[2].fd());
    std::unique_ptr<Timeline> timeline;
    if (files[2].fd() >= 0) {
        timeline.reset(new Timeline(&timeline_output, options.bytes));
        recorders.push_back(timeline.get());
        written.push_back(&files[2]);
    }
    return serve_with(options, &listen_path, written, recorders);
}

}  // namespace
}  // namespace zvt_trace

int main(int argc, char **argv) {
    zvt_trace::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_trace::kTool,
        [&](std::string *error) { return zvt_trace::parse(argc, argv, &options, error); },
        zvt_trace::usage_text, [&] { return zvt_trace::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}

