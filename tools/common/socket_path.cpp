/*
 * Claims a Unix socket path for a listener, connects to one, and removes it afterwards. The
 * expected order on a SocketPath is check_free, then listen, then remove_own: listen replaces a
 * socket file without asking whether anyone uses it, and records the identity of the new file,
 * which remove_own compares before deleting. Functions that return a descriptor report failure as
 * -1 with errno set, while probe_socket returns a negative errno value.
 */
#include "socket_path.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace zvt_tools {

bool socket_address(const std::string &path, sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The terminating NUL needs a byte too, so a path as long as the array is already too long.
    // With the 108 bytes of Linux, 107 is the longest path accepted.
    if (path.size() >= sizeof(address->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string socket_path_problem(const std::string &path) {
    constexpr size_t kRoom = sizeof(sockaddr_un::sun_path) - 1;
    if (path.size() <= kRoom) return "";
    return "socket path too long: " + std::to_string(path.size()) + " bytes, at most " +
           std::to_string(kRoom);
}

int probe_socket(const std::string &path) {
    sockaddr_un address;
    if (!socket_address(path, &address)) return -errno;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const int result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // The result is saved before close(), which may change errno. A connect still in progress
    // counts as success, since something is answering at the path.
    const int error = result == 0 || errno == EINPROGRESS ? 0 : -errno;
    close(fd);
    // The two names may have different values on some platforms; callers then need to test only
    // for -EAGAIN.
    return error == -EWOULDBLOCK ? -EAGAIN : error;
}

int connect_socket(const std::string &path, double timeout_seconds) {
    sockaddr_un address;
    if (!socket_address(path, &address)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // On a full listen queue connect() waits up to the send timeout.
    const time_t whole = static_cast<time_t>(timeout_seconds);
    // Splits the seconds into whole seconds and microseconds: 1.5 becomes 1 and 500000.
    const timeval limit = {whole, static_cast<suseconds_t>((timeout_seconds - whole) * 1e6)};
    // A timeout of zero or less leaves the option alone, so connect() may wait without limit.
    if (timeout_seconds > 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // A zero value removes the limit again; otherwise later sends on the returned descriptor would
    // time out as well.
    const timeval none = {0, 0};
    if (timeout_seconds > 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    return fd;
}

Claim SocketPath::check_free(std::string *error) const {
    const std::string problem = socket_path_problem(path_);
    if (!problem.empty()) {
        *error = problem;
        return Claim::kFailed;
    }
    struct stat info;
    // lstat does not follow a symbolic link, so a link at the path is judged as itself and
    // reported as not a socket, even if it points to one.
    if (lstat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT) return Claim::kFree;
        *error = "cannot use " + path_ + ": " + strerror(errno);
        return Claim::kFailed;
    }
    if (!S_ISSOCK(info.st_mode)) {
        *error = "cannot listen on " + path_ + ": not a socket (refusing to replace it)";
        return Claim::kTaken;
    }
    // A socket file: a non-blocking connect answers at once, refused for a socket nobody
    // listens on, accepted or EAGAIN (queue full) for a live one.
    const int probed = probe_socket(path_);
    if (probed == 0 || probed == -EAGAIN) {
        *error = "cannot listen on " + path_ + ": address in use (a daemon is listening there)";
        return Claim::kTaken;
    }
    if (probed == -ECONNREFUSED) return Claim::kFree;  // stale: listening replaces it
    *error = "cannot listen on " + path_ + ": " + strerror(-probed);
    return Claim::kFailed;
}

int SocketPath::listen(int backlog) {
    sockaddr_un address;
    if (!socket_address(path_, &address)) return -1;
    struct stat info;
    // bind() fails when the path exists, so an old socket file must go first. Files of other types
    // are left in place and make bind() fail.
    if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path_.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::string ignored;
    // The order matters: bind() creates the file, the system's listen() (hence the leading ::)
    // opens it to clients, and only then is its identity recorded.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0 || !remember_created(&ignored)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool SocketPath::remember_created(std::string *error) {
    struct stat info;
    if (lstat(path_.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *error = "cannot find the socket just created at " + path_;
        return false;
    }
    // An inode number is unique only within its device, so both are kept.
    device_ = info.st_dev;
    inode_ = info.st_ino;
    created_ = true;
    return true;
}

bool SocketPath::remove_own() const {
    if (!created_) return false;
    struct stat info;
    // If another process has since put its own socket at the path, the numbers normally differ and
    // that file stays.
    if (lstat(path_.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_dev != device_ ||
        info.st_ino != inode_) {
        return false;
    }
    return unlink(path_.c_str()) == 0;
}

}  // namespace zvt_tools
