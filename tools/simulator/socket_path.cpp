/*
 * Decides whether a Unix socket path may be listened on, and later deletes only the socket file
 * recorded as its own. check_free must run before listening, since afterwards it would find the
 * new socket itself; remember_created must run after, once the file exists. The device and inode
 * it stores are what remove_own compares.
 */
#include "socket_path.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "zvte_socket.h"

namespace zvt_simulator {

bool SocketPath::check_free(std::string *error) const {
    // The limit includes the terminating NUL, which the copy into sun_path below takes along as
    // size() + 1 bytes.
    if (path_.size() >= ZVTE_SOCKET_PATH_MAX) {
        *error = "socket path too long: " + std::to_string(path_.size()) + " bytes, at most " +
                 std::to_string(ZVTE_SOCKET_PATH_MAX - 1);
        return false;
    }
    struct stat info;
    // lstat does not follow a symbolic link, so even a link to a socket is refused below as not a
    // socket.
    if (lstat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot use " + path_ + ": " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        *error = "cannot listen on " + path_ + ": not a socket (refusing to replace it)";
        return false;
    }
    // A socket file: find out whether someone listens there. A non-blocking connect answers at
    // once: refused for a socket nobody listens on, accepted or EAGAIN (queue full) for a live one.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        *error = std::string("cannot probe the socket: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // Saved before close, which may overwrite errno.
    const int connect_errno = errno;
    close(fd);
    if (connected == 0 || connect_errno == EAGAIN || connect_errno == EINPROGRESS) {
        *error = "cannot listen on " + path_ + ": address in use (a daemon is listening there)";
        return false;
    }
    // Any other error refuses the path, even ENOENT for a file that vanished after the lstat.
    if (connect_errno == ECONNREFUSED) return true;  // stale: listening replaces it
    *error = "cannot listen on " + path_ + ": " + strerror(connect_errno);
    return false;
}

bool SocketPath::remember_created(std::string *error) {
    struct stat info;
    if (lstat(path_.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *error = "cannot find the socket just created at " + path_;
        return false;
    }
    // Set only after both checks pass; until a first success created_ stays false and remove_own
    // deletes nothing.
    device_ = info.st_dev;
    inode_ = info.st_ino;
    created_ = true;
    return true;
}

bool SocketPath::remove_own() const {
    if (!created_) return false;
    struct stat info;
    // An inode number is unique only within its device, so both must match.
    if (lstat(path_.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_dev != device_ ||
        info.st_ino != inode_) {
        return false;
    }
    return unlink(path_.c_str()) == 0;
}

}  // namespace zvt_simulator
