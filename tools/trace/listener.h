// The tracer's listening socket: never takes a path over from a live daemon or from a file that
// is not a socket, and removes at the end only the socket it made itself.
#ifndef ZVT_TRACE_LISTENER_H
#define ZVT_TRACE_LISTENER_H

#include <sys/types.h>

#include <string>

namespace zvt_trace {

enum class ListenResult {
    kListening,
    kLive,       // a daemon answers on the path
    kNotSocket,  // the path holds something that is not a socket
    kFailed,     // any other failure; errno tells
};

class Listener {
public:
    Listener() = default;
    ~Listener();  // closes the socket and removes its file, if it is still ours
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds and listens at path (non-blocking). A stale socket at the path, one that no process
    // listens on any more, is replaced.
    ListenResult open(const std::string &path);
    // Takes the owner and permission bits of the socket at model, where there is one, so that
    // whoever could reach the daemon there can reach the tracer.
    void mirror_permissions(const std::string &model);
    // Closes the socket and unlinks the path when it is still the socket this object bound
    // (same device and inode). True when it removed it.
    bool close_and_remove();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_LISTENER_H
