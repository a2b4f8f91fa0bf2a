// The kit's exchange through the tracer's relay, into a capture file.
#include "recording.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zvtctl {
namespace kit {
namespace {

bool make_pipe(UniqueFd ends[2]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
    return true;
}

// A byte into a pipe of its own, written once: there is room for it.
void poke(const UniqueFd &end) {
    const char byte = 1;
    if (write(end.get(), &byte, 1) < 0) {}
}

}  // namespace

Recording::Recording(std::string daemon_path, const std::string &capture_path, int capture_fd,
                     double timeout_seconds)
    : daemon_path_(std::move(daemon_path)),
      capture_path_(capture_path),
      timeout_(timeout_seconds),
      recorder_(capture_fd) {
    const size_t slash = capture_path.rfind('/');
    folder_ = slash == std::string::npos ? "." : capture_path.substr(0, std::max<size_t>(slash, 1));
}

bool Recording::start(std::string *error) {
    std::string made = folder_ + "/.zvt-conform-XXXXXX";
    if (!make_pipe(stop_) || !make_pipe(stop_accepting_) || mkdtemp(&made[0]) == nullptr) {
        *error =
            "cannot make a socket for the library beside " + capture_path_ + ": " + strerror(errno);
        return false;
    }
    folder_ = made;
    path_ = folder_ + "/socket";
    socket_.reset(new SocketPath(path_));  // and the folder, which end() removes
    if (socket_->claim(error) == Claim::kFree)
        listener_ = socket_->listen(4, SocketAccess(), error);
    if (!listener_) return false;
    settings_.daemon_path = daemon_path_;
    settings_.recorders = {this};
    settings_.stop = stop_[0].get();
    if (!recorder_.start("zvtctl " ZVT_VERSION)) {
        *error = "cannot write " + capture_path_ + ": " + recorder_.reason();
        return false;
    }
    acceptor_ = std::thread([this] { accept_clients(); });
    return true;
}

int Recording::connect(double timeout_seconds, UniqueFd *fd) {
    UniqueFd daemon;
    const int status = connect_socket(daemon_path_, true, timeout_seconds, &daemon);
    int pair[2];
    if (status != 0) return status;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
    fd->reset(pair[0]);
    start_session(UniqueFd(pair[1]), std::move(daemon));
    return 0;
}

void Recording::accept_clients() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_accepting_[0].get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) return;
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) start_session(std::move(client), UniqueFd());
    }
}

// A session on a thread of its own; a library connection's connects to the daemon first.
void Recording::start_session(UniqueFd client, UniqueFd daemon) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = ++sessions_;
    ++running_;
    threads_.emplace_back(
        [this, number](UniqueFd client, UniqueFd daemon) {
            const int status = daemon ? 0 : connect_socket(daemon_path_, true, timeout_, &daemon);
            zvt_trace::relay_session(number, std::move(client), std::move(daemon), -status,
                                     settings_);
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            ended_.notify_all();
        },
        std::move(client), std::move(daemon));
}

std::string Recording::end(double seconds) {
    if (acceptor_.joinable()) {
        poke(stop_accepting_[1]);
        acceptor_.join();
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [this] { return running_ == 0; });
        lock.unlock();
        poke(stop_[1]);
        for (std::thread &session : threads_) session.join();
        threads_.clear();
        flush();  // what a session stopped here still held
    }
    if (socket_) {
        socket_->remove_own();
        unlink((path_ + ".lock").c_str());
        rmdir(folder_.c_str());
        socket_.reset();
    }
    return failed() ? reason() : "";
}

bool Recording::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorder_.failed();
}

std::string Recording::reason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorder_.reason();
}

void Recording::read(capture::Interface channel, capture::Direction direction, const uint8_t *data,
                     size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.read(channel, direction, data, length);
    stop_when_failed();
}

void Recording::note(const zvt_trace::Note &note) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.note(note);
    stop_when_failed();
}

bool Recording::holding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorder_.holding();
}

void Recording::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.flush();
    stop_when_failed();
}

void Recording::flush_piece() {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.flush_piece();
    stop_when_failed();
}

// A capture that cannot be written ends the run, as an output that cannot: at once, before the
// relay closes the session, so that the check in progress is dropped, not failed.
void Recording::stop_when_failed() {
    if (!recorder_.failed() || stopped_) return;
    stopped_ = true;
    request_stop();
}

}  // namespace kit
}  // namespace zvtctl
