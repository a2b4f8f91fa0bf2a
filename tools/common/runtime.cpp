// The exit codes, checked output, the one stop path of every tool, files created safely, socket
// addresses and the claim of a socket path.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tools.h"

namespace zvt_tools {

namespace {

struct ExitRow {
    int code;
    const char *reason;  // the JSON documents' "reason"
    const char *meaning;
};

// The one table of exit codes; each tool uses the rows that apply to it.
const ExitRow kExits[] = {
    {kExitOk, "ok", "success"},
    {kExitFailed, "daemon-failure", "a command or event failed (status named)"},
    {kExitUsage, "usage", "usage error; nothing was sent or listened on"},
    {kExitNoConnection, "no-connection", "no daemon at the socket, or it passed no event channel"},
    {kExitTimedOut, "timeout", "a wait outlasted --timeout"},
    {kExitBusy, "daemon-busy", "the daemon took no connection until --timeout"},
    {kExitFile, "file",
     "a file to read or write, standard output included: unreadable, no "
     "image, wrong size, would be overwritten, or writing it failed"},
    {kExitPathTaken, "path-taken",
     "the socket path holds a live socket or no socket, or "
     "another tool holds its lock"},
    {kExitListen, "listen-failed",
     "cannot listen on the socket path, or waiting for clients "
     "failed"},
    {kExitReplayMismatch, "mismatch",
     "a command or injection answer differs from the capture replayed"},
    {kExitSignalBase + SIGINT, "interrupted", "Ctrl-C (SIGINT); 143 for SIGTERM"},
};

// One bounded wait, while armed.
struct Wait {
    bool armed = false;
    zvte_socket_t *target = nullptr;
    pthread_t waiter{};
    bool bounded = false;
    Clock::time_point deadline;
    unsigned ends_at = 1;
    bool passed = false, cancelled = false;
};

// The watch thread's state, never freed: the thread outlives static objects.
struct Watch {
    std::mutex mutex;
    int wake[2] = {-1, -1};     // written by the signal handler and by every change of a wait
    int stopped[2] = {-1, -1};  // written once, at the first stop, and never read
    std::vector<zvte_socket_t *> endpoints;
    bool stdout_watched = true;
    Wait wait;
};

Watch *g_watch = nullptr;
volatile sig_atomic_t g_signals = 0;  // stop signals the handler saw
volatile sig_atomic_t g_first_signal = 0;
std::atomic<unsigned> g_stops{0};
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_output_said{false};

// A byte into a pipe; a full one has a byte to wake for already.
void poke(int fd) {
    const char byte = 1;
    if (write(fd, &byte, 1) < 0) {}
}

sigset_t stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    return stops;
}

// Runs on the watch thread, the only one that takes these signals.
void on_stop_signal(int signal_number) {
    const int saved = errno;
    if (g_first_signal == 0) g_first_signal = signal_number;
    g_signals = g_signals + 1;
    poke(g_watch->wake[1]);
    errno = saved;
}

// Interrupts a wait that has no endpoint to cancel: the signal only ends a system call.
void on_nudge(int) {}

bool wait_due(const Wait &wait) {
    return wait.armed &&
           ((wait.bounded && Clock::now() >= wait.deadline) || g_stops.load() >= wait.ends_at);
}

// Cancels the armed wait once its end has come.
void end_wait_locked(Wait &wait) {
    if (!wait_due(wait)) return;
    if (wait.bounded && Clock::now() >= wait.deadline) wait.passed = true;
    if (wait.target != nullptr && !wait.cancelled) zvte_socket_cancel(wait.target);
    wait.cancelled = true;
}

void add_stop_locked(Watch &watch) {
    if (++g_stops == 1) {
        poke(watch.stopped[1]);
        for (zvte_socket_t *endpoint : watch.endpoints) zvte_socket_cancel(endpoint);
    }
    end_wait_locked(watch.wait);
}

int wait_timeout_locked(const Wait &wait) {
    if (!wait.armed) return -1;
    if (wait.target == nullptr && wait_due(wait)) return 20;  // nudging until the wait is over
    if (!wait.bounded || wait.passed) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count() + 1, 1 << 30)));
}

void watch_loop(Watch *watch) {
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    sig_atomic_t handled = 0;
    for (;;) {
        int timeout;
        bool stdout_watched;
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            timeout = wait_timeout_locked(watch->wait);
            stdout_watched = watch->stdout_watched;
        }
        // Standard output is watched for its reader going (events 0: only errors and hang-ups).
        pollfd fds[2] = {{watch->wake[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        const int ready = poll(fds, stdout_watched ? 2 : 1, timeout);
        char drain[64];
        while (read(watch->wake[0], drain, sizeof(drain)) > 0) {}
        std::lock_guard<std::mutex> lock(watch->mutex);
        for (; handled < g_signals; ++handled) {
            int none = 0;
            g_stop_signal.compare_exchange_strong(none, g_first_signal);
            add_stop_locked(*watch);
        }
        if (ready > 0 && stdout_watched && fds[1].revents != 0) {
            watch->stdout_watched = false;
            if ((fds[1].revents & POLLNVAL) == 0) standard_output().fail(EPIPE);
            if ((fds[1].revents & POLLNVAL) == 0) add_stop_locked(*watch);
        }
        end_wait_locked(watch->wait);
        if (watch->wait.target == nullptr && wait_due(watch->wait))
            pthread_kill(watch->wait.waiter, SIGALRM);
    }
}

// A closed standard descriptor is taken by /dev/null (nothing opened later lands there), failed.
void hold_standard_descriptor(int fd, Output *output) {
    if (fcntl(fd, F_GETFD) != -1) return;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
    if (output != nullptr) output->fail(EBADF);
}

}  // namespace

const char *exit_reason(int code) {
    if (code > kExitSignalBase) return "interrupted";
    for (const ExitRow &row : kExits)
        if (row.code == code) return row.reason;
    return "daemon-failure";
}

std::string exit_codes_text(const std::vector<int> &codes, bool server) {
    std::string out = "exit status:\n";
    for (const ExitRow &row : kExits) {
        if (std::find(codes.begin(), codes.end(), row.code) == codes.end()) continue;
        const std::string meaning =
            row.code == kExitOk && server ? "stopped on SIGINT or SIGTERM" : row.meaning;
        const std::vector<std::string> lines = wrap_words(meaning, 78 - 22);
        char head[32];
        snprintf(head, sizeof(head), "  %-4d %-15s", row.code, row.reason);
        for (size_t i = 0; i < lines.size(); ++i)
            out += (i == 0 ? std::string(head) : std::string(22, ' ')) + lines[i] + "\n";
    }
    return out;
}

std::string signal_name(int signal_number) {
    if (signal_number == SIGINT) return "SIGINT";
    if (signal_number == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal_number);
}

bool Output::write(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t done = 0; error_ == 0 && done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error_ = n < 0 ? errno : EIO;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return error_ == 0;
}

void Output::fail(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == 0) error_ = error;
}

int Output::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

Output &standard_output() {
    static Output *const output = new Output(STDOUT_FILENO);
    return *output;
}

Output &standard_error() {
    static Output *const output = new Output(STDERR_FILENO);
    return *output;
}

bool print(const std::string &text) {
    if (standard_output().write(text)) return true;
    request_stop();
    return false;
}

void tell(const std::string &text) { standard_error().write(text); }

void output_failure_said() { g_output_said = true; }

int finish(const char *tool, int code) {
    const int error = standard_output().error();
    if (error != 0 && !g_output_said.exchange(true))
        tell(std::string(tool) + ": cannot write standard output: " + strerror(error) + "\n");
    const bool failed = error != 0 || standard_error().error() != 0;
    return failed && code == kExitOk ? kExitFile : code;
}

void start_stop_path() {
    hold_standard_descriptor(STDIN_FILENO, nullptr);
    hold_standard_descriptor(STDOUT_FILENO, &standard_output());
    hold_standard_descriptor(STDERR_FILENO, &standard_error());
    g_watch = new Watch;
    if (pipe2(g_watch->wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(g_watch->stopped, O_CLOEXEC | O_NONBLOCK) != 0) {
        tell("cannot make the stop path's pipes: " + std::string(strerror(errno)) + "\n");
        _exit(kExitListen);
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal ends the system call it lands in
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_nudge;
    sigaction(SIGALRM, &action, nullptr);
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread(watch_loop, g_watch).detach();
}

int stop_signal() { return g_stop_signal.load(); }

unsigned stop_count() { return g_stops.load(); }

int stop_fd() { return g_watch != nullptr ? g_watch->stopped[0] : -1; }

void request_stop() {
    if (g_watch == nullptr) return;
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    add_stop_locked(*g_watch);
    poke(g_watch->wake[1]);
}

void watch_endpoint(zvte_socket_t *endpoint) {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->endpoints.push_back(endpoint);
    // One made after the stop still has its first wait ended.
    if (g_stops.load() > 0) zvte_socket_cancel(endpoint);
}

void leave_endpoint(zvte_socket_t *endpoint) {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    auto &endpoints = g_watch->endpoints;
    endpoints.erase(std::remove(endpoints.begin(), endpoints.end(), endpoint), endpoints.end());
}

Deadline::Deadline(zvte_socket_t *target, double seconds, unsigned ends_at) {
    if (g_watch == nullptr) return;
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    Wait &wait = g_watch->wait;
    wait = {true, target, pthread_self(), seconds > 0, after_seconds(seconds), ends_at};
    end_wait_locked(wait);  // a stop that came before ends it at once
    poke(g_watch->wake[1]);
}

Deadline::~Deadline() {
    if (g_watch == nullptr) return;
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->wait = Wait();
}

bool Deadline::passed() const {
    if (g_watch == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    return g_watch->wait.passed;
}

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFreshNameTries = 100;

// The private folder a socket is bound in, beside its path, and the socket's name there.
constexpr char kPrivateName[] = ".zvt-XXXXXX";
constexpr char kBoundName[] = "/s";
constexpr size_t kAddressRoom = sizeof(sockaddr_un::sun_path) - 1;

std::string private_folder_template(const std::string &path) {
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + kPrivateName;
}

bool socket_address(const std::string &path, sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() > kAddressRoom) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string socket_path_problem(const std::string &path) {
    if (path.size() <= kAddressRoom) return "";
    return "socket path too long: " + std::to_string(path.size()) + " bytes, at most " +
           std::to_string(kAddressRoom);
}

std::string listen_path_problem(const std::string &path) {
    const std::string problem = socket_path_problem(path);
    if (!problem.empty()) return problem;
    const size_t extra = sizeof(kPrivateName) - 1 + sizeof(kBoundName) - 1;
    const size_t folder = private_folder_template(path).size() - (sizeof(kPrivateName) - 1);
    if (folder + extra <= kAddressRoom) return "";
    return "socket folder too long: " + std::to_string(folder) + " bytes up to the last slash, " +
           "at most " + std::to_string(kAddressRoom - extra) +
           " (the socket is first bound in a private folder there)";
}

int connect_socket(const std::string &path, bool blocking, double timeout_seconds, UniqueFd *fd) {
    sockaddr_un address;
    if (!socket_address(path, &address)) return -errno;
    UniqueFd socket_fd(
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
    if (!socket_fd) return -errno;
    // A blocking connect waits for room in a full listen queue up to the send timeout.
    const time_t whole = static_cast<time_t>(timeout_seconds);
    const timeval limit = {whole, static_cast<suseconds_t>((timeout_seconds - whole) * 1e6)};
    const timeval none = {0, 0};
    const bool bounded = blocking && timeout_seconds > 0;
    if (bounded) setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(socket_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
    if (bounded) setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    *fd = std::move(socket_fd);
    return 0;
}

int probe_socket(const std::string &path) {
    UniqueFd fd;
    return connect_socket(path, false, 0, &fd);
}

std::string take_socket_mode(const std::string &value, mode_t *mode) {
    const bool octal = !value.empty() && value.size() <= 4 &&
                       value.find_first_not_of("01234567") == std::string::npos;
    const unsigned long parsed = octal ? strtoul(value.c_str(), nullptr, 8) : 01000;
    if (parsed > 0777)
        return "--socket-mode takes an octal mode from 0 to 777, not '" + value + "'";
    *mode = static_cast<mode_t>(parsed);
    return "";
}

bool make_socket_folder(const std::string &path, mode_t mode, std::string *error) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    const bool made = mkdir(folder.c_str(), mode) == 0;
    if (!made && errno == EEXIST) return true;
    // mkdir's mode passed through the umask; the folder just made gets the mode itself.
    const UniqueFd fd(made ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
    if (fd && fchmod(fd.get(), mode) == 0) return true;
    *error = "cannot create " + folder + ": " + strerror(errno);
    return false;
}

Claim SocketPath::claim(std::string *error) {
    const std::string lock = path_ + ".lock";
    // Never through a symlink; an existing lock file is only locked, never written.
    if (!lock_) lock_.reset(open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) {
        return with_error(
            error, Claim::kFailed,
            "cannot listen on " + path_ + ": cannot open " + lock + ": " + strerror(errno));
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return check(error);
    const int lock_error = errno;
    lock_.reset();
    if (lock_error != EWOULDBLOCK) {
        *error =
            "cannot listen on " + path_ + ": cannot lock " + lock + ": " + strerror(lock_error);
        return Claim::kFailed;
    }
    // Another tool holds the path: say what stands there, as without the lock.
    if (check(error) == Claim::kFree) {
        *error = "cannot listen on " + path_ + ": address in use (a daemon is starting there; " +
                 lock + " is held)";
    }
    return Claim::kTaken;
}

Claim SocketPath::check(std::string *error) const {
    *error = socket_path_problem(path_);
    if (!error->empty()) return Claim::kFailed;
    struct stat info;
    if (lstat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT) return Claim::kFree;
        *error = "cannot use " + path_ + ": " + strerror(errno);
        return Claim::kFailed;
    }
    if (!S_ISSOCK(info.st_mode)) {
        return with_error(error, Claim::kTaken,
                          "cannot listen on " + path_ + ": not a socket (refusing to replace it)");
    }
    // A socket file: a connect is refused for one nobody listens on, accepted or EAGAIN (a full
    // queue) for a live one.
    const int probed = probe_socket(path_);
    if (probed == -ECONNREFUSED) return Claim::kFree;  // stale: listening replaces it
    *error = "cannot listen on " + path_ + ": " +
             (probed == 0 || probed == -EAGAIN ? "address in use (a daemon is listening there)"
                                               : strerror(-probed));
    return probed == 0 || probed == -EAGAIN ? Claim::kTaken : Claim::kFailed;
}

UniqueFd SocketPath::listen(int backlog, const SocketAccess &access, std::string *error) {
    // Nobody else can enter the private folder (mkdtemp makes it 0700): what is done to the
    // socket there by path cannot be diverted, and rename() puts it at the path finished.
    std::string folder = private_folder_template(path_);
    if (mkdtemp(&folder[0]) == nullptr)
        return with_error(error, UniqueFd(), "cannot listen on " + path_ + ": " + strerror(errno));
    const std::string bound = folder + kBoundName;
    sockaddr_un address;
    struct stat info;
    const bool owned =
        access.owner != static_cast<uid_t>(-1) || access.group != static_cast<gid_t>(-1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const bool ok =
        fd && socket_address(bound, &address) &&
        bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::listen(fd.get(), backlog) == 0 &&
        (!owned || chown(bound.c_str(), access.owner, access.group) == 0 || errno == EPERM) &&
        chmod(bound.c_str(), access.mode) == 0 && lstat(bound.c_str(), &info) == 0 &&
        rename(bound.c_str(), path_.c_str()) == 0;
    const int listen_error = errno;
    if (!ok) unlink(bound.c_str());
    rmdir(folder.c_str());
    if (!ok) {
        return with_error(error, UniqueFd(),
                          "cannot listen on " + path_ + ": " + strerror(listen_error));
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    created_ = true;
    return fd;
}

bool SocketPath::remove_own() const {
    struct stat info;
    return created_ && lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_dev == device_ && info.st_ino == inode_ && unlink(path_.c_str()) == 0;
}

bool pass_descriptor(int fd, int descriptor, uint8_t byte) {
    iovec data = {&byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

bool read_file(const std::string &path, size_t max_size, Bytes *content, std::string *error) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const std::string cannot = "cannot read " + path + ": ";
    struct stat info;
    if (!fd) return with_error(error, false, cannot + strerror(errno));
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return with_error(
            error, false,
            cannot + (S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file"));
    }
    if (static_cast<size_t>(info.st_size) > max_size)
        return with_error(error, false,
                          cannot + "larger than " + std::to_string(max_size >> 20) + " MiB");
    uint8_t chunk[65536];
    for (ssize_t got; (got = read(fd.get(), chunk, sizeof(chunk))) != 0;) {
        if (got < 0 && errno != EINTR) return with_error(error, false, cannot + strerror(errno));
        if (got > 0) content->insert(content->end(), chunk, chunk + got);
    }
    return true;
}

bool Folder::open(const std::string &path, bool no_follow) {
    path_ = path;
    fd_.reset(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
    return static_cast<bool>(fd_);
}

UniqueFd Folder::create(const std::string &name, bool replace) const {
    if (!replace) return UniqueFd(openat(fd(), name.c_str(), kCreateFlags, 0644));
    // A fresh name beside it; one that is taken (O_EXCL) only means another try.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < kFreshNameTries; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char suffix[48];
        snprintf(suffix, sizeof(suffix), ".%ld.%u.%ld", static_cast<long>(getpid()), counter++,
                 static_cast<long>(now.tv_nsec));
        const std::string fresh = "." + name + suffix;
        UniqueFd file(openat(fd(), fresh.c_str(), kCreateFlags, 0644));
        if (!file && errno == EEXIST) continue;
        if (!file || renameat(fd(), fresh.c_str(), fd(), name.c_str()) == 0) return file;
        const int error = errno;
        unlinkat(fd(), fresh.c_str(), 0);
        errno = error;
        return UniqueFd();
    }
    errno = EEXIST;
    return UniqueFd();
}

bool Folder::write_new(const std::string &name, const void *data, size_t size,
                       std::string *error) const {
    UniqueFd file = create(name);
    int reason = errno;
    if (file) {
        Output output(file.get());
        if (output.write(std::string(static_cast<const char *>(data), size))) {
            if (close(file.release()) == 0) return true;
            reason = errno;
            unlinkat(fd(), name.c_str(), 0);  // made a moment ago with O_EXCL: ours
        } else {
            reason = output.error();
            remove_created(name, file.get());
        }
    }
    *error = "cannot write " + shown(name) + ": " + strerror(reason);
    return false;
}

void Folder::remove_created(const std::string &name, int fd) const {
    const int saved = errno;
    struct stat own, there;
    if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) &&
        fstatat(this->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == there.st_dev && own.st_ino == there.st_ino) {
        unlinkat(this->fd(), name.c_str(), 0);
    }
    errno = saved;
}

bool OutputFile::open(const std::string &path, bool replace, std::string *error) {
    const size_t slash = path.rfind('/');
    path_ = path;
    name_ = path.substr(slash == std::string::npos ? 0 : slash + 1);
    fd_.reset();
    if (folder_.open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash))) {
        fd_ = folder_.create(name_);
        created_ = static_cast<bool>(fd_);
        struct stat there;
        const bool taken = !fd_ && errno == EEXIST &&
                           fstatat(folder_.fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
            fd_.reset(openat(folder_.fd(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        } else if (taken && replace) {
            fd_ = folder_.create(name_, true);
            created_ = static_cast<bool>(fd_);
        } else if (taken) {
            errno = EEXIST;
        }
    }
    if (fd_) return true;
    *error = "cannot write " + path + ": " + strerror(errno) +
             (errno == EEXIST ? " (--force replaces it)" : "");
    return false;
}

void OutputFile::remove_own() const {
    if (created_) folder_.remove_created(name_, fd_.get());
}

}  // namespace zvt_tools
