// The relay of one session: the descriptor passed on, both channels relayed both ways, every
// read recorded and decoded after it was relayed.
#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>

namespace zvt_trace {
namespace {

using namespace zvt_tools;

// Bytes read in one go; bytes that may wait for a slow reader before the other side is not read.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxWaiting = 1024 * 1024;

// As much as the socket takes now; -1 on an error.
ssize_t write_some(int fd, const uint8_t *data, size_t length) {
    ssize_t put;
    do {
        put = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : put;
}

msghdr one_byte_message(iovec *data, uint8_t *control, size_t control_size) {
    msghdr message = {};
    message.msg_iov = data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = control_size;
    return message;
}

// The daemon's first message: its data byte and the descriptor it carries (any further one is
// closed). The tracer hands the byte on unchanged, which the library's descriptor passing cannot.
ssize_t receive_descriptor(int fd, uint8_t *byte, UniqueFd *passed) {
    iovec data = {byte, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message = one_byte_message(&data, control, sizeof(control));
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
    msghdr message = one_byte_message(&data, control, CMSG_LEN(sizeof(int)));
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

enum Side { kClient = 0, kDaemon = 1 };
const char *side_name(int side) { return side == kClient ? "client" : "daemon"; }
Side other_side(int side) { return side == kClient ? kDaemon : kClient; }

// One channel, relayed both ways: what cannot be written on at once waits in its flow.
struct Channel {
    struct Flow {
        Flow(Stream stream, Expectations *expectations, uint32_t keep, FrameSink sink)
            : decoder(stream, expectations, keep, std::move(sink)) {}
        Bytes pending;  // read, not yet written on
        StreamDecoder decoder;
        size_t waiting() const { return pending.size(); }
    };
    const char *name = "";
    capture::Interface interface = capture::Interface::kCommand;
    UniqueFd fd[2];
    std::unique_ptr<Flow> from[2];  // from[kClient]: client to daemon; from[kDaemon]: back
    Expectations expectations;
    bool open = false;
    int closed_by = -1;  // the side that closed first
    uint64_t undelivered = 0;
};

// One client: the daemon's event channel taken and one of the tracer's own handed on, then both
// channels relayed and decoded.
class Session {
public:
    Session(int number, UniqueFd client, UniqueFd daemon, int connect_error,
            const RelaySettings &settings)
        : number_(number),
          client_(std::move(client)),
          daemon_(std::move(daemon)),
          connect_error_(connect_error),
          settings_(settings),
          stop_(settings.stop >= 0 ? settings.stop : stop_fd()),
          buffer_(new uint8_t[kChunk]) {}

    // False when a stop ended it.
    bool run() {
        note("connect", "client " + std::to_string(number_) + " connected");
        bool stopped = false;
        const bool handed_on = hand_on_event_channel(&stopped);
        while (handed_on && !stopped && (command_.open || event_.open) && !failed())
            stopped = !relay_once();
        for (Recorder *recorder : settings_.recorders) recorder->flush();
        if (!stopped)
            note("disconnect", "client " + std::to_string(number_) + " done");
        return !stopped;
    }

private:
    Note make_note(const char *type, const std::string &text,
                   const JsonObject &extra = JsonObject()) {
        Note note;
        note.client = number_;
        note.type = type;
        note.text = text;
        note.extra = extra;
        return note;
    }
    void record(const Note &note) {
        for (Recorder *recorder : settings_.recorders) recorder->note(note);
    }
    void note(const char *type, const std::string &text, const JsonObject &extra = JsonObject()) {
        record(make_note(type, text, extra));
    }
    bool failed() const { return any_failed(settings_.recorders); }
    void close_note(capture::Interface channel, int by, const std::string &text,
                    const JsonObject &extra) {
        Note closed = make_note("close", text, extra);
        closed.channel = channel;
        closed.by = static_cast<capture::Side>(by);
        record(closed);
    }
    void recorded(capture::Interface channel, Side side, const uint8_t *data, size_t length) {
        const capture::Direction direction =
            side == kClient ? capture::Direction::kToDaemon : capture::Direction::kFromDaemon;
        for (Recorder *recorder : settings_.recorders)
            recorder->read(channel, direction, data, length);
    }

    bool closed(const char *text, Side by) {
        close_note(capture::Interface::kCommand, by, text,
                   JsonObject().add("channel", "command").add("by", side_name(by)));
        return false;
    }

    bool error(const std::string &text, JsonObject extra) {
        note("error", text, extra);
        return false;
    }

    // Waits for the daemon's first message, which carries its event channel; the client gets
    // nothing until then.
    bool daemon_speaks(bool *stopped) {
        for (;;) {
            pollfd fds[3] = {
                {stop_, POLLIN, 0}, {daemon_.get(), POLLIN, 0}, {client_.get(), 0, 0}};
            if (poll(fds, 3, -1) < 0 && errno == EINTR) continue;
            *stopped = fds[0].revents != 0;
            if (*stopped) return false;
            if (fds[2].revents != 0)
                return closed("client closed before the daemon passed its event channel", kClient);
            if (fds[1].revents != 0) return true;
        }
    }

    bool hand_on_event_channel(bool *stopped) {
        if (!daemon_) {
            const std::string reason = strerror(connect_error_);
            return error("cannot reach the daemon at " + settings_.daemon_path + ": " + reason +
                             "; closing the client",
                         JsonObject().add("what", "daemon unreachable").add("reason", reason));
        }
        if (!daemon_speaks(stopped)) return false;
        uint8_t byte = 0;
        UniqueFd daemon_event;
        if (receive_descriptor(daemon_.get(), &byte, &daemon_event) <= 0) {
            return closed("daemon closed the command channel before passing its event channel",
                          kDaemon);
        }
        if (!daemon_event) {
            // Handed on as it came, so that the client fails the way it would without the tracer.
            write_some(client_.get(), &byte, 1);
            recorded(capture::Interface::kCommand, kDaemon, &byte, 1);
            return error("daemon sent a byte without a descriptor first; closing both sides",
                         JsonObject()
                             .add("what", "no event channel")
                             .add("data_byte", static_cast<int>(byte)));
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            const std::string reason = strerror(errno);
            return error("cannot make the client's event channel: " + reason,
                         JsonObject().add("what", "socketpair").add("reason", reason));
        }
        UniqueFd ours(pair[0]);
        const UniqueFd theirs(pair[1]);
        if (!send_descriptor(client_.get(), theirs.get(), byte))
            return closed("client went before it took its event channel", kClient);
        open_channel(&command_, "command", std::move(client_), std::move(daemon_),
                     Stream::kCommands, Stream::kReplies);
        open_channel(&event_, "event", std::move(ours), std::move(daemon_event), Stream::kAnswers,
                     Stream::kEvents);
        Note passed = make_note("event-channel",
                                "daemon passed its event channel; passed a new one to the client",
                                JsonObject().add("data_byte", static_cast<int>(byte)));
        passed.data_byte = byte;
        record(passed);
        return true;
    }

    void open_channel(Channel *channel, const char *name, UniqueFd client, UniqueFd daemon,
                      Stream up, Stream down) {
        channel->name = name;
        channel->interface =
            channel == &command_ ? capture::Interface::kCommand : capture::Interface::kEvent;
        channel->fd[kClient] = std::move(client);
        channel->fd[kDaemon] = std::move(daemon);
        for (const UniqueFd &fd : channel->fd)
            fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        const FrameSink sink = [this](const Frame &frame) {
            for (Recorder *recorder : settings_.recorders) recorder->frame(number_, frame);
        };
        Expectations *expectations = &channel->expectations;
        const uint32_t keep = settings_.keep_bytes;
        channel->from[kClient].reset(new Channel::Flow(up, expectations, keep, sink));
        channel->from[kDaemon].reset(new Channel::Flow(down, expectations, keep, sink));
        channel->open = true;
    }

    // One poll of every open side; false when a stop came.
    bool relay_once() {
        pollfd fds[5] = {{stop_, POLLIN, 0}};
        Channel *owner[5] = {nullptr};
        Side sides[5] = {kClient};
        nfds_t count = 1;
        for (Channel *channel : {&command_, &event_}) {
            for (const Side side : {kClient, kDaemon}) {
                if (!channel->open || channel->closed_by == side) continue;
                const bool room =
                    channel->closed_by >= 0 || channel->from[side]->waiting() < kMaxWaiting;
                const bool waits = channel->from[other_side(side)]->waiting() > 0;
                owner[count] = channel;
                sides[count] = side;
                fds[count++] = {channel->fd[side].get(),
                                static_cast<short>((room ? POLLIN : 0) | (waits ? POLLOUT : 0)), 0};
            }
        }
        // What the recorders hold is written once nothing is ready to relay.
        const int ready = poll(fds, count, any_holding(settings_.recorders) ? 0 : -1);
        if (ready == 0) {
            for (Recorder *recorder : settings_.recorders) recorder->flush_piece();
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            command_.open = event_.open = false;  // the session cannot go on: it ends
            return true;
        }
        if (fds[0].revents != 0) return false;
        for (nfds_t i = 1; i < count; ++i) {
            Channel *channel = owner[i];
            const Side side = sides[i];
            if (fds[i].revents == 0 || !channel->open || channel->closed_by == side) continue;
            if ((fds[i].revents & POLLOUT) != 0 && channel->from[other_side(side)]->waiting() > 0 &&
                !flush(channel, side)) {
                side_closed(channel, side);
                continue;
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t got;
            do {
                got = read(channel->fd[side].get(), buffer_.get(), kChunk);
            } while (got < 0 && errno == EINTR);
            if (got > 0) input(channel, side, static_cast<size_t>(got));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                side_closed(channel, side);
        }
        return true;
    }

    // Relays first, then decodes from the copy, so that tracing adds no wait to the bytes; once
    // the other side has gone, what this side sends is shown but goes nowhere.
    void input(Channel *channel, Side side, size_t length) {
        const uint64_t read_us = monotonic_us();  // the frames' times: when the bytes came
        Channel::Flow &flow = *channel->from[side];
        const uint8_t *data = buffer_.get();
        const ssize_t put = channel->closed_by >= 0 || flow.waiting() > 0
                                ? 0
                                : write_some(channel->fd[other_side(side)].get(), data, length);
        const size_t written = put > 0 ? static_cast<size_t>(put) : 0;
        if (channel->closed_by >= 0 || put < 0) {
            channel->undelivered += length;
        } else if (written < length) {
            flow.pending.insert(flow.pending.end(), data + written, data + length);
        }
        recorded(channel->interface, side, data, length);
        flow.decoder.feed(data, length, read_us);
        if (put < 0 && channel->closed_by < 0) side_closed(channel, other_side(side));
    }

    bool flush(Channel *channel, Side side) {
        Bytes &pending = channel->from[other_side(side)]->pending;
        for (ssize_t put = 1; !pending.empty() && put > 0;) {
            put = write_some(channel->fd[side].get(), pending.data(), pending.size());
            if (put < 0) return false;
            pending.erase(pending.begin(), pending.begin() + put);
        }
        // The side that closed first has had all it sent delivered: the channel can close.
        if (pending.empty() && channel->closed_by == other_side(side)) finish(channel);
        return true;
    }

    void side_closed(Channel *channel, Side side) {
        if (!channel->open) return;
        if (channel->closed_by >= 0) {
            if (channel->closed_by != side) finish(channel);  // both sides are gone now
            return;
        }
        channel->closed_by = side;
        // What still waited for the side that closed can no longer reach it.
        Channel::Flow &back = *channel->from[other_side(side)];
        channel->undelivered += back.waiting();
        back.pending.clear();
        if (channel->from[side]->waiting() == 0) finish(channel);
    }

    void finish(Channel *channel) {
        if (!channel->open) return;
        const int by = channel->closed_by, other = other_side(by);
        // Whatever the remaining side had sent already belongs in the trace.
        for (ssize_t got;
             (got = recv(channel->fd[other].get(), buffer_.get(), kChunk, MSG_DONTWAIT)) > 0;) {
            channel->undelivered += static_cast<size_t>(got);
            recorded(channel->interface, static_cast<Side>(other), buffer_.get(),
                 static_cast<size_t>(got));
            channel->from[other]->decoder.feed(buffer_.get(), static_cast<size_t>(got),
                                               monotonic_us());
        }
        channel->undelivered += channel->from[by]->waiting();
        const uint64_t now = monotonic_us();
        for (int side : {kClient, kDaemon}) {
            channel->from[side]->decoder.end(now);
            channel->fd[side].reset();
        }
        channel->open = false;
        std::string text = std::string(channel->name) + " channel closed by the " + side_name(by) +
                           " first; closed the " + side_name(other) + "'s end";
        if (channel->undelivered > 0)
            text += " (" + std::to_string(channel->undelivered) + " bytes not delivered)";
        close_note(channel->interface, by, text,
                      JsonObject()
                          .add("channel", channel->name)
                          .add("by", side_name(by))
                          .add("undelivered", channel->undelivered));
    }

    const int number_;
    UniqueFd client_, daemon_;
    const int connect_error_;
    const RelaySettings &settings_;
    const int stop_;
    Channel command_, event_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace

bool relay_session(int number, UniqueFd client, UniqueFd daemon, int connect_error,
                   const RelaySettings &settings) {
    return Session(number, std::move(client), std::move(daemon), connect_error, settings).run();
}

}  // namespace zvt_trace
