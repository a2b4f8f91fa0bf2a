// Socket addresses and the claim of a socket path. A listening tool takes PATH.lock first and
// holds it while it serves, so that of two tools started on one path exactly one serves; under
// the lock it listens only where nothing lives or on a socket nobody listens on any more. Its
// socket is bound in a private folder beside the path, given its mode and owner there and
// renamed into place, so that it never stands at the path with other permissions. On exit only
// the socket file this process created is removed; the lock file stays.
#ifndef ZVT_TOOLS_SOCKET_PATH_H
#define ZVT_TOOLS_SOCKET_PATH_H

#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "runtime.h"

namespace zvt_tools {

// "" when path fits a socket address, else "socket path too long: N bytes, at most 107".
std::string socket_path_problem(const std::string &path);
// The same for a path to listen on, which also needs room for the private folder it is bound
// in: "socket folder too long: ...".
std::string listen_path_problem(const std::string &path);

// Connects a stream socket to path: 0 with *fd set, or -errno (-EAGAIN: the listen queue is
// full). Non-blocking, it never waits; blocking, a full queue is waited out up to
// timeout_seconds (0: the system's own bound).
int connect_socket(const std::string &path, bool blocking, double timeout_seconds, UniqueFd *fd);
// A connect that sends nothing, closed at once: 0 when a daemon listens at path, -EAGAIN when
// its listen queue is full, else -errno.
int probe_socket(const std::string &path);

// The mode of a listening socket when none is given: its owner only.
constexpr mode_t kDefaultSocketMode = 0600;
// --socket-mode's value, octal from 0 to 777, into *mode; "" or the usage error.
std::string take_socket_mode(const std::string &value, mode_t *mode);
// Creates the folder that holds path when it is missing (only that folder, not its parents), with
// exactly the mode given, whatever the umask. False with *error "cannot create DIR: ...".
bool make_socket_folder(const std::string &path, mode_t mode, std::string *error);

enum class Claim {
    kFree,    // the lock is ours; nothing there, or a stale socket (replaced by listening)
    kTaken,   // a live socket, something that is not a socket, or another tool's lock
    kFailed,  // cannot tell; the message says why
};
// The exit code of a path that cannot be claimed.
inline int claim_exit_code(Claim claim) {
    return claim == Claim::kTaken ? kExitPathTaken : kExitListen;
}

// What a listening socket file gets: its mode, and where they are not -1 its owner and group
// (best effort: without the right to change the owner the mode still applies).
struct SocketAccess {
    mode_t mode = kDefaultSocketMode;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

class SocketPath {
public:
    explicit SocketPath(std::string path) : path_(std::move(path)) {}

    // Takes PATH.lock (O_NOFOLLOW, mode 0600, flock without waiting), then tells whether the path
    // may be listened on; for kTaken and kFailed *error says why.
    Claim claim(std::string *error);
    // Binds and listens (non-blocking, close-on-exec) in a fresh private folder beside the path,
    // gives the socket its access there and renames it into place. After claim's kFree only.
    // The listening descriptor, or none with *error "cannot listen on PATH: ...".
    UniqueFd listen(int backlog, const SocketAccess &access, std::string *error);
    // Removes the socket file if it is still the one this process created; true when it did.
    bool remove_own() const;
    const std::string &path() const { return path_; }

private:
    Claim check(std::string *error) const;

    std::string path_;
    UniqueFd lock_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;
};

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_SOCKET_PATH_H
