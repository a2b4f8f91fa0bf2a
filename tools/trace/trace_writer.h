// The tracer's trace: one line per frame or session note, as text or JSON, and the JSON of one
// frame's items, which the timeline shares.
#ifndef ZVT_TRACE_WRITER_H
#define ZVT_TRACE_WRITER_H

#include <string.h>

#include "recorder.h"

namespace zvt_trace {

const char *channel_name(zvt_tools::Stream stream);  // "command", "event"
const char *direction(zvt_tools::Stream stream);     // "client->daemon", "daemon->client"
// A frame's items by key, as the trace's "fields" member gives them.
zvt_tools::JsonObject fields_object(const zvt_tools::Frame &frame, uint32_t keep_bytes);

// One line per frame or session note, text or JSON, timed from the first; a failed one stops.
class TraceWriter : public Recorder {
public:
    TraceWriter(zvt_tools::Output *out, bool json, uint32_t keep_bytes)
        : out_(out), json_(json), keep_bytes_(keep_bytes) {}
    bool failed() const override { return out_->error() != 0; }
    std::string reason() const override { return strerror(out_->error()); }
    void frame(int client, const zvt_tools::Frame &frame) override;
    void note(const Note &note) override;
    // A frame's line waits for flush() (or for a note, or for 64 KiB of lines); a note's line
    // is written at once, after them.
    bool holding() const override { return !held_.empty(); }
    void flush() override;

private:
    void line(uint64_t now_us, const std::string &text, const zvt_tools::JsonObject &json,
              bool hold);

    std::string held_;
    zvt_tools::Output *out_;
    const bool json_;
    const uint32_t keep_bytes_;
    bool started_ = false;
    uint64_t start_us_ = 0;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_WRITER_H
