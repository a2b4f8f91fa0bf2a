// The kit's raw sockets: the handshake as it came, and a command frame read by the frame reader.
#include "raw.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>

#include "recording.h"

namespace zvtctl {
namespace kit {

std::string seconds(double value) { return format_time(value, TimeStyle::kSeconds); }

std::string wait_end(int status, bool timed_out, double timeout) {
    if (timed_out) return "nothing within " + seconds(timeout);
    if (status == 1) return "the daemon closed the channel";
    return status_name(status) + " (" + status_meaning(status) + ")";
}

namespace {

// Bytes before the descriptor counted at most.
constexpr size_t kMaxBytesBefore = 64;

// False at the deadline or a stop.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const int ready =
            poll(fds, 2, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 1 << 30))));
        if (ready > 0) return fds[1].revents == 0;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows says what failed
    }
}

// Appends until n more bytes came, the peer closed, a read failed (*error) or the deadline came.
ReadEnd read_until(int fd, size_t n, Clock::time_point deadline, Bytes *out, int *error) {
    for (size_t missing = n; missing > 0;) {
        if (!wait_readable(fd, deadline)) return ReadEnd::kTimedOut;
        uint8_t chunk[4096];
        const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), missing), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return ReadEnd::kClosed;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return with_error(error, ReadEnd::kFailed, errno);
        if (got > 0) out->insert(out->end(), chunk, chunk + got);
        if (got > 0) missing -= static_cast<size_t>(got);
    }
    return ReadEnd::kComplete;
}

// One byte of a descriptor-passing message and exactly what came with it.
ssize_t receive_byte(int fd, uint8_t *byte, Handshake *h) {
    iovec data = {byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    h->truncated = got > 0 && (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        const bool rights = header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS;
        h->other_control = h->other_control || !rights;
        const size_t count = rights ? (header->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
        h->descriptors += static_cast<int>(count);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd owned(passed);  // the protocol passes one; any further one is closed
            if (!h->fd) h->fd = std::move(owned);
        }
    }
    return got;
}

uint32_t word_at(const Bytes &bytes, size_t offset) {
    return static_cast<uint32_t>(little_endian(bytes.data() + offset, 4));
}

bool defined_code(uint32_t code) {
    return code == ZVTE_RESPONSE_OK || code == ZVTE_RESPONSE_FAILURE ||
           code == ZVTE_RESPONSE_NOT_SUPPORTED;
}

}  // namespace

Bytes stray_bytes(int fd, double ms, bool *closed) {
    Bytes out;
    *closed = false;
    const Clock::time_point deadline = after_seconds(ms / 1000.0);
    while (out.size() < 4096 && !*closed && wait_readable(fd, deadline)) {
        uint8_t chunk[4096];
        const ssize_t got = recv(fd, chunk, sizeof(chunk) - out.size(), MSG_DONTWAIT);
        *closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        if (got > 0) out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

bool send_all(int fd, const Bytes &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR && errno != EAGAIN) return false;
        pollfd ready = {fd, POLLOUT, 0};
        if (sent < 0 && errno == EAGAIN) poll(&ready, 1, 100);
        if (sent > 0) done += static_cast<size_t>(sent);
    }
    return true;
}

UniqueFd raw_connect(Recording *through, const std::string &path, double timeout_seconds,
                     int *error) {
    UniqueFd fd;
    *error = stop_count() > 0     ? EINTR
             : through != nullptr ? -through->connect(timeout_seconds, &fd)
                                  : -connect_socket(path, true, timeout_seconds, &fd);
    if (*error != 0) fd.reset();
    return fd;
}

bool peer_closed(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0;
}

bool outgoing_unread(int fd) {
    int memory = 0;
    return ioctl(fd, TIOCOUTQ, &memory) == 0 && memory > 0;
}

std::string not_a_connected_stream(int fd) {
    struct stat status;
    int type = 0, domain = 0;
    socklen_t length = sizeof(type);
    if (fstat(fd, &status) != 0) return std::string("fstat failed: ") + strerror(errno);
    if (!S_ISSOCK(status.st_mode)) return "a descriptor that is no socket";
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return std::string("a socket whose type cannot be read: ") + strerror(errno);
    length = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain != AF_UNIX)
        return "a socket of address family " + std::to_string(domain) + ", not AF_UNIX";
    const char *kind = type == SOCK_DGRAM       ? "datagram"
                       : type == SOCK_SEQPACKET ? "seqpacket"
                                                : "non-stream";
    if (type != SOCK_STREAM)
        return std::string("a ") + kind + " socket (type " + std::to_string(type) + ")";
    sockaddr_un peer;
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) return "";
    return errno == ENOTCONN ? "a stream socket that is not connected"
                             : std::string("a stream socket without a peer: ") + strerror(errno);
}

Handshake receive_handshake(int fd, double timeout_seconds) {
    Handshake h;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    while (h.before.size() <= kMaxBytesBefore && wait_readable(fd, deadline)) {
        uint8_t byte;
        const ssize_t got = receive_byte(fd, &byte, &h);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            h.end = got == 0 || errno == ECONNRESET ? ReadEnd::kClosed : ReadEnd::kFailed;
            h.error = errno;
            return h;
        }
        if (h.got_descriptor()) {
            h.end = ReadEnd::kComplete;
            h.ms = elapsed_ms(start);
            return h;
        }
        h.before.push_back(byte);
    }
    return h;
}

std::string describe_handshake(const Handshake &h, double timeout_seconds) {
    const size_t before = h.before.size();
    std::string out;
    if (before > 0) {
        out = std::to_string(before) + " data byte" + (before == 1 ? "" : "s") +
              " without a descriptor (" + to_hex(h.before) + ")" +
              (h.got_descriptor() ? "" : " came first");
    }
    if (h.got_descriptor()) {
        return out + (out.empty() ? "" : ", then ") + "a byte with " +
               std::to_string(h.descriptors) + " descriptor" + (h.descriptors == 1 ? "" : "s") +
               (h.truncated ? " (more than room for 8)" : "") +
               (h.other_control ? " and other ancillary data" : "");
    }
    out += out.empty() ? "" : "; then ";
    if (h.end == ReadEnd::kClosed) return out + "the daemon closed the connection";
    if (h.end == ReadEnd::kFailed) return out + "the receive failed: " + strerror(h.error);
    if (before > kMaxBytesBefore) return out + "no descriptor";
    return out + "no descriptor within " + format_time(timeout_seconds, TimeStyle::kSeconds);
}

std::string describe_reply(const Command &command) {
    std::string out;
    for (const Item &item : command.reply) {
        const uint32_t width = zvt_protocol::fixed_width(item);
        out += std::string(item.name) + " (" +
               (item.kind == Kind::kBlock     ? "a length word and that many bytes"
                : item.kind == Kind::kCounted ? "4 bytes each"
                : item.kind == Kind::kCount
                    ? "a count of at most " + std::to_string(zvt_protocol::kFingerIdCapacity)
                    : std::to_string(width) + " bytes") +
               "), then ";
    }
    return out + "the response code (4 bytes)";
}

RawExchange exchange(int fd, const Command &command, const Bytes &payload, double timeout_seconds,
                     double settle_ms) {
    RawExchange x;
    Bytes request;
    append_number(&request, command.word, 4);
    request.insert(request.end(), payload.begin(), payload.end());
    const Clock::time_point start = Clock::now();
    if (!send_all(fd, request)) {
        x.error = errno;
        x.end = ReadEnd::kSendFailed;
        return x;
    }
    const Clock::time_point deadline = after_seconds(timeout_seconds);
    // Read never past what belongs to the reply: what comes after the response code stays.
    Expectations expectations;
    expectations.replies.push_back(command.word);
    Frame reply;
    bool whole = false;
    StreamDecoder decoder(Stream::kReplies, &expectations, 0, [&](const Frame &frame) {
        reply = frame;
        whole = true;
    });
    while (!whole) {
        if (x.end != ReadEnd::kComplete) return x;
        const size_t before = x.received.size();
        x.end = read_until(fd, decoder.needed(), deadline, &x.received, &x.error);
        decoder.feed(x.received.data() + before, x.received.size() - before, 0);
        const Frame &sofar = whole ? reply : decoder.current();
        // What the description asks for as far as the length words that came tell.
        x.expected = 4;
        for (uint32_t i = 0; i < command.reply.count; ++i) {
            const Item &item = command.reply[i];
            const bool known = i < sofar.items.size() && sofar.items[i].size_known();
            const uint32_t width = zvt_protocol::fixed_width(item);
            x.expected += known                         ? sofar.items[i].wire_size()
                          : width > 0                   ? width
                          : item.kind == Kind::kCounted ? 0
                                                        : 4;
            // A finger identifier count above what the Java bridge takes, once it came.
            if (known && item.kind == Kind::kCount &&
                sofar.items[i].number > zvt_protocol::kFingerIdCapacity) {
                x.id_count = sofar.items[i].number;
                x.end = ReadEnd::kTooManyIds;
                return x;
            }
        }
    }
    x.ms = elapsed_ms(start);
    x.code = reply.response;
    if (settle_ms > 0) x.extra = stray_bytes(fd, settle_ms, &x.closed_after);
    return x;
}

std::string describe_exchange(const RawExchange &x, double timeout_seconds) {
    const std::string got =
        std::to_string(x.received.size()) + " of " + std::to_string(x.expected) + " bytes, then ";
    std::string out;
    switch (x.end) {
        case ReadEnd::kComplete: return response_name(x.code);
        case ReadEnd::kSendFailed:
            return std::string("the request could not be sent: ") + strerror(x.error);
        case ReadEnd::kTooManyIds:
            return "a count of " + std::to_string(x.id_count) + " finger identifiers";
        case ReadEnd::kTimedOut: out = got + wait_end(0, true, timeout_seconds); break;
        case ReadEnd::kClosed: out = got + "the daemon closed the command channel"; break;
        case ReadEnd::kFailed: out = got + strerror(x.error); break;
    }
    const size_t size = x.received.size();
    if (size > 0 && size <= 96) out += " (" + to_hex(x.received) + ")";
    // A reply that stops short shifts the response code into the reply items.
    if (size >= 4 && size < x.expected && defined_code(word_at(x.received, size - 4))) {
        const size_t missing = x.expected - size;
        out += "; they end with the response code " + response_name(word_at(x.received, size - 4)) +
               ", so the reply items are " + std::to_string(missing) + " byte" +
               (missing == 1 ? "" : "s") + " short";
    }
    return out;
}

}  // namespace kit
}  // namespace zvtctl
