#include "fake_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "fd_passing.h"

namespace zvt_test {
namespace {

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

int take_fd(int *fd) {
    const int taken = *fd;
    *fd = -1;
    return taken;
}

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool send_all(int fd, const void *data, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (n > 0) {
        const ssize_t put = send(fd, bytes, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool read_full(int fd, void *dst, size_t n) {
    auto *bytes = static_cast<uint8_t *>(dst);
    while (n > 0) {
        const ssize_t got = read(fd, bytes, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

Bytes read_some(int fd, size_t wanted, int wait_ms) {
    Bytes bytes;
    uint8_t chunk[65536];
    while (bytes.size() < wanted) {
        pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, wait_ms);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const size_t ask = wanted - bytes.size() < sizeof(chunk) ? wanted - bytes.size()
                                                                 : sizeof(chunk);
        const ssize_t got = read(fd, chunk, ask);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

Bytes read_available(int fd) {
    Bytes out;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got <= 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

int listen_at(const std::string &path, int backlog) {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int accept_within(int listener, int timeout_ms, int stop_fd) {
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const long long left = timeout_ms < 0 ? -1 : deadline - now_ms();
        const int polled = poll(fds, 2, timeout_ms < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return -1;
        if (fds[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (polled == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
}

bool open_channel(int *daemon_end, int *library_end) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    *daemon_end = fds[0];
    *library_end = fds[1];
    return true;
}

std::string temp_root() {
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

std::string make_temp_folder(const std::string &prefix) {
    std::string pattern = temp_root() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern;
}

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int pass_descriptor(int socket, int fd) { return zvt_send_fds(socket, &fd, 1, 'Z'); }

int pass_event_channel(int command, PassDescriptor pass) {
    int daemon_end, library_end;
    if (!open_channel(&daemon_end, &library_end)) return -1;
    const bool passed = pass(command, library_end) == 0;
    const int saved = errno;
    close(library_end);
    if (!passed) {
        close(daemon_end);
        errno = saved;
        return -1;
    }
    return daemon_end;
}

// ---- FakeDaemon ----

FakeDaemon::~FakeDaemon() { close(); }

bool FakeDaemon::listen(const std::string &path, int backlog) {
    stop_listening();
    listener_ = listen_at(path, backlog);
    if (listener_ == -1) return false;
    path_ = path;
    return true;
}

bool FakeDaemon::listen_in_temp_folder(int backlog) {
    stop_listening();
    const std::string folder = make_temp_folder("zvt-daemon");
    if (folder.empty() || !listen(folder + "/daemon.sock", backlog)) {
        const int saved = errno;
        if (!folder.empty()) rmdir(folder.c_str());
        errno = saved;
        return false;
    }
    folder_ = folder;
    return true;
}

void FakeDaemon::stop_listening() {
    close_fd(&listener_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) remove_tree(folder_);
    path_.clear();
    folder_.clear();
}

void FakeDaemon::adopt(int command, int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    close_fd(&command_);
    close_fd(&event_);
    command_ = command;
    event_ = event;
    ++clients_;
    arrived_.notify_all();
}

bool FakeDaemon::greet(int fd, const Greeting &greeting) {
    int event = -1;
    bool greeted = true;
    if (greeting.event_channel) {
        event = pass_event_channel(fd, pass_);
        greeted = event != -1;
    }
    if (greeted && !greeting.bytes.empty()) greeted = send_all(fd, greeting.bytes);
    const int saved = errno;
    if (!greeting.keep) close_fd(&fd);
    adopt(fd, event);
    errno = saved;
    return greeted;
}

bool FakeDaemon::accept_client(int timeout_ms, const Greeting &greeting) {
    const int fd = accept_connection(timeout_ms);
    return fd != -1 && greet(fd, greeting);
}

int FakeDaemon::accept_connection(int timeout_ms) {
    return accept_within(listener_, timeout_ms, stop_pipe_[0]);
}

int FakeDaemon::take_pending(size_t *bytes_sent) {
    int count = 0;
    size_t bytes = 0;
    for (int fd; (fd = accept_within(listener_, 0)) != -1; ::close(fd)) {
        ++count;
        uint8_t buffer[256];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
            bytes += static_cast<size_t>(got);
        }
    }
    if (bytes_sent != nullptr) *bytes_sent = bytes;
    return count;
}

bool FakeDaemon::serve(const Greeting &greeting) {
    stop();
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
    server_ = std::thread(&FakeDaemon::serve_loop, this, greeting);
    return true;
}

void FakeDaemon::serve_loop(Greeting greeting) {
    for (;;) {
        const int fd = accept_connection(-1);
        if (fd == -1) {
            if (errno == ECONNABORTED || errno == EINTR) continue;
            if (errno != ECANCELED) perror("fake daemon: accept");
            return;
        }
        if (!greet(fd, greeting)) perror("fake daemon: greeting a client");
    }
}

bool FakeDaemon::await_client(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                           [this] { return clients_ > reported_; });
    if (arrived) reported_ = clients_;
    return arrived;
}

void FakeDaemon::stop() {
    if (server_.joinable()) {
        const char byte = 1;
        if (write(stop_pipe_[1], &byte, 1) != 1) perror("fake daemon: stop");
        server_.join();
    }
    close_fd(&stop_pipe_[0]);
    close_fd(&stop_pipe_[1]);
}

int FakeDaemon::command() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return command_;
}

int FakeDaemon::event() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_;
}

void FakeDaemon::close_command() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_fd(&command_);
}

void FakeDaemon::close_event() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_fd(&event_);
}

void FakeDaemon::close_client() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_fd(&command_);
    close_fd(&event_);
}

int FakeDaemon::release_command() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_fd(&command_);
}

int FakeDaemon::release_event() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_fd(&event_);
}

void FakeDaemon::close() {
    stop();
    close_client();
    stop_listening();
}

// ---- Answering every command ----

namespace {

// Reads a command word as read_full does, first without blocking for up to busy_us.
bool read_command(int fd, uint32_t *word, unsigned busy_us) {
    auto *bytes = reinterpret_cast<uint8_t *>(word);
    size_t done = 0;
    if (busy_us > 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(busy_us);
        while (done < sizeof(*word) && std::chrono::steady_clock::now() < end) {
            const ssize_t got = recv(fd, bytes + done, sizeof(*word) - done, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (got > 0) done += static_cast<size_t>(got);
        }
    }
    return read_full(fd, bytes + done, sizeof(*word) - done);
}

// One loop per kind of script, chosen before the first command: what the script does not ask
// for costs nothing per command.
template <bool kCounted, bool kTriggered>
void answer_loop(int fd, const Answers &answers) {
    uint32_t word;
    while (read_command(fd, &word, answers.busy_wait_us)) {
        if (kCounted) answers.answered->fetch_add(1);
        if (!send_all(fd, &answers.answer, sizeof(answers.answer))) break;
        if (kTriggered && word == answers.trigger && !send_all(answers.event_fd, answers.event))
            break;
    }
}

}  // namespace

void answer_commands(int fd, const Answers &answers) {
    const bool counted = answers.answered != nullptr;
    const bool triggered = answers.trigger != 0 && answers.event_fd >= 0;
    if (counted && triggered) {
        answer_loop<true, true>(fd, answers);
    } else if (counted) {
        answer_loop<true, false>(fd, answers);
    } else if (triggered) {
        answer_loop<false, true>(fd, answers);
    } else {
        answer_loop<false, false>(fd, answers);
    }
    shutdown(fd, SHUT_RDWR);
}

Responder::Responder(int fd, Answers answers, void (*on_start)())
    : fd_(fd), answers_(std::move(answers)), thread_([this, on_start] {
          if (on_start != nullptr) on_start();
          answer_commands(fd_, answers_);
      }) {}

Responder::~Responder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
}

}  // namespace zvt_test
