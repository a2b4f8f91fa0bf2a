/*
 * Relays one client to the daemon over two channels and feeds what passes to the decoders.
 * connect_daemon() takes the event channel the daemon passes and hands the client one end of a new
 * socket pair instead, so that this channel runs through the tracer as well. run() then polls both
 * channels: input() forwards what was read and decodes it, flush() sends what had to wait. When
 * one side closes, side_closed() keeps the channel open until that side's last bytes are
 * delivered, and finish() ends the decoders and closes both ends. The two flows of a channel share
 * its expectations.
 */
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "descriptor_passing.h"
#include "socket_path.h"

namespace zvt_trace {
namespace {

// Bytes read in one go, and bytes that may wait for a slow reader before the relay stops
// reading from the other side (which then waits as it would on a full socket).
constexpr size_t kChunk = 256 * 1024;
// Checked before a read, so one more chunk can still come on top: at most 1048575 + 262144 bytes
// wait in one direction.
constexpr size_t kMaxWaiting = 1024 * 1024;

const char *side_name(int side) { return side == 0 ? "client" : "daemon"; }

// The read in run() has no flag of its own against waiting; on a blocking descriptor it could hold
// up both channels.
void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes as much as the socket takes now; -1 with errno on an error, 0 for none taken.
ssize_t write_some(int fd, const uint8_t *data, size_t length) {
    ssize_t put;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        put = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return put;
}

}  // namespace

// Takes over client_fd, which close_all() closes; writer and stop_fd stay the caller's and must
// outlive the session.
Session::Session(int number, int client_fd, const std::string &daemon_path, TraceWriter *writer,
                 uint32_t keep_bytes, int stop_fd)
    : number_(number),
      daemon_path_(daemon_path),
      writer_(writer),
      keep_bytes_(keep_bytes),
      stop_fd_(stop_fd),
      client_fd_(client_fd),
      buffer_(new uint8_t[kChunk]) {}

Session::~Session() { close_all(); }

// Drops everything at once, with no close note and no end for the decoders, unlike finish().
// Descriptors are set to -1, so the second call from the destructor does nothing.
void Session::close_all() {
    for (Channel *channel : {&command_, &event_}) {
        for (int &fd : channel->fd) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        channel->open = false;
    }
    if (client_fd_ >= 0) close(client_fd_);
    if (daemon_fd_ >= 0) close(daemon_fd_);
    client_fd_ = daemon_fd_ = -1;
}

// On false, client_fd_ and daemon_fd_ are left to close_all(), while descriptors held in locals
// are closed here. stopped is true only when the stop pipe ended the wait; other failures concern
// this client alone.
bool Session::connect_daemon(bool *stopped) {
    *stopped = false;
    daemon_fd_ = zvt_tools::connect_socket(daemon_path_);
    if (daemon_fd_ < 0) {
        // Copied before later calls can change errno.
        const std::string reason = strerror(errno);
        writer_->note(number_, "error", "cannot reach the daemon at " + daemon_path_ + ": " +
                                            reason + "; closing the client",
                      JsonObject().add("what", "daemon unreachable").add("reason", reason));
        return false;
    }

    // The daemon's first message carries its event channel; the client gets nothing until then.
    for (;;) {
        // The client is polled for no events, so only a hangup or an error shows up for it.
        // Commands it sends early stay in its socket until the relay starts.
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {daemon_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents != 0) {
            *stopped = true;
            return false;
        }
        if (fds[2].revents != 0) {
            writer_->note(number_, "close", "client closed before the daemon passed its event channel",
                          JsonObject().add("channel", "command").add("by", "client"));
            return false;
        }
        // A hangup of the daemon leaves the loop here too; the receive below then tells it from a
        // message.
        if (fds[1].revents != 0) break;
    }
    uint8_t data_byte = 0;
    int daemon_event = -1;
    const ssize_t received = zvt_tools::receive_fd_with_byte(daemon_fd_, &data_byte, &daemon_event);
    if (received <= 0) {
        writer_->note(number_, "close",
                      "daemon closed the command channel before passing its event channel",
                      JsonObject().add("channel", "command").add("by", "daemon"));
        return false;
    }
    if (daemon_event < 0) {
        // Handed on as it came, so that the client fails the way it would without the tracer.
        write_some(client_fd_, &data_byte, 1);
        writer_->note(number_, "error",
                      "daemon sent a byte without a descriptor first; closing both sides",
                      JsonObject().add("what", "no event channel").add("data_byte", data_byte));
        return false;
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const std::string reason = strerror(errno);
        close(daemon_event);
        writer_->note(number_, "error", "cannot make the client's event channel: " + reason,
                      JsonObject().add("what", "socketpair").add("reason", reason));
        return false;
    }
    // The client gets pair[1] with the daemon's own byte; pair[0] stays here as the client side of
    // the event channel.
    const bool passed = zvt_tools::send_fd_with_byte(client_fd_, pair[1], data_byte);
    // The client has its own copy now. With this one left open, the tracer would not see a hangup
    // on pair[0] when the client closes its end.
    close(pair[1]);
    if (!passed) {
        close(pair[0]);
        close(daemon_event);
        writer_->note(number_, "close", "client went before it took its event channel",
                      JsonObject().add("channel", "command").add("by", "client"));
        return false;
    }
    open_channel(&command_, "command", client_fd_, daemon_fd_, Stream::kCommands,
                 Stream::kReplies);
    open_channel(&event_, "event", pair[0], daemon_event, Stream::kAnswers, Stream::kEvents);
    client_fd_ = daemon_fd_ = -1;  // the channels own them now
    writer_->note(number_, "event-channel",
                  "daemon passed its event channel; passed a new one to the client",
                  JsonObject().add("data_byte", data_byte));
    return true;
}

// Makes both ends non-blocking and gives each direction its own decoder. Both get the same
// expectations, so that what one direction carried can tell the other what to expect.
void Session::open_channel(Channel *channel, const char *name, int client_fd, int daemon_fd,
                           Stream up, Stream down) {
    channel->name = name;
    channel->fd[kClient] = client_fd;
    channel->fd[kDaemon] = daemon_fd;
    set_nonblocking(client_fd);
    set_nonblocking(daemon_fd);
    const int number = number_;
    TraceWriter *writer = writer_;
    FrameSink sink = [writer, number](const Frame &frame) { writer->frame(number, frame); };
    channel->from[kClient].reset(new Flow(up, &channel->expectations, keep_bytes_, sink));
    channel->from[kDaemon].reset(new Flow(down, &channel->expectations, keep_bytes_, sink));
    channel->open = true;
}

// Returns false only when the stop pipe ended the session, which also ends the accept loop; after
// a failed connection or poll the next client can still be served.
bool Session::run() {
    writer_->note(number_, "connect", "client " + std::to_string(number_) + " connected");
    bool stopped = false;
    if (!connect_daemon(&stopped)) {
        close_all();
        if (!stopped) writer_->note(number_, "disconnect", "client " + std::to_string(number_) + " done");
        return !stopped;
    }

    Channel *const channels[2] = {&command_, &event_};
    while ((command_.open || event_.open) && !writer_->failed()) {
        // Room for the stop pipe and two sides of two channels.
        pollfd fds[5];
        Channel *owner[5] = {nullptr};
        Side sides[5] = {kClient};
        nfds_t count = 0;
        fds[count++] = {stop_fd_, POLLIN, 0};
        for (Channel *channel : channels) {
            if (!channel->open) continue;
            for (Side side : {kClient, kDaemon}) {
                // A closed side would report its hangup again at once and keep the loop spinning.
                if (channel->closed_by == side) continue;
                const Side other = side == kClient ? kDaemon : kClient;
                short events = 0;
                // A side is not read while 1 MiB from it waits for the other. Once the other has
                // closed there is no limit, because input() then only decodes and stores nothing
                // to send.
                if (channel->closed_by >= 0 || channel->from[side]->waiting() < kMaxWaiting) {
                    events |= POLLIN;
                }
                // Asked for only while bytes wait for this side; a socket with room would
                // otherwise wake poll() each time.
                if (channel->from[other]->waiting() > 0) events |= POLLOUT;
                owner[count] = channel;
                sides[count] = side;
                fds[count++] = {channel->fd[side], events, 0};
            }
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            close_all();
            return true;
        }
        if (fds[0].revents != 0) {
            close_all();
            return false;
        }
        for (nfds_t i = 1; i < count; ++i) {
            Channel *channel = owner[i];
            const Side side = sides[i];
            const short revents = fds[i].revents;
            // An earlier entry of this round may have closed the channel or this side since poll()
            // filled revents.
            if (revents == 0 || !channel->open || channel->closed_by == side) continue;
            const Side other = side == kClient ? kDaemon : kClient;
            if ((revents & POLLOUT) != 0 && channel->from[other]->waiting() > 0) {
                if (!flush(channel, side)) {
                    side_closed(channel, side);
                    continue;
                }
            }
            // A hangup or error leads to a read as well: bytes sent before it may still be there,
            // and the read's own result tells when the side is done.
            if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t got;
            do {
                got = read(channel->fd[side], buffer_.get(), kChunk);
            } while (got < 0 && errno == EINTR);
            if (got > 0) {
                input(channel, side, buffer_.get(), static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                side_closed(channel, side);
            }
        }
    }
    writer_->note(number_, "disconnect", "client " + std::to_string(number_) + " done");
    return true;
}

// Forwards what side sent to the other side, keeps what the socket did not take, and decodes the
// whole chunk either way.
void Session::input(Channel *channel, Side side, const uint8_t *data, size_t length) {
    Flow &flow = *channel->from[side];
    const Side other = side == kClient ? kDaemon : kClient;
    if (channel->closed_by >= 0) {
        // The other side has gone: what this side still sends is shown, but goes nowhere.
        channel->undelivered += length;
        flow.decoder.feed(data, length, monotonic_us());
        return;
    }
    // Relay first, then decode from the copy, so that tracing adds no wait to the bytes.
    bool gone = false;
    size_t written = 0;
    // Written directly only when nothing waits, or the new bytes would overtake older ones.
    if (flow.waiting() == 0) {
        const ssize_t put = write_some(channel->fd[other], data, length);
        if (put < 0) {
            gone = true;
        } else {
            written = static_cast<size_t>(put);
        }
    }
    if (!gone && written < length) {
        if (flow.offset > 0 && flow.offset == flow.pending.size()) {
            flow.pending.clear();
            flow.offset = 0;
        }
        // Of 1000 bytes with 600 taken, the last 400 wait for flush().
        flow.pending.insert(flow.pending.end(), data + written, data + length);
    }
    flow.decoder.feed(data, length, monotonic_us());
    // Comes after the feed, because side_closed() may finish the channel and end the decoders. The
    // failed write took nothing, so the whole chunk counts as undelivered.
    if (gone) {
        channel->undelivered += length;
        side_closed(channel, other);
    }
}

// Sends side what waits for it, that is, what the other side sent. False means that the write
// failed and side is gone; a full socket is no failure, and the rest waits for the next POLLOUT.
bool Session::flush(Channel *channel, Side side) {
    const Side other = side == kClient ? kDaemon : kClient;
    Flow &flow = *channel->from[other];
    while (flow.waiting() > 0) {
        const ssize_t put =
            write_some(channel->fd[side], flow.pending.data() + flow.offset, flow.waiting());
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
        // Delivered bytes are removed only once 1 MiB of them has piled up, so that the rest is
        // not moved after each partial write.
        flow.pending.erase(flow.pending.begin(), flow.pending.begin() + flow.offset);
        flow.offset = 0;
    }
    return true;
}

// The first side to close is remembered in closed_by, and the second one finishes the channel. If
// the daemon closes with 300 bytes waiting for the client and 50 for itself, the 50 count as
// undelivered and the channel stays open until flush() has sent the 300.
void Session::side_closed(Channel *channel, Side side) {
    // flush() may have finished the channel just before run() reads from it; the read on -1 then
    // fails and ends up here.
    if (!channel->open) return;
    if (channel->closed_by >= 0) {
        // Both sides are gone now.
        if (channel->closed_by != side) finish(channel);
        return;
    }
    channel->closed_by = side;
    const Side other = side == kClient ? kDaemon : kClient;
    // What still waited for the side that closed can no longer reach it.
    Flow &back = *channel->from[other];
    channel->undelivered += back.waiting();
    back.pending.clear();
    back.offset = 0;
    if (channel->from[side]->waiting() == 0) finish(channel);
}

// closed_by must be set before the call, since it indexes the flows and descriptors below.
void Session::finish(Channel *channel) {
    if (!channel->open) return;
    const int by = channel->closed_by;
    const int other = by == kClient ? kDaemon : kClient;
    // Whatever the remaining side had sent already belongs in the trace.
    for (;;) {
        // Must not wait: the remaining side may be alive and silent, and an empty socket ends the
        // loop.
        const ssize_t got = recv(channel->fd[other], buffer_.get(), kChunk, MSG_DONTWAIT);
        if (got <= 0) break;
        channel->undelivered += static_cast<size_t>(got);
        channel->from[other]->decoder.feed(buffer_.get(), static_cast<size_t>(got), monotonic_us());
    }
    // Not zero only when the remaining side went too before it took everything.
    channel->undelivered += channel->from[by]->waiting();
    const uint64_t now = monotonic_us();
    // After the last feed and before the close note, so that frames the decoders still give out
    // come ahead of it in the trace.
    channel->from[kClient]->decoder.end(now);
    channel->from[kDaemon]->decoder.end(now);
    // Closing both ends passes the hangup on to the side that is still there.
    close(channel->fd[kClient]);
    close(channel->fd[kDaemon]);
    channel->fd[kClient] = channel->fd[kDaemon] = -1;
    channel->open = false;
    std::string text = std::string(channel->name) + " channel closed by the " + side_name(by) +
                       " first; closed the " + side_name(other) + "'s end";
    if (channel->undelivered > 0) {
        text += " (" + std::to_string(channel->undelivered) + " bytes not delivered)";
    }
    writer_->note(number_, "close", text,
                  JsonObject()
                      .add("channel", channel->name)
                      .add("by", side_name(by))
                      .add("undelivered", channel->undelivered));
}

}  // namespace zvt_trace
