// Files created safely, socket addresses, and the claim of a socket path.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include "tools.h"

namespace zvt_tools {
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
        errno != EINPROGRESS)
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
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
    if (!lock_)
        return with_error(
            error, Claim::kFailed,
            "cannot listen on " + path_ + ": cannot open " + lock + ": " + strerror(errno));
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
    if (!S_ISSOCK(info.st_mode))
        return with_error(error, Claim::kTaken,
                          "cannot listen on " + path_ + ": not a socket (refusing to replace it)");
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
    if (!ok)
        return with_error(error, UniqueFd(),
                          "cannot listen on " + path_ + ": " + strerror(listen_error));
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

}  // namespace zvt_tools
