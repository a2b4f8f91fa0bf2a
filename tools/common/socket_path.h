// Socket addresses and the claim of a socket path. A listening tool takes PATH.lock first and
// holds it while it serves, so that of two tools started on one path exactly one serves; under
// the lock it listens only where nothing lives or on a socket nobody listens on any more. Its
// socket is bound in a private folder beside the path, given its mode and owner there and renamed
// into place, so that it never stands at the path with other permissions. On exit only the
// socket file this process created is removed; the lock file stays.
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
// As socket_path_problem, for a path to listen on, which also needs room for the private folder
// it is bound in: "socket folder too long: ...".
std::string listen_path_problem(const std::string &path);

// A non-blocking connect that sends nothing, closed at once: 0 when a daemon listens at path,
// -EAGAIN when its listen queue is full, else -errno.
int probe_socket(const std::string &path);

// Connects a blocking stream socket to path. Returns it, or -1 with errno set. With a timeout,
// a full listen queue makes the connect wait at most that long, then fail with EAGAIN.
int connect_socket(const std::string &path, double timeout_seconds = 0);

// The mode of a listening socket when none is given: owner only.
constexpr mode_t kDefaultSocketMode = 0600;
// --socket-mode's value, octal from 0 to 777, into *mode; "" or the usage error.
std::string take_socket_mode(const std::string &value, mode_t *mode);

// Creates the folder that holds path when it is missing (only that folder, not its parents),
// with exactly the mode given, whatever the umask. False with *error "cannot create DIR: ...".
bool make_socket_folder(const std::string &path, mode_t mode, std::string *error);

enum class Claim {
    kFree,      // the lock is ours; nothing there, or a stale socket (replaced by listening)
    kTaken,     // a live socket, something that is not a socket, or another tool's lock
    kFailed,    // cannot tell; the message says why
};

// What a listening socket file gets: its mode and, where they are not -1, its owner and group
// (best effort: without the right to change the owner the mode still applies).
struct SocketAccess {
    mode_t mode = kDefaultSocketMode;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

class SocketPath {
public:
    explicit SocketPath(std::string path) : path_(std::move(path)) {}
    ~SocketPath();  // lets go of the lock
    SocketPath(const SocketPath &) = delete;
    SocketPath &operator=(const SocketPath &) = delete;

    // Takes PATH.lock (O_NOFOLLOW, mode 0600, flock without waiting), then tells whether the path
    // may be listened on; for kTaken and kFailed *error says why ("address in use (a daemon is
    // listening there)", "not a socket (refusing to replace it)").
    Claim claim(std::string *error);
    // Binds and listens (non-blocking, close-on-exec) in a fresh private folder beside the path,
    // gives the socket access there, renames it into place (over a stale socket) and remembers
    // it. Returns the descriptor, or -1 with *error "cannot listen on PATH: ...". Only after
    // claim's kFree.
    int listen(int backlog, const SocketAccess &access, std::string *error);
    // Removes the socket file if it is still the one remembered; true when it did.
    bool remove_own() const;

    const std::string &path() const { return path_; }

private:
    // What lies at the path: kFree for nothing or a stale socket.
    Claim check(std::string *error) const;

    std::string path_;
    int lock_fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_SOCKET_PATH_H
