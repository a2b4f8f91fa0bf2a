// One client of the tracer: the daemon's event channel taken and one of the tracer's own handed
// on with the daemon's data byte, then both channels relayed both ways and decoded.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "clock.h"
#include "trace.h"

namespace zvt_trace {
namespace {

// Bytes read in one go, and bytes that may wait for a slow reader before the relay stops reading
// from the other side (which then waits as it would on a full socket).
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxWaiting = 1024 * 1024;

const char *side_name(int side) { return side == 0 ? "client" : "daemon"; }

// Writes as much as the socket takes now; -1 with errno on an error.
ssize_t write_some(int fd, const uint8_t *data, size_t length) {
    ssize_t put;
    do {
        put = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : put;
}

// The daemon's first message as it came: its data byte and the descriptor it carries (none when
// the byte came alone; any further one is closed). The tracer hands the byte on unchanged, which
// the library's own descriptor passing cannot.
ssize_t receive_descriptor(int fd, uint8_t *byte, UniqueFd *passed) {
    iovec data = {byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (header->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int descriptor;
            memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd owned(descriptor);
            if (!*passed) *passed = std::move(owned);
        }
    }
    return got;
}

bool send_descriptor(int fd, int descriptor, uint8_t byte) {
    iovec data = {&byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

}  // namespace

struct Session::Channel {
    // Bytes from one side to the other: what is read is written on at once, the rest waits here;
    // the decoder sees every byte read.
    struct Flow {
        Flow(Stream stream, zvt_tools::Expectations *expectations, uint32_t keep,
             zvt_tools::FrameSink sink)
            : decoder(stream, expectations, keep, std::move(sink)) {}
        Bytes pending;
        size_t offset = 0;
        zvt_tools::StreamDecoder decoder;
        size_t waiting() const { return pending.size() - offset; }
    };
    const char *name = "";
    UniqueFd fd[2];
    std::unique_ptr<Flow> from[2];  // from[kClient]: client to daemon; from[kDaemon]: back
    zvt_tools::Expectations expectations;
    bool open = false;
    int closed_by = -1;  // the side that closed first
    uint64_t undelivered = 0;
};

Session::Session(int number, UniqueFd client, UniqueFd daemon, int connect_error,
                 const Options &options, TraceWriter *writer)
    : number_(number),
      client_(std::move(client)),
      daemon_(std::move(daemon)),
      connect_error_(connect_error),
      options_(options),
      writer_(writer),
      command_(new Channel),
      event_(new Channel),
      buffer_(new uint8_t[kChunk]) {}

Session::~Session() = default;

bool Session::hand_on_event_channel(bool *stopped) {
    if (!daemon_) {
        const std::string reason = strerror(connect_error_);
        writer_->note(number_, "error",
                      "cannot reach the daemon at " + options_.daemon_path + ": " + reason +
                          "; closing the client",
                      JsonObject().add("what", "daemon unreachable").add("reason", reason));
        return false;
    }
    // The daemon's first message carries its event channel; the client gets nothing until then.
    for (;;) {
        pollfd fds[3] = {
            {zvt_tools::stop_fd(), POLLIN, 0}, {daemon_.get(), POLLIN, 0}, {client_.get(), 0, 0}};
        if (poll(fds, 3, -1) < 0 && errno == EINTR) continue;
        *stopped = fds[0].revents != 0;
        if (*stopped) return false;
        if (fds[2].revents != 0) {
            writer_->note(number_, "close",
                          "client closed before the daemon passed its event channel",
                          JsonObject().add("channel", "command").add("by", "client"));
            return false;
        }
        if (fds[1].revents != 0) break;
    }
    uint8_t byte = 0;
    UniqueFd daemon_event;
    if (receive_descriptor(daemon_.get(), &byte, &daemon_event) <= 0) {
        writer_->note(number_, "close",
                      "daemon closed the command channel before passing its event channel",
                      JsonObject().add("channel", "command").add("by", "daemon"));
        return false;
    }
    if (!daemon_event) {
        // Handed on as it came, so that the client fails the way it would without the tracer.
        write_some(client_.get(), &byte, 1);
        writer_->note(
            number_, "error", "daemon sent a byte without a descriptor first; closing both sides",
            JsonObject().add("what", "no event channel").add("data_byte", static_cast<int>(byte)));
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const std::string reason = strerror(errno);
        writer_->note(number_, "error", "cannot make the client's event channel: " + reason,
                      JsonObject().add("what", "socketpair").add("reason", reason));
        return false;
    }
    UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    if (!send_descriptor(client_.get(), theirs.get(), byte)) {
        writer_->note(number_, "close", "client went before it took its event channel",
                      JsonObject().add("channel", "command").add("by", "client"));
        return false;
    }
    open_channel(command_.get(), "command", std::move(client_), std::move(daemon_),
                 Stream::kCommands, Stream::kReplies);
    open_channel(event_.get(), "event", std::move(ours), std::move(daemon_event), Stream::kAnswers,
                 Stream::kEvents);
    writer_->note(number_, "event-channel",
                  "daemon passed its event channel; passed a new one to the client",
                  JsonObject().add("data_byte", static_cast<int>(byte)));
    return true;
}

void Session::open_channel(Channel *channel, const char *name, UniqueFd client, UniqueFd daemon,
                           Stream up, Stream down) {
    channel->name = name;
    channel->fd[kClient] = std::move(client);
    channel->fd[kDaemon] = std::move(daemon);
    for (const UniqueFd &fd : channel->fd)
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    const int number = number_;
    TraceWriter *writer = writer_;
    const zvt_tools::FrameSink sink = [writer, number](const Frame &frame) {
        writer->frame(number, frame);
    };
    channel->from[kClient].reset(
        new Channel::Flow(up, &channel->expectations, options_.bytes, sink));
    channel->from[kDaemon].reset(
        new Channel::Flow(down, &channel->expectations, options_.bytes, sink));
    channel->open = true;
}

bool Session::run() {
    writer_->note(number_, "connect", "client " + std::to_string(number_) + " connected");
    bool stopped = false;
    const bool handed_on = hand_on_event_channel(&stopped);
    while (handed_on && !stopped && (command_->open || event_->open) && !writer_->failed())
        stopped = !relay_once();
    if (!stopped)
        writer_->note(number_, "disconnect", "client " + std::to_string(number_) + " done");
    return !stopped;
}

// One poll of every open side, and what it allows; false when a stop came.
bool Session::relay_once() {
    pollfd fds[5] = {{zvt_tools::stop_fd(), POLLIN, 0}};
    Channel *owner[5] = {nullptr};
    Side sides[5] = {kClient};
    nfds_t count = 1;
    for (Channel *channel : {command_.get(), event_.get()}) {
        for (const Side side : {kClient, kDaemon}) {
            if (!channel->open || channel->closed_by == side) continue;
            const Side other = side == kClient ? kDaemon : kClient;
            const short in = channel->closed_by >= 0 || channel->from[side]->waiting() < kMaxWaiting
                                 ? POLLIN
                                 : 0;
            owner[count] = channel;
            sides[count] = side;
            fds[count++] = {
                channel->fd[side].get(),
                static_cast<short>(in | (channel->from[other]->waiting() > 0 ? POLLOUT : 0)), 0};
        }
    }
    if (poll(fds, count, -1) < 0 && errno != EINTR) {
        command_->open = event_->open = false;  // the session cannot go on: it ends
        return true;
    }
    if (fds[0].revents != 0) return false;
    for (nfds_t i = 1; i < count; ++i) {
        Channel *channel = owner[i];
        const Side side = sides[i];
        const Side other = side == kClient ? kDaemon : kClient;
        if (fds[i].revents == 0 || !channel->open || channel->closed_by == side) continue;
        if ((fds[i].revents & POLLOUT) != 0 && channel->from[other]->waiting() > 0 &&
            !flush(channel, side)) {
            side_closed(channel, side);
            continue;
        }
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got;
        do {
            got = read(channel->fd[side].get(), buffer_.get(), kChunk);
        } while (got < 0 && errno == EINTR);
        if (got > 0) input(channel, side, buffer_.get(), static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            side_closed(channel, side);
    }
    return true;
}

void Session::input(Channel *channel, Side side, const uint8_t *data, size_t length) {
    Channel::Flow &flow = *channel->from[side];
    const Side other = side == kClient ? kDaemon : kClient;
    // Relay first, then decode from the copy, so that tracing adds no wait to the bytes; once the
    // other side has gone, what this side sends is shown but goes nowhere.
    const ssize_t put = channel->closed_by >= 0 || flow.waiting() > 0
                            ? 0
                            : write_some(channel->fd[other].get(), data, length);
    const size_t written = put > 0 ? static_cast<size_t>(put) : 0;
    if (channel->closed_by >= 0 || put < 0) {
        channel->undelivered += length;
    } else if (written < length) {
        flow.pending.insert(flow.pending.end(), data + written, data + length);
    }
    flow.decoder.feed(data, length, zvt_tools::monotonic_us());
    if (put < 0 && channel->closed_by < 0) side_closed(channel, other);
}

// Writes what waits for side; false when side is gone.
bool Session::flush(Channel *channel, Side side) {
    const Side other = side == kClient ? kDaemon : kClient;
    Channel::Flow &flow = *channel->from[other];
    while (flow.waiting() > 0) {
        const ssize_t put =
            write_some(channel->fd[side].get(), flow.pending.data() + flow.offset, flow.waiting());
        if (put < 0) return false;
        if (put == 0) break;
        flow.offset += static_cast<size_t>(put);
    }
    if (flow.waiting() == 0) {
        flow.pending.clear();
        flow.offset = 0;
        // The side that closed first has had all it sent delivered: the channel can close.
        if (channel->closed_by == other) finish(channel);
    } else if (flow.offset >= kMaxWaiting) {
        flow.pending.erase(flow.pending.begin(),
                           flow.pending.begin() + static_cast<std::ptrdiff_t>(flow.offset));
        flow.offset = 0;
    }
    return true;
}

void Session::side_closed(Channel *channel, Side side) {
    if (!channel->open) return;
    if (channel->closed_by >= 0) {
        if (channel->closed_by != side) finish(channel);  // both sides are gone now
        return;
    }
    channel->closed_by = side;
    // What still waited for the side that closed can no longer reach it.
    Channel::Flow &back = *channel->from[side == kClient ? kDaemon : kClient];
    channel->undelivered += back.waiting();
    back.pending.clear();
    back.offset = 0;
    if (channel->from[side]->waiting() == 0) finish(channel);
}

void Session::finish(Channel *channel) {
    if (!channel->open) return;
    const int by = channel->closed_by, other = by == kClient ? kDaemon : kClient;
    // Whatever the remaining side had sent already belongs in the trace.
    for (ssize_t got;
         (got = recv(channel->fd[other].get(), buffer_.get(), kChunk, MSG_DONTWAIT)) > 0;) {
        channel->undelivered += static_cast<size_t>(got);
        channel->from[other]->decoder.feed(buffer_.get(), static_cast<size_t>(got),
                                           zvt_tools::monotonic_us());
    }
    channel->undelivered += channel->from[by]->waiting();
    const uint64_t now = zvt_tools::monotonic_us();
    channel->from[kClient]->decoder.end(now);
    channel->from[kDaemon]->decoder.end(now);
    channel->fd[kClient].reset();
    channel->fd[kDaemon].reset();
    channel->open = false;
    std::string text = std::string(channel->name) + " channel closed by the " + side_name(by) +
                       " first; closed the " + side_name(other) + "'s end";
    if (channel->undelivered > 0)
        text += " (" + std::to_string(channel->undelivered) + " bytes not delivered)";
    writer_->note(number_, "close", text,
                  JsonObject()
                      .add("channel", channel->name)
                      .add("by", side_name(by))
                      .add("undelivered", channel->undelivered));
}

}  // namespace zvt_trace
