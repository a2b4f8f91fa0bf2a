// --replay (replay.h): a capture read into scripts, one per session, and each played on plain
// descriptors. What the client sends is framed by the tools' frame reader, as it comes and as the
// capture holds it, and compared byte for byte; what the daemon sent goes as it was read.
#include "replay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "session.h"

namespace zvt_simulator {
namespace {

using capture::Interface;

// A capture is read whole.
constexpr size_t kMaxCapture = 1024u << 20;
// The bytes of a frame a message shows in hex.
constexpr size_t kShownBytes = 64;

// What a play returns besides kExitOk and kExitReplayMismatch.
constexpr int kStopped = -1000;  // a stop signal came
constexpr int kGone = -1001;     // the client went before it took the event channel: a bare probe

size_t channel_index(Interface channel) { return channel == Interface::kCommand ? 0 : 1; }

// The frames of one stream the client sends, each with its bytes; the last one cut when the
// bytes end inside it.
std::vector<Sent> frames_of(Stream stream, const Bytes &bytes, Expectations *expectations) {
    std::vector<Sent> frames;
    size_t at = 0, begun = 0;
    StreamDecoder decoder(stream, expectations, 0, [&](const Frame &frame) {
        if (at > begun) frames.push_back({frame, begun, Bytes(&bytes[begun], &bytes[0] + at)});
        begun = at;
    });
    while (at < bytes.size()) {
        const size_t length = std::min(decoder.needed(), bytes.size() - at);
        at += length;
        decoder.feed(&bytes[at - length], length, 0);
    }
    decoder.end(0);
    return frames;
}

std::string frame_name(const Frame &frame) {
    if (frame.stream == Stream::kAnswers)
        return std::string("answer to ") + frame.event->constant + " (" +
               std::to_string(frame.event->word) + ")";
    if (!frame.has_word) return "a command word cut short";
    if (frame.command == nullptr) return "unknown command word " + std::to_string(frame.word);
    return std::string(frame.command->name) + " (" + std::to_string(frame.word) + ")";
}

// The frame by name, then its bytes in hex (the first kShownBytes of a longer one).
std::string described(const Sent &sent) {
    const size_t shown = std::min(sent.bytes.size(), kShownBytes);
    return frame_name(sent.frame) + (sent.frame.cut ? " cut short " : " ") +
           to_hex(sent.bytes.data(), shown) +
           (shown < sent.bytes.size() ? "... (" + std::to_string(sent.bytes.size()) + " bytes)"
                                      : "");
}

// The records from one connect note to the next (or to a stop note).
std::vector<std::vector<const capture::Record *>> split_sessions(const capture::Capture &file) {
    std::vector<std::vector<const capture::Record *>> sessions;
    bool open = false;
    for (const capture::Record &record : file.records) {
        const capture::NoteKind kind = record.note.kind;
        const bool note = record.interface == Interface::kNotes;
        if (note && kind == capture::NoteKind::kConnect) sessions.emplace_back();
        if (note && (kind == capture::NoteKind::kConnect || kind == capture::NoteKind::kStop))
            open = kind == capture::NoteKind::kConnect;
        if (open) sessions.back().push_back(&record);
    }
    return sessions;
}

// "" or why the frames the client sent cannot be replayed: they end inside one.
std::string cut_problem(const std::vector<Sent> &frames, const char *what, uint32_t client) {
    if (frames.empty() || !frames.back().frame.cut) return "";
    const Sent &cut = frames.back();
    return "at byte " + std::to_string(cut.offset) + " of client " + std::to_string(client) +
           "'s " + what + "s: the capture ends inside " + what + " " +
           std::to_string(frames.size()) + ", " + frame_name(cut.frame) + ", after " +
           std::to_string(cut.bytes.size()) + " bytes";
}

// The sensor's size, from the last dimensions event of the session.
void take_dimensions(const std::vector<Sent> &events, ReplaySession *session) {
    for (const Sent &event : events) {
        const std::vector<Value> &items = event.frame.items;
        if (event.frame.event == nullptr || event.frame.event->delivery != Delivery::kDimensions ||
            items.size() != 2 || !items[1].complete) {
            continue;
        }
        session->width = static_cast<uint8_t>(items[0].number);
        session->height = static_cast<uint8_t>(items[1].number);
    }
}

// The client's frames of a session: its commands, and its answers, whose shapes follow from
// the events they answer.
std::string frame_session(const std::vector<const capture::Record *> &records,
                          ReplaySession *session) {
    Bytes sent[2], received[2];
    for (const capture::Record *record : records) {
        if (record->interface == Interface::kNotes) continue;
        Bytes &stream = (record->direction == capture::Direction::kToDaemon
                             ? sent
                             : received)[channel_index(record->interface)];
        stream.insert(stream.end(), record->bytes.begin(), record->bytes.end());
    }
    Expectations on_commands, on_events;
    session->commands = frames_of(Stream::kCommands, sent[0], &on_commands);
    take_dimensions(frames_of(Stream::kEvents, received[1], &on_events), session);
    session->answers = frames_of(Stream::kAnswers, sent[1], &on_events);
    const uint32_t client = records.front()->note.client;
    const std::string problem = cut_problem(session->commands, "command", client);
    return problem.empty() ? cut_problem(session->answers, "answer", client) : problem;
}

// The steps in the capture's order; a frame the client sent is expected once its last byte came.
void script_session(const std::vector<const capture::Record *> &records,
                    ReplaySession *session) {
    size_t came[2] = {0, 0}, expected[2] = {0, 0};
    const uint64_t start = records.front()->time_ns;
    for (const capture::Record *record : records) {
        Step step;
        step.time_ns = record->time_ns - std::min(start, record->time_ns);
        const capture::Note &note = record->note;
        if (record->interface == Interface::kNotes) {
            // The connect is the session's start, which the client's own connect replays.
            if (note.kind == capture::NoteKind::kConnect) continue;
            step.op = note.kind == capture::NoteKind::kEventChannel ? Step::Op::kPass
                                                                    : Step::Op::kClose;
            step.data_byte = note.data_byte;
            step.channel = note.channel;
            step.by = note.by;
            session->steps.push_back(step);
            continue;
        }
        step.channel = record->interface;
        if (record->direction == capture::Direction::kFromDaemon) {
            step.bytes = record->bytes;
            session->steps.push_back(step);
            continue;
        }
        const size_t c = channel_index(record->interface);
        const std::vector<Sent> &frames = c == 0 ? session->commands : session->answers;
        came[c] += record->bytes.size();
        step.op = Step::Op::kExpect;
        for (; expected[c] < frames.size() &&
               frames[expected[c]].offset + frames[expected[c]].bytes.size() <= came[c];
             ++expected[c]) {
            step.frame = expected[c];
            session->steps.push_back(step);
        }
    }
}

// Waits until fd is ready for events; false on a stop.
bool wait_for(int fd, short events) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// Waits until the time has come; false on a stop.
bool wait_until(Clock::time_point when) {
    for (Clock::time_point now; (now = Clock::now()) < when;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now);
        pollfd stop = {stop_fd(), POLLIN, 0};
        if (poll(&stop, 1, static_cast<int>(left.count())) > 0) return false;
    }
    return true;
}

// 0, or the errno that ended the write; -1 on a stop.
int write_all(int fd, const Bytes &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        if (!wait_for(fd, POLLOUT)) return stop_count() > 0 ? -1 : EPIPE;
        const ssize_t sent = send(fd, &bytes[at], bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EINTR && errno != EAGAIN) return errno;
        at += sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    return 0;
}

// One client's session, played step by step.
class Player {
public:
    Player(const ReplaySession &session, int client, bool asap, UniqueFd command)
        : session_(session), client_("client " + std::to_string(client)), asap_(asap) {
        fds_[0] = std::move(command);
    }

    int run() {
        start_ = Clock::now();
        for (const Step &step : session_.steps) {
            const int code = play(step);
            if (code != kExitOk) return code;
        }
        log_line(client_ + ": the end of its session in the capture; closing both channels");
        return kExitOk;
    }

private:
    int play(const Step &step) {
        switch (step.op) {
            case Step::Op::kPass: return pass(step.data_byte);
            case Step::Op::kSend: return send_bytes(step);
            case Step::Op::kExpect: return expect(step);
            case Step::Op::kClose: return close(step);
        }
        return kExitOk;
    }

    int pass(uint8_t byte) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log_line(client_ + ": cannot make the event channel: " + strerror(errno));
            return kGone;
        }
        fds_[1].reset(pair[0]);
        const UniqueFd theirs(pair[1]);
        if (!pass_descriptor(fds_[0].get(), theirs.get(), byte)) {
            log_line(client_ + ": closed before taking the event channel");
            return kGone;
        }
        log_line(client_ + " connected; event channel passed (data byte " + std::to_string(byte) +
                 ")");
        return kExitOk;
    }

    // Events at their recorded time (with asap at once), replies as soon as their command came.
    int send_bytes(const Step &step) {
        const bool events = step.channel == Interface::kEvent;
        if (events && !asap_ && !wait_until(start_ + std::chrono::nanoseconds(step.time_ns)))
            return kStopped;
        const UniqueFd &fd = fds_[channel_index(step.channel)];
        const int error = fd ? write_all(fd.get(), step.bytes) : 0;
        if (error < 0) return kStopped;
        if (error > 0) {
            log_line(client_ + ": sending on the " + (events ? "event" : "command") +
                     " channel failed: " + strerror(error));
        }
        return kExitOk;
    }

    int expect(const Step &step) {
        const size_t c = channel_index(step.channel);
        const Sent &recorded = (c == 0 ? session_.commands : session_.answers)[step.frame];
        Sent came;
        const int status = read_frame(step.channel, &came);
        if (status == 0 && came.bytes == recorded.bytes) {
            ++done_[c];
            offset_[c] += came.bytes.size();
            // An answer as the simulator logs it, so that what reads the log finds it.
            log_line(client_ + ": " +
                     (c == 0 ? frame_name(came.frame)
                             : "injection answer: " +
                                   injection_answer(came.frame.items.at(0).number,
                                                    session_.width, session_.height)) +
                     " as recorded");
            return kExitOk;
        }
        if (status == -ECONNRESET && c == 0 && offset_[0] == 0) {
            log_line(client_ + ": closed before taking the event channel");
            return kGone;
        }
        return status == kStopped ? kStopped : mismatch(c, described(recorded), came, status);
    }

    // The daemon's close, or the client's, which must come before anything else.
    int close(const Step &step) {
        const size_t c = channel_index(step.channel);
        if (step.by == capture::Side::kDaemon || !fds_[c]) {
            fds_[c].reset();
            return kExitOk;
        }
        Sent came;
        const int status = read_frame(step.channel, &came);
        if (status != 0 && status != kStopped && came.bytes.empty()) {
            fds_[c].reset();
            return kExitOk;
        }
        return status == kStopped ? kStopped : mismatch(c, "the client's close", came, status);
    }

    // The client's next frame on the channel, read as the frame reader frames it, never a byte
    // past it: 0 with it whole, 1 or -errno when the client closed first (came: what came),
    // kStopped on a stop.
    int read_frame(Interface channel, Sent *came) {
        const size_t c = channel_index(channel);
        Expectations expectations;
        if (c == 1 && done_[1] < session_.answers.size())
            expectations.answers.push_back(session_.answers[done_[1]].frame.event);
        bool whole = false;
        StreamDecoder decoder(c == 0 ? Stream::kCommands : Stream::kAnswers, &expectations, 0,
                              [&](const Frame &frame) {
                                  if (!whole) came->frame = frame;
                                  whole = true;
                              });
        came->offset = offset_[c];
        if (!fds_[c]) return 1;
        uint8_t chunk[65536];
        while (!whole) {
            if (!wait_for(fds_[c].get(), POLLIN)) return stop_count() > 0 ? kStopped : 1;
            const ssize_t got =
                read(fds_[c].get(), chunk, std::min(sizeof(chunk), decoder.needed()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                const int status = got == 0 ? 1 : -errno;
                decoder.end(0);
                return status;
            }
            came->bytes.insert(came->bytes.end(), chunk, chunk + got);
            decoder.feed(chunk, static_cast<size_t>(got), 0);
        }
        return 0;
    }

    int mismatch(size_t c, const std::string &recorded, const Sent &came, int status) {
        const bool closed = status != 0 && came.bytes.empty();
        fail(kTool, kExitReplayMismatch,
             "replay: " + client_ + ", " + (c == 0 ? "command " : "answer ") +
                 std::to_string(done_[c] + 1) + " (byte " + std::to_string(offset_[c]) +
                 "): recorded " + recorded + ", came " +
                 (closed ? std::string("the client's close") : described(came)));
        return kExitReplayMismatch;
    }

    const ReplaySession &session_;
    const std::string client_;  // "client N"
    const bool asap_;
    UniqueFd fds_[2];  // the command channel, the event channel
    Clock::time_point start_;
    size_t done_[2] = {0, 0};    // frames that came as recorded, per channel
    size_t offset_[2] = {0, 0};  // their bytes
};

// The next client's command channel; false on a stop or when waiting failed.
bool accept_client(int listen_fd, UniqueFd *command) {
    for (;;) {
        if (!wait_for(listen_fd, POLLIN)) return false;
        command->reset(accept(listen_fd, nullptr, nullptr));
        if (*command) return fcntl(command->get(), F_SETFD, FD_CLOEXEC) == 0;
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            log_line(std::string("waiting for clients failed: ") + strerror(errno));
            return false;
        }
    }
}

}  // namespace

bool load_replay(const std::string &path, std::vector<ReplaySession> *sessions,
                 std::string *error) {
    Bytes content;
    if (!read_file(path, kMaxCapture, &content, error)) return false;
    capture::Capture file;
    std::string problem;
    if (capture::read(content.data(), content.size(), &file, &problem)) {
        for (const auto &records : split_sessions(file)) {
            sessions->emplace_back();
            problem = frame_session(records, &sessions->back());
            if (!problem.empty()) break;
            script_session(records, &sessions->back());
        }
        if (problem.empty() && sessions->empty()) problem = "no client connected in it";
    }
    return problem.empty() || with_error(error, false, "cannot replay " + path + ": " + problem);
}

int play_replay(const std::vector<ReplaySession> &sessions, bool asap, int listen_fd) {
    int clients = 0;
    for (size_t next = 0; next < sessions.size();) {
        UniqueFd command;
        if (!accept_client(listen_fd, &command)) return stop_count() > 0 ? kExitOk : kExitListen;
        const int code = Player(sessions[next], ++clients, asap, std::move(command)).run();
        if (code == kStopped) return kExitOk;
        if (code == kExitReplayMismatch) return code;
        if (code != kGone) ++next;
    }
    log_line("the end of the capture: every session replayed");
    return kExitOk;
}

}  // namespace zvt_simulator
