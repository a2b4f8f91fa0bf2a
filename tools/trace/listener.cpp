/*
 * Opens a listening Unix-domain stream socket at a path and removes it again, replacing a leftover
 * socket file only if nobody answers on it. When bind() finds the path in use, open() probes it by
 * connecting before it unlinks the file and binds once more. On success it records the path with
 * the file's device and inode. close_and_remove(), which the destructor also calls, unlinks only a
 * file that still matches them, and mirror_permissions() does nothing while no path is recorded.
 */
#include "listener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zvt_trace {
namespace {

bool make_address(const std::string &path, sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The terminating null has to fit as well, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof(address->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a process accepts connections at path.
bool answers(const sockaddr_un &address) {
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe < 0) return true;  // cannot tell: treat the path as taken
    const int result = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    const int error = errno;
    close(probe);
    // Only a refused connection or a vanished file counts as dead. Any other error, such as
    // EACCES, keeps the file from being unlinked.
    return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

}  // namespace

Listener::~Listener() { close_and_remove(); }

ListenResult Listener::open(const std::string &path) {
    sockaddr_un address;
    if (!make_address(path, &address)) return ListenResult::kFailed;
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ < 0) return ListenResult::kFailed;
    const sockaddr *raw = reinterpret_cast<const sockaddr *>(&address);
    int result = bind(fd_, raw, sizeof(address));
    if (result != 0 && errno == EADDRINUSE) {
        // Something lies at the path: only a socket that nobody listens on is replaced.
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return ListenResult::kNotSocket;
        }
        if (answers(address)) {
            ::close(fd_);
            fd_ = -1;
            return ListenResult::kLive;
        }
        unlink(path.c_str());
        result = bind(fd_, raw, sizeof(address));
    }
    struct stat status;
    if (result != 0 || listen(fd_, 4) != 0 || fcntl(fd_, F_SETFL, O_NONBLOCK) != 0 ||
        stat(path.c_str(), &status) != 0) {
        // Closing may change errno, which tells the caller why kFailed was returned.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        errno = error;
        return ListenResult::kFailed;
    }
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    path_ = path;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return ListenResult::kListening;
}

void Listener::mirror_permissions(const std::string &model) {
    struct stat status;
    if (path_.empty() || stat(model.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return;
    // Best effort: without the right to change the owner, the mode still applies.
    if (chown(path_.c_str(), status.st_uid, status.st_gid) != 0 && errno != EPERM) return;
    chmod(path_.c_str(), status.st_mode & 07777);
}

bool Listener::close_and_remove() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (path_.empty()) return false;
    struct stat status;
    bool removed = false;
    // Another process may have put its own socket at the path since then, and that one must stay.
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        removed = unlink(path_.c_str()) == 0;
    }
    path_.clear();
    return removed;
}

}  // namespace zvt_trace
