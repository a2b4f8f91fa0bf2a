// The tracer's timeline: the Chrome trace-event JSON that Perfetto's UI (ui.perfetto.dev) and
// chrome://tracing open, {"traceEvents":[...]}. A process per client ("client N") with a thread
// per channel, named by "M" metadata events; a span ("X") per command from its first byte to its
// response code, with its items, the reply's and the response as args; an instant ("i") per
// event and injection answer with its fields as args. Times in microseconds since the start.
#ifndef ZVT_TRACE_TIMELINE_H
#define ZVT_TRACE_TIMELINE_H

#include <string.h>

#include <deque>
#include <map>
#include <string>

#include "recorder.h"

namespace zvt_trace {

class Timeline : public Recorder {
public:
    // Writes the head of the document at once; keep_bytes as the trace's.
    Timeline(zvt_tools::Output *out, uint32_t keep_bytes);
    bool failed() const override { return out_->error() != 0; }
    std::string reason() const override { return strerror(out_->error()); }
    void frame(int client, const zvt_tools::Frame &frame) override;
    void note(const Note &note) override;
    // Closes the document.
    void finish() override;

private:
    // A command waiting for its response code.
    struct Open {
        uint64_t start_us;
        std::string name;
        zvt_tools::JsonObject fields;
    };
    void event(const char *phase, int client, int track, const std::string &name, uint64_t ts,
               const zvt_tools::JsonObject &more);
    void span(int client, const zvt_tools::Frame &reply);

    zvt_tools::Output *out_;
    const uint32_t keep_bytes_;
    const uint64_t start_us_;
    bool first_ = true, finished_ = false;
    std::map<int, std::deque<Open>> open_;  // per client, in the order the commands came
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_TIMELINE_H
