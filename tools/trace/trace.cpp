// zvt_trace: listens where the library connects, relays both channels of each client to the real
// daemon byte for byte, and prints every frame as it passes, decoded by the one frame reader.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

#include "wire.h"

namespace zvt_trace {
namespace {

using namespace zvt_tools;

constexpr char kTool[] = "zvt_trace";
// Bytes read in one go; bytes that may wait for a slow reader before the other side is not read.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxWaiting = 1024 * 1024;

struct Options {
    std::string listen_path, daemon_path, output_path;
    bool json = false, force = false;
    uint32_t bytes = 0;              // leading bytes of each buffer printed
    bool socket_mode_given = false;  // else the daemon socket's mode, or 0600 without one
    mode_t socket_mode = 0;
};

const char *channel_name(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kReplies ? "command" : "event";
}

const char *direction(Stream stream) {
    return stream == Stream::kCommands || stream == Stream::kAnswers ? "client->daemon"
                                                                     : "daemon->client";
}

bool is_variable(Kind kind) {
    return kind == Kind::kBlock || kind == Kind::kText || kind == Kind::kAnswer ||
           kind == Kind::kCounted;
}

std::string words_text(const Bytes &bytes, const char *separator) {
    std::string out;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        out += (out.empty() ? "" : separator) + std::to_string(little_endian(&bytes[at], 4));
    return out;
}

// "name=value": a number, a long in hex, a record by its fields, a block by its length and first
// bytes, counted words as a list, an item cut short with how far it got.
std::string item_text(const Value &value, uint32_t keep_bytes) {
    const Item &item = *value.item;
    std::string text = std::string(item.name) + "=";
    if (!value.size_known()) {
        return text + "<cut after " + std::to_string(value.received) + " of " +
               std::to_string(is_variable(item.kind) ? 4 : zvt_protocol::fixed_width(item)) +
               " bytes>";
    }
    if (item.kind == Kind::kRecord) {
        std::vector<Field> fields;
        add_fields(value, &fields);
        return text + "{" + join_fields(fields) + "}";
    }
    if (item.kind == Kind::kCounted) {
        const std::string words = words_text(value.bytes, ", ");
        text += "[" + std::to_string(value.number) + ":" + (words.empty() ? "" : " " + words);
        if (value.bytes.size() / 4 < value.number && value.complete) text += ", ...";
        if (!value.complete) text += " cut after " + std::to_string(value.received) + " bytes";
        return text + "]";
    }
    if (!is_variable(item.kind)) {
        return text + (item.kind == Kind::kLong ? hex_word(value.number, 16)
                                                : std::to_string(value.number));
    }
    text += "[" + std::to_string(value.number) + " bytes";
    if (keep_bytes > 0 && !value.bytes.empty())
        text += ": " + to_hex(value.bytes) + (value.bytes.size() < value.number ? "..." : "");
    if (!value.complete) text += ", cut after " + std::to_string(value.received - 4);
    return text + "]";
}

// A whole number or record as every tool shows it; a block or word list by its length and what
// was kept; an item cut short with how much of it came.
void add_item_json(const Value &value, uint32_t keep_bytes, JsonObject *fields) {
    const Kind kind = value.item->kind;
    if (value.complete && !is_variable(kind)) {
        std::vector<Field> whole;
        add_fields(value, &whole);
        for (const Field &field : whole) fields->raw(field.name.c_str(), field_json(field));
        return;
    }
    JsonObject json;
    if (kind == Kind::kCounted) {
        json.add("count", value.number).raw("values", "[" + words_text(value.bytes, ",") + "]");
    } else if (is_variable(kind) && value.size_known()) {
        json.add("length", value.number);
        if (keep_bytes > 0) json.add("bytes", to_hex(value.bytes));
    }
    if (!value.complete)
        json.add("complete", false).add("received", value.received).add("size", value.wire_size());
    fields->raw(value.item->field, json.str());
}

std::string frame_head(const Frame &frame) {
    const std::string word = std::to_string(static_cast<int32_t>(frame.word));
    const std::string known = frame.command != nullptr ? frame.command->name
                              : frame.event != nullptr ? frame.event->constant
                                                       : "";
    switch (frame.stream) {
        case Stream::kCommands:
            return !frame.has_word ? "command word"
                   : frame.unknown ? "unknown command word " + word
                                   : known + " (" + word + ")";
        case Stream::kReplies:
            return frame.unsolicited ? "reply with no command"
                   : frame.unknown   ? "reply to unknown command word " + word
                                     : "reply to " + known + " (" + word + ")";
        case Stream::kEvents:
            if (frame.undecoded > 0) {
                return std::to_string(frame.undecoded) +
                       " bytes after an unknown event word, not decoded";
            }
            return !frame.has_word ? "event word"
                   : frame.unknown ? "unknown event word " + word +
                                         "; its payload is unknown, so the rest of the event "
                                         "channel is not decoded"
                                   : known + " (" + word + ")";
        case Stream::kAnswers:
            return frame.unsolicited ? "injection answer with no request" : "injection answer";
    }
    return "";
}

std::string frame_text(const Frame &frame, uint32_t keep_bytes) {
    std::string body = frame_head(frame), items;
    for (const Value &value : frame.items)
        items += (items.empty() ? "" : ", ") + item_text(value, keep_bytes);
    if (!items.empty()) body += ": " + items;
    if (frame.has_response)
        body += (items.empty() ? ": response " : "; response ") + response_name(frame.response);
    if (!frame.cut) return body;
    const bool reply = frame.stream == Stream::kReplies;
    const std::string after = " [cut after " + std::to_string(frame.word_bytes) + " of 4 bytes";
    if ((frame.stream == Stream::kCommands || frame.stream == Stream::kEvents) && !frame.has_word)
        return body + after + "]";
    if (reply && frame.items.empty() && frame.word_bytes == 0) return body + " [cut: no reply]";
    if (reply && !frame.has_response && (frame.items.empty() || frame.items.back().complete))
        return body + after + " of the response code]";
    if (frame.stream == Stream::kAnswers && frame.items.size() == 1 && frame.items[0].received == 0)
        return body + " [cut: no answer]";
    return body + " [cut]";
}

JsonObject frame_json(int client, const Frame &frame, uint32_t keep_bytes) {
    static const char *const kTypes[] = {"command", "reply", "event", "answer"};
    JsonObject json;
    json.add("client", client)
        .add("channel", channel_name(frame.stream))
        .add("dir", direction(frame.stream))
        .add("type", kTypes[static_cast<int>(frame.stream)]);
    if (frame.stream == Stream::kCommands || frame.stream == Stream::kReplies) {
        json.add("command", frame.command != nullptr ? frame.command->name : nullptr);
        if (frame.has_word) json.add("number", frame.word);
    } else if (frame.stream == Stream::kEvents) {
        json.add("event", frame.event != nullptr ? frame.event->constant : nullptr);
        if (frame.has_word) json.add("word", frame.word);
    }
    if (frame.unknown && frame.has_word) json.add("unknown", true);
    if (frame.undecoded > 0) json.add("undecoded", frame.undecoded);
    if (frame.unsolicited) json.add("unsolicited", true);
    JsonObject fields;
    for (const Value &value : frame.items) add_item_json(value, keep_bytes, &fields);
    json.raw("fields", fields.str());
    if (frame.has_response) {
        json.add("response", response_code(frame.response))
            .add("response_name", response_name(frame.response));
    }
    json.add("cut", frame.cut);
    if (frame.cut) json.add("word_bytes", frame.word_bytes);
    return json;
}

// One line per frame or session note, text or JSON, timed from the first; a failed one stops.
class TraceWriter {
public:
    TraceWriter(Output *out, bool json, uint32_t keep_bytes)
        : out_(out), json_(json), keep_bytes_(keep_bytes) {}
    bool failed() const { return out_->error() != 0; }

    void frame(int client, const Frame &frame) {
        char prefix[48];
        snprintf(prefix, sizeof(prefix), "#%d %-7s %s ", client, channel_name(frame.stream),
                 direction(frame.stream));
        line(frame.time_us, json_ ? "" : prefix + frame_text(frame, keep_bytes_),
             json_ ? frame_json(client, frame, keep_bytes_) : JsonObject());
    }

    // A session note: its JSON type, text, and further members.
    void note(int client, const char *type, const std::string &text,
              const JsonObject &extra = JsonObject()) {
        line(monotonic_us(), "#" + std::to_string(client) + " session " + text,
             JsonObject().add("client", client).add("type", type).merge(extra));
    }

private:
    void line(uint64_t now_us, const std::string &text, const JsonObject &json) {
        if (!started_) start_us_ = now_us;
        started_ = true;
        const uint64_t since = now_us >= start_us_ ? now_us - start_us_ : 0;
        const std::string out =
            json_ ? JsonObject().add("t", now_us).add("since_start_us", since).merge(json).str()
                  : format_time(static_cast<double>(since), TimeStyle::kMicroseconds) + " " + text;
        if (!out_->write(out + "\n")) request_stop();
    }

    Output *out_;
    const bool json_;
    const uint32_t keep_bytes_;
    bool started_ = false;
    uint64_t start_us_ = 0;
};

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
    Session(int number, UniqueFd client, UniqueFd daemon, int connect_error, const Options &options,
            TraceWriter *writer)
        : number_(number),
          client_(std::move(client)),
          daemon_(std::move(daemon)),
          connect_error_(connect_error),
          options_(options),
          writer_(writer),
          buffer_(new uint8_t[kChunk]) {}

    // False when a stop ended it.
    bool run() {
        writer_->note(number_, "connect", "client " + std::to_string(number_) + " connected");
        bool stopped = false;
        const bool handed_on = hand_on_event_channel(&stopped);
        while (handed_on && !stopped && (command_.open || event_.open) && !writer_->failed())
            stopped = !relay_once();
        if (!stopped)
            writer_->note(number_, "disconnect", "client " + std::to_string(number_) + " done");
        return !stopped;
    }

private:
    bool closed(const char *text, const char *by) {
        writer_->note(number_, "close", text, JsonObject().add("channel", "command").add("by", by));
        return false;
    }

    bool error(const std::string &text, JsonObject extra) {
        writer_->note(number_, "error", text, extra);
        return false;
    }

    // Waits for the daemon's first message, which carries its event channel; the client gets
    // nothing until then.
    bool daemon_speaks(bool *stopped) {
        for (;;) {
            pollfd fds[3] = {
                {stop_fd(), POLLIN, 0}, {daemon_.get(), POLLIN, 0}, {client_.get(), 0, 0}};
            if (poll(fds, 3, -1) < 0 && errno == EINTR) continue;
            *stopped = fds[0].revents != 0;
            if (*stopped) return false;
            if (fds[2].revents != 0)
                return closed("client closed before the daemon passed its event channel", "client");
            if (fds[1].revents != 0) return true;
        }
    }

    bool hand_on_event_channel(bool *stopped) {
        if (!daemon_) {
            const std::string reason = strerror(connect_error_);
            return error("cannot reach the daemon at " + options_.daemon_path + ": " + reason +
                             "; closing the client",
                         JsonObject().add("what", "daemon unreachable").add("reason", reason));
        }
        if (!daemon_speaks(stopped)) return false;
        uint8_t byte = 0;
        UniqueFd daemon_event;
        if (receive_descriptor(daemon_.get(), &byte, &daemon_event) <= 0) {
            return closed("daemon closed the command channel before passing its event channel",
                          "daemon");
        }
        if (!daemon_event) {
            // Handed on as it came, so that the client fails the way it would without the tracer.
            write_some(client_.get(), &byte, 1);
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
            return closed("client went before it took its event channel", "client");
        open_channel(&command_, "command", std::move(client_), std::move(daemon_),
                     Stream::kCommands, Stream::kReplies);
        open_channel(&event_, "event", std::move(ours), std::move(daemon_event), Stream::kAnswers,
                     Stream::kEvents);
        writer_->note(number_, "event-channel",
                      "daemon passed its event channel; passed a new one to the client",
                      JsonObject().add("data_byte", static_cast<int>(byte)));
        return true;
    }

    void open_channel(Channel *channel, const char *name, UniqueFd client, UniqueFd daemon,
                      Stream up, Stream down) {
        channel->name = name;
        channel->fd[kClient] = std::move(client);
        channel->fd[kDaemon] = std::move(daemon);
        for (const UniqueFd &fd : channel->fd)
            fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        const FrameSink sink = [this](const Frame &frame) { writer_->frame(number_, frame); };
        Expectations *expectations = &channel->expectations;
        channel->from[kClient].reset(new Channel::Flow(up, expectations, options_.bytes, sink));
        channel->from[kDaemon].reset(new Channel::Flow(down, expectations, options_.bytes, sink));
        channel->open = true;
    }

    // One poll of every open side; false when a stop came.
    bool relay_once() {
        pollfd fds[5] = {{stop_fd(), POLLIN, 0}};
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
        if (poll(fds, count, -1) < 0 && errno != EINTR) {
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
        flow.decoder.feed(data, length, monotonic_us());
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
        writer_->note(number_, "close", text,
                      JsonObject()
                          .add("channel", channel->name)
                          .add("by", side_name(by))
                          .add("undelivered", channel->undelivered));
    }

    const int number_;
    UniqueFd client_, daemon_;
    const int connect_error_;
    const Options &options_;
    TraceWriter *writer_;
    Channel command_, event_;
    std::unique_ptr<uint8_t[]> buffer_;
};

const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> kOptions = with_help_options({
        {"--listen", "PATH", "listen here, where the library connects\n(e.g. /data/zvt/socket)"},
        {"--daemon", "PATH", "the real daemon's socket (e.g. /data/zvt/daemon.socket)"},
        {"--json", nullptr, "one JSON document per line instead of text"},
        {"--bytes", "N", "print the first N bytes of every buffer in hex\n(default 0)"},
        {"--output", "FILE",
         "write the trace to FILE instead of standard output;\nan existing file only with --force"},
        {"--force", nullptr,
         "let --output replace an existing file (a new file is\nrenamed over it)"},
        {"--socket-mode", "MODE",
         "the listening socket's mode, octal (default: the\ndaemon socket's owner and mode, "
         "else 600)"},
    });
    return kOptions;
}

std::string usage_text() {
    return help_screen(
        "usage: zvt_trace --listen PATH --daemon PATH [OPTION...]\n"
        "A protocol tracer: listens where the library connects, connects each client to\n"
        "the real HAL daemon, relays both channels byte for byte, and prints every frame\n"
        "decoded as it passes, with the seconds since the trace began and its direction.\n",
        option_table(),
        "Clients are served one after another; while the daemon's listen queue is full\n"
        "they wait in the tracer's, whose queue is then full too. SIGINT or SIGTERM\n"
        "closes every channel and removes the listening socket (only the one this tracer\n"
        "made). A live socket or anything that is not a socket at the listening path is\n"
        "never replaced; PATH.lock is held while it serves, so that one tool at a time\n"
        "claims the path. --output never writes through a symlink. When the trace cannot\n"
        "be written the tracer stops at once and removes the trace file it made.\n\n",
        {kExitOk, kExitUsage, kExitFile, kExitPathTaken, kExitListen}, true);
}

std::string take_option(const Token &token, Options *options) {
    const std::string &name = token.name, &value = token.value;
    int64_t bytes = 0;
    if (name == "--json") options->json = true;
    if (name == "--force") options->force = true;
    if (name == "--bytes" && !parse_integer(value, 0, 1 << 20, &bytes))
        return "--bytes takes a number from 0 to 1048576, not '" + value + "'";
    if (name == "--bytes") options->bytes = static_cast<uint32_t>(bytes);
    const bool path = name == "--listen" || name == "--daemon" || name == "--output";
    if ((path || name == "--socket-mode") && value.empty()) return name + " needs a value";
    if (name == "--listen") options->listen_path = value;
    if (name == "--daemon") options->daemon_path = value;
    if (name == "--output") options->output_path = value;
    options->socket_mode_given = options->socket_mode_given || name == "--socket-mode";
    return name == "--socket-mode" ? take_socket_mode(value, &options->socket_mode) : "";
}

Asked parse(int argc, char **argv, Options *options, std::string *error) {
    const Asked asked = parse_options(
        argc, argv, option_table(),
        [options](const Token &token) { return take_option(token, options); }, error);
    if (asked != Asked::kRun) return asked;
    if (options->listen_path.empty() || options->daemon_path.empty())
        *error = "--listen and --daemon are both needed";
    if (error->empty() && options->force && options->output_path.empty())
        *error = "--force needs --output";
    if (error->empty()) *error = listen_path_problem(options->listen_path);
    if (error->empty()) *error = socket_path_problem(options->daemon_path);
    if (error->empty() && options->listen_path == options->daemon_path)
        *error = "--listen and --daemon name the same path";
    return error->empty() ? asked : Asked::kUsageError;
}

// The trace file: a new one, or with --force one renamed over what is there (never followed); a
// pipe or device is written as it is. *created: a file of the tracer's own.
UniqueFd open_output(const Options &options, Folder *folder, std::string *name, bool *created) {
    const std::string &path = options.output_path;
    const size_t slash = path.rfind('/');
    *name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    UniqueFd fd;
    if (folder->open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash))) {
        fd = folder->create(*name);
        *created = static_cast<bool>(fd);
        struct stat there;
        const bool taken = !fd && errno == EEXIST &&
                           fstatat(folder->fd(), name->c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
            fd.reset(openat(folder->fd(), name->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        } else if (taken && options.force) {
            fd = folder->create(*name, true);
            *created = static_cast<bool>(fd);
        } else if (taken) {
            errno = EEXIST;
        }
    }
    if (!fd) {
        fail(kTool, kExitFile,
             "cannot write " + path + ": " + strerror(errno) +
                 (errno == EEXIST ? " (--force replaces it)" : ""));
    }
    return fd;
}

// The listening socket gets the daemon socket's owner and mode (--socket-mode sets the mode).
SocketAccess socket_access(const Options &options) {
    SocketAccess access;
    struct stat status;
    if (stat(options.daemon_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        access = {static_cast<mode_t>(status.st_mode & 0777), status.st_uid, status.st_gid};
    if (options.socket_mode_given) access.mode = options.socket_mode;
    return access;
}

// Serves one client after another, each client's daemon connection made before it is taken;
// while the daemon's queue is full, the tracer's is kept full too (backlog 0, the client still in
// it), so that a client sees the daemon busy as it would without the tracer.
int serve_clients(const Options &options, int listener, TraceWriter *writer) {
    int clients = 0;
    bool busy = false;
    while (!writer->failed()) {
        pollfd fds[2] = {{stop_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, 2, busy ? 20 : -1) < 0 && errno != EINTR) {
            return fail(kTool, kExitListen,
                        std::string("waiting for clients failed: ") + strerror(errno));
        }
        if (fds[0].revents != 0) return kExitOk;
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return fail(kTool, kExitListen, "the listening socket failed");
        if ((fds[1].revents & POLLIN) == 0) continue;
        UniqueFd daemon;
        const int connected = -connect_socket(options.daemon_path, false, 0, &daemon);
        if (connected == EAGAIN) {
            if (!busy) {
                writer->note(0, "busy",
                             "the daemon's listen queue is full; clients wait in the tracer's",
                             JsonObject().add("daemon", options.daemon_path));
            }
            busy = busy || listen(listener, 0) == 0;
            continue;
        }
        if (busy) listen(listener, 4);
        busy = false;
        UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;  // the client went before it was taken
        if (!Session(++clients, std::move(client), std::move(daemon), connected, options, writer)
                 .run()) {
            return kExitOk;
        }
    }
    return kExitOk;
}

void note_stop(const Options &options, bool removed, TraceWriter *writer) {
    const std::string signal = signal_name(stop_signal());
    writer->note(0, "stop",
                 "stopping on " + signal +
                     (removed ? "; removed " + options.listen_path
                              : "; " + options.listen_path + " is no longer ours, left in place"),
                 JsonObject().add("signal", signal).add("removed", removed));
}

int serve(const Options &options) {
    SocketPath listen_path(options.listen_path);
    std::string error;
    const Claim claim = listen_path.claim(&error);
    if (claim != Claim::kFree) return fail(kTool, claim_exit_code(claim), error);
    Folder folder;
    std::string name;
    bool created = false;
    UniqueFd file =
        options.output_path.empty() ? UniqueFd() : open_output(options, &folder, &name, &created);
    if (!options.output_path.empty() && !file) return kExitFile;
    Output output(file ? file.get() : STDOUT_FILENO);
    Output &out = file ? output : standard_output();
    TraceWriter writer(&out, options.json, options.bytes);
    const UniqueFd listener = listen_path.listen(4, socket_access(options), &error);
    if (!listener) return fail(kTool, kExitListen, error);
    writer.note(0, "listen",
                "listening on " + options.listen_path + "; daemon at " + options.daemon_path,
                JsonObject().add("listen", options.listen_path).add("daemon", options.daemon_path));
    int code = serve_clients(options, listener.get(), &writer);
    const bool removed = listen_path.remove_own();
    if (stop_signal() != 0 && !writer.failed()) note_stop(options, removed, &writer);
    if (!writer.failed()) return code;
    // Said at once: a trace that cannot be written is not relayed on without it.
    output_failure_said();
    code = fail(kTool, kExitFile,
                "writing the trace to " + (file ? options.output_path : "standard output") +
                    " failed: " + strerror(out.error()) + "; stopped");
    // A trace file of its own that holds only a part is removed; a pipe or a device is not.
    if (created) folder.remove_created(name, file.get());
    return code;
}

}  // namespace
}  // namespace zvt_trace

int main(int argc, char **argv) {
    zvt_trace::Options options;
    zvt_tools::ToolFrame frame = {
        zvt_trace::kTool,
        [&](std::string *error) { return zvt_trace::parse(argc, argv, &options, error); },
        zvt_trace::usage_text, [&] { return zvt_trace::serve(options); }};
    frame.documents = true;
    return zvt_tools::run_tool(argc, argv, frame);
}
