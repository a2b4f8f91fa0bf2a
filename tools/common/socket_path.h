// Socket addresses and the claim of a socket path: a path is listened on only when nothing lives
// there or a socket nobody listens on any more; on exit only the socket file this process
// created is removed.
#ifndef ZVT_TOOLS_SOCKET_PATH_H
#define ZVT_TOOLS_SOCKET_PATH_H

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace zvt_tools {

// Fills a Unix-domain address for path. False (errno ENAMETOOLONG) when it does not fit.
bool socket_address(const std::string &path, sockaddr_un *address);
// "" when path fits a socket address, else "socket path too long: N bytes, at most 107".
std::string socket_path_problem(const std::string &path);

// A non-blocking connect that sends nothing, closed at once: 0 when a daemon listens at path,
// -EAGAIN when its listen queue is full, else -errno.
int probe_socket(const std::string &path);

// Connects a blocking stream socket to path. Returns it, or -1 with errno set. With a timeout,
// a full listen queue makes the connect wait at most that long, then fail with EAGAIN.
int connect_socket(const std::string &path, double timeout_seconds = 0);

enum class Claim {
    kFree,      // nothing there, or a stale socket (replaced by listening)
    kTaken,     // a live socket, or something that is not a socket
    kFailed,    // cannot tell; the message says why
};

class SocketPath {
public:
    explicit SocketPath(std::string path) : path_(std::move(path)) {}

    // Whether the path may be listened on; for kTaken and kFailed *error says why ("address in
    // use (a daemon is listening there)", "not a socket (refusing to replace it)").
    Claim check_free(std::string *error) const;
    // Removes a stale socket, binds and listens (non-blocking, close-on-exec) and remembers the
    // socket file. Returns the descriptor, or -1 with errno set. Only after check_free's kFree.
    int listen(int backlog);
    // Remembers the socket file that listening created (its device and inode).
    bool remember_created(std::string *error);
    // Removes the socket file if it is still the one remembered; true when it did.
    bool remove_own() const;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_SOCKET_PATH_H
