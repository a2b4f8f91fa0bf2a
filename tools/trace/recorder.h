// What the relay of a session reports to: the trace, the capture file, the timeline. Each takes
// what it needs of the bytes relayed, the frames decoded from them and the session's notes.
#ifndef ZVT_TRACE_RECORDER_H
#define ZVT_TRACE_RECORDER_H

#include <string>
#include <vector>

#include "capture.h"
#include "wire.h"

namespace zvt_trace {

// A session note: its JSON type ("connect", "close", ...), its text and further JSON members;
// for a capture, what its kind of note holds.
struct Note {
    int client = 0;
    const char *type = "";
    std::string text;
    zvt_tools::JsonObject extra;
    uint8_t data_byte = 0;  // "event-channel": the daemon's data byte
    zvt_tools::capture::Interface channel = zvt_tools::capture::Interface::kCommand;  // "close"
    zvt_tools::capture::Side by = zvt_tools::capture::Side::kLibrary;                // "close"
};

class Recorder {
public:
    virtual ~Recorder() = default;
    // True once a write failed: the relay then stops; reason() says why.
    virtual bool failed() const = 0;
    virtual std::string reason() const = 0;
    // Bytes as read from one side of a channel, before they are decoded.
    virtual void read(zvt_tools::capture::Interface channel,
                      zvt_tools::capture::Direction direction, const uint8_t *data,
                      size_t length) {
        (void)channel, (void)direction, (void)data, (void)length;
    }
    virtual void frame(int client, const zvt_tools::Frame &frame) { (void)client, (void)frame; }
    virtual void note(const Note &note) { (void)note; }
    // What it holds back while the relay has bytes to move: the relay calls flush() when a poll
    // finds nothing to do, so that writing a record never delays a byte.
    virtual bool holding() const { return false; }
    virtual void flush() {}
    // A piece of what it holds, written between two polls (by default all of it).
    virtual void flush_piece() { flush(); }
    // Writes what it still holds; nothing is recorded after it.
    virtual void finish() { flush(); }
};

inline bool any_failed(const std::vector<Recorder *> &recorders) {
    for (const Recorder *recorder : recorders)
        if (recorder->failed()) return true;
    return false;
}
inline bool any_holding(const std::vector<Recorder *> &recorders) {
    for (const Recorder *recorder : recorders)
        if (recorder->holding()) return true;
    return false;
}

// Every byte relayed and the notes of capture.h's kinds, into a capture file, timed by the wall
// clock. Its first failed write is its last.
class CaptureRecorder : public Recorder {
public:
    explicit CaptureRecorder(int fd) : writer_(fd) { writer_.hold(true); }
    // The file's header, naming the application ("zvt_trace 1.1.0"); false when it failed.
    bool start(const std::string &application);
    bool failed() const override { return failed_; }
    std::string reason() const override { return writer_.error(); }
    void read(zvt_tools::capture::Interface channel, zvt_tools::capture::Direction direction,
              const uint8_t *data, size_t length) override;
    void note(const Note &note) override;
    bool holding() const override { return writer_.holding(); }
    void flush() override { check(writer_.flush()); }
    // 16 KiB, a few µs of copying into the file: what a byte that comes meanwhile may wait.
    void flush_piece() override { check(writer_.flush(16384)); }

private:
    bool check(bool written) { return !(failed_ = failed_ || !written); }

    zvt_tools::capture::Writer writer_;
    bool failed_ = false;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_RECORDER_H
