// The trace as it is written: one line per frame or session note, as text or as one JSON
// document per line.
#ifndef ZVT_TRACE_OUTPUT_H
#define ZVT_TRACE_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "frames.h"
#include "json.h"

namespace zvt_trace {

using zvt_tools::Bytes;
using zvt_tools::DecodedItem;
using zvt_tools::Expectations;
using zvt_tools::Frame;
using zvt_tools::FrameSink;
using zvt_tools::JsonObject;
using zvt_tools::Stream;
using zvt_tools::StreamDecoder;

// Microseconds of the monotonic clock.
uint64_t monotonic_us();

class TraceWriter {
public:
    // out stays open; every line is flushed as it is written.
    TraceWriter(FILE *out, bool json, uint32_t keep_bytes);

    void frame(int client, const Frame &frame);
    // A session note: type names it in JSON, text is its text form, extra holds more members.
    void note(int client, const char *type, const std::string &text,
              const JsonObject &extra = JsonObject());

    // True once a line could not be written (a full disk, a closed pipe).
    bool failed() const { return failed_; }
    // The errno of the failed write.
    int error() const { return error_; }

private:
    void line(const std::string &text);
    // Microseconds since the trace's first line; the first call starts the count.
    uint64_t since_start(uint64_t now_us);
    // The same as seconds with six decimals: "0.000123".
    std::string text_time(uint64_t now_us);

    FILE *out_;
    bool json_;
    uint32_t keep_bytes_;
    bool failed_ = false;
    int error_ = 0;
    bool started_ = false;
    uint64_t start_us_ = 0;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_OUTPUT_H
