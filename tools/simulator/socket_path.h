// The listening socket's path: claimed only when nothing else lives there, and on exit removed
// only while it is still the socket this simulator created.
#ifndef ZVT_SIMULATOR_SOCKET_PATH_H
#define ZVT_SIMULATOR_SOCKET_PATH_H

#include <sys/types.h>

#include <string>

namespace zvt_simulator {

class SocketPath {
public:
    explicit SocketPath(std::string path) : path_(std::move(path)) {}

    // True when the path is free to listen on: nothing there, or a socket that nobody listens
    // on any more (a daemon that did not clean up). Otherwise false with *error saying why:
    // "address in use" for a live socket, "not a socket" for anything else.
    bool check_free(std::string *error) const;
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

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_SOCKET_PATH_H
