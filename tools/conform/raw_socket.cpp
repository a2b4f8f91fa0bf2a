/*
 * Does the plain socket work for checks that must see the bytes themselves. The reading functions
 * share one pattern: wait_readable() waits up to a fixed deadline, then a receive call takes what
 * is there without going past the bytes it was asked for. A stop signal looks like a timeout to
 * them, so callers have to test for it separately. receive_handshake() takes the descriptor
 * message that opens a connection, and not_a_connected_stream() examines the descriptor it
 * brought.
 */
#include "raw_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>

#include "descriptor_passing.h"
#include "socket_path.h"

namespace zvtctl {
namespace {

// A deadline in the past gives 0, so poll() looks once and returns, whereas a negative number
// would make it wait without end. The upper bound keeps the result within an int. Fractions are
// cut off: 1500.7 ms become 1500.
int ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until fd is readable or the deadline passes; false on timeout.
// A stop signal ends the wait as a timeout would.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Tested on each round, so a signal that interrupts poll() with EINTR is noticed before
        // the next wait.
        if (zvt_tools::stop_signal() != 0) return false;
        pollfd ready = {fd, POLLIN, 0};
        const int result = poll(&ready, 1, ms_until(deadline));
        if (result > 0) return true;
        if (result == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports the error
    }
}

}  // namespace

// Appends up to n bytes to *out and never takes more from the socket. What came before a timeout,
// a close or an error stays in *out. *error is set for kFailed alone, and an n of 0 is complete at
// once.
ReadEnd read_until(int fd, size_t n, Clock::time_point deadline, Bytes *out, int *error) {
    size_t missing = n;
    while (missing > 0) {
        if (!wait_readable(fd, deadline)) return ReadEnd::kTimedOut;
        uint8_t chunk[4096];
        // MSG_DONTWAIT matters when poll() reported data that is no longer there: the call returns
        // EAGAIN and the loop waits again under the deadline, where a blocking call could outlast
        // it.
        const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), missing), MSG_DONTWAIT);
        if (got == 0) return ReadEnd::kClosed;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A peer that closes with data still unread can cause a reset, which to the caller is
            // a close like any other.
            if (errno == ECONNRESET) return ReadEnd::kClosed;
            *error = errno;
            return ReadEnd::kFailed;
        }
        out->insert(out->end(), chunk, chunk + got);
        missing -= static_cast<size_t>(got);
    }
    return ReadEnd::kComplete;
}

// Collects what arrives within ms milliseconds in total, up to 4096 bytes. An empty result with
// *closed false means that the channel stayed quiet.
Bytes stray_bytes(int fd, double ms, bool *closed) {
    Bytes out;
    *closed = false;
    const Clock::time_point deadline = after_seconds(ms / 1000.0);
    while (out.size() < 4096 && wait_readable(fd, deadline)) {
        uint8_t chunk[4096];
        // Only the room that is left is asked for: after 1000 bytes that is 3096. The loop
        // condition keeps it above 0, since a receive of length 0 would return 0 and look like a
        // close.
        const ssize_t got = recv(fd, chunk, sizeof(chunk) - out.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            *closed = true;
            break;
        }
        if (got > 0) out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

// Returns true once every byte has been handed to the kernel, going on after partial sends from
// where the last one stopped.
bool send_all(int fd, const Bytes &bytes, int *error) {
    size_t done = 0;
    while (done < bytes.size()) {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE, where the default would be a SIGPIPE
        // that ends the process.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Waits up to 100 ms for room in the send buffer, so that the loop does not spin
                // while it is full.
                pollfd ready = {fd, POLLOUT, 0};
                poll(&ready, 1, 100);
                continue;
            }
            *error = errno;
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Returns a descriptor that the caller must close, or -1 with the reason in *error. After a stop
// signal it makes no attempt and gives EINTR.
int raw_connect(const std::string &path, double timeout_seconds, int *error) {
    if (zvt_tools::stop_signal() != 0) {
        *error = EINTR;
        return -1;
    }
    const int fd = zvt_tools::connect_socket(path, timeout_seconds);
    if (fd < 0) *error = errno;
    return fd;
}

// Looks once without waiting and reads nothing. Data that is waiting does not count as a close,
// since only the hang-up and error bits are tested.
bool peer_closed(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0;
}

// TIOCOUTQ tells how much sent data is still queued. On a Unix socket that may be the memory used
// and not the payload size, so the amount is compared with 0 only.
bool outgoing_unread(int fd) {
    int memory = 0;
    return ioctl(fd, TIOCOUTQ, &memory) == 0 && memory > 0;
}

// Returns an empty string for a connected Unix stream socket, and otherwise words that say what
// the descriptor is. The tests go from general to specific, as each one relies on those before it.
std::string not_a_connected_stream(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return std::string("fstat failed: ") + strerror(errno);
    if (!S_ISSOCK(status.st_mode)) return "a descriptor that is no socket";
    int type = 0, domain = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return std::string("a socket whose type cannot be read: ") + strerror(errno);
    }
    // getsockopt() writes the size it used back into length, so it is set again before the next
    // call.
    length = sizeof(domain);
    // A family that cannot be read is passed over; the check fails only when the answer is a
    // family other than AF_UNIX.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain != AF_UNIX) {
        return "a socket of address family " + std::to_string(domain) + ", not AF_UNIX";
    }
    if (type != SOCK_STREAM) {
        return std::string("a ") + (type == SOCK_DGRAM       ? "datagram"
                                    : type == SOCK_SEQPACKET ? "seqpacket"
                                                             : "non-stream") +
               " socket (type " + std::to_string(type) + ")";
    }
    sockaddr_un peer;
    length = sizeof(peer);
    // The address itself is not used. The call succeeds only on a socket that has a peer, which is
    // the point here.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
        return errno == ENOTCONN ? "a stream socket that is not connected"
                                 : std::string("a stream socket without a peer: ") + strerror(errno);
    }
    return "";
}

// Takes one byte at a time, so a descriptor is matched to the byte that carried it and later data
// stays on the socket. When got_descriptor is set, result.fd belongs to the caller, who must close
// it.
Handshake receive_handshake(int fd, double timeout_seconds) {
    // Bytes before the descriptor are counted up to this many; a daemon that sends more is broken
    // enough.
    constexpr size_t kMaxBytesBefore = 64;
    Handshake result;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    while (result.bytes_before <= kMaxBytesBefore) {
        if (!wait_readable(fd, deadline)) {
            result.end = ReadEnd::kTimedOut;
            return result;
        }
        uint8_t byte;
        zvt_tools::PassedControl control;
        const ssize_t got = zvt_tools::receive_fd_with_byte(fd, &byte, &result.fd, &control);
        if (got == 0) {
            result.end = ReadEnd::kClosed;
            return result;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            result.end = errno == ECONNRESET ? ReadEnd::kClosed : ReadEnd::kFailed;
            result.error = errno;
            return result;
        }
        result.truncated = control.truncated;
        // Collected over all bytes, while the descriptor count and the truncation describe the
        // latest one.
        result.other_control = result.other_control || control.other_control;
        result.descriptor_count = control.descriptors;
        if (result.descriptor_count > 0) {
            result.got_descriptor = true;
            result.ms = elapsed_ms(start);
            return result;
        }
        ++result.bytes_before;
        result.before.push_back(byte);
    }
    // Reached when the 65th byte without a descriptor has come, not when time ran out.
    // describe_handshake() tells the two apart by bytes_before being above 64.
    result.end = ReadEnd::kTimedOut;
    return result;
}

// Names the stray bytes first and then what ended the wait. Three bytes ahead of a good message
// read as "3 data bytes without a descriptor (...), then a byte with 1 descriptor".
std::string describe_handshake(const Handshake &h, double timeout_seconds) {
    const std::string seconds = zvt_tools::seconds_text(timeout_seconds);
    std::string out;
    if (h.bytes_before > 0) {
        out = std::to_string(h.bytes_before) + " data byte" + (h.bytes_before == 1 ? "" : "s") +
              " without a descriptor (" + zvt_tools::to_hex(h.before) + ")";
        if (!h.got_descriptor) out += " came first";
    }
    if (h.got_descriptor) {
        if (!out.empty()) out += ", then ";
        out += "a byte with " + std::to_string(h.descriptor_count) + " descriptor" +
               (h.descriptor_count == 1 ? "" : "s");
        if (h.truncated) out += " (more than room for 8)";
        if (h.other_control) out += " and other ancillary data";
        return out;
    }
    if (!out.empty()) out += "; then ";
    switch (h.end) {
        case ReadEnd::kTimedOut:
            // Above 64 bytes the wait was given up early, so the text leaves out the time limit.
            return out + (h.bytes_before > 64 ? std::string("no descriptor")
                                              : "no descriptor within " + std::string(seconds));
        case ReadEnd::kClosed: return out + "the daemon closed the connection";
        case ReadEnd::kFailed: return out + "the receive failed: " + strerror(h.error);
        case ReadEnd::kComplete: break;
    }
    return out;
}

}  // namespace zvtctl
