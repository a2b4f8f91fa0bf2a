// The timeline's events, from the frames the relay decoded.
#include "timeline.h"

#include "trace_writer.h"

namespace zvt_trace {

using namespace zvt_tools;

namespace {

enum Track { kProcess = 0, kCommandTrack = 1, kEventTrack = 2 };

std::string frame_name(const Frame &frame) {
    const std::string word = std::to_string(frame.word);
    if (frame.stream == Stream::kAnswers) return "injection answer";
    if (frame.stream == Stream::kEvents)
        return frame.event != nullptr ? frame.event->constant : "unknown event word " + word;
    return frame.command != nullptr ? frame.command->name : "unknown command word " + word;
}

}  // namespace

Timeline::Timeline(Output *out, uint32_t keep_bytes)
    : out_(out), keep_bytes_(keep_bytes), start_us_(monotonic_us()) {
    out_->write("{\"traceEvents\":[\n");
}

void Timeline::event(const char *phase, int client, int track, const std::string &name,
                     uint64_t ts, const JsonObject &more) {
    const JsonObject json = JsonObject()
                                .add("ph", phase)
                                .add("ts", ts >= start_us_ ? ts - start_us_ : 0)
                                .add("pid", client)
                                .add("tid", track)
                                .add("name", name)
                                .merge(more);
    out_->write((first_ ? "" : ",\n") + json.str());
    first_ = false;
}

// A client's process and its two channels' threads, named.
void Timeline::note(const Note &note) {
    if (std::string(note.type) != "connect") return;
    const uint64_t now = monotonic_us();
    const auto named = [](const std::string &name) {
        return JsonObject().raw("args", JsonObject().add("name", name).str());
    };
    event("M", note.client, kProcess, "process_name", now,
          named("client " + std::to_string(note.client)));
    event("M", note.client, kCommandTrack, "thread_name", now, named("command channel"));
    event("M", note.client, kEventTrack, "thread_name", now, named("event channel"));
}

void Timeline::frame(int client, const Frame &frame) {
    switch (frame.stream) {
        case Stream::kCommands:
            // Only a command whose word came whole waits for a reply.
            if (frame.has_word)
                open_[client].push_back(
                    {frame.start_us, frame_name(frame), fields_object(frame, keep_bytes_)});
            break;
        case Stream::kReplies:
            span(client, frame);
            break;
        case Stream::kEvents:
        case Stream::kAnswers:
            event("i", client, kEventTrack, frame_name(frame), frame.time_us,
                  JsonObject().add("s", "t").raw("args", fields_object(frame, keep_bytes_).str()));
            break;
    }
}

// The command's span, from its first byte to the reply's response code (or where the reply was
// cut), with the command's items, the reply's and the response.
void Timeline::span(int client, const Frame &reply) {
    std::deque<Open> &open = open_[client];
    if (open.empty()) return;  // a reply with no command: no span to end
    Open command = std::move(open.front());
    open.pop_front();
    JsonObject args;
    args.raw("command", command.fields.str()).raw("reply", fields_object(reply, keep_bytes_).str());
    if (reply.has_response) {
        args.add("response", response_code(reply.response))
            .add("response_name", response_name(reply.response));
    }
    args.add("cut", reply.cut);
    const uint64_t end = std::max(reply.time_us, command.start_us);
    event("X", client, kCommandTrack, command.name, command.start_us,
          JsonObject().add("dur", end - command.start_us).raw("args", args.str()));
}

void Timeline::finish() {
    if (finished_) return;
    finished_ = true;
    out_->write(first_ ? "]}\n" : "\n]}\n");
}

}  // namespace zvt_trace
