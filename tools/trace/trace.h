// zvt_trace: a protocol tracer between the library and its HAL daemon. It listens where the
// library connects, relays both channels of each client to the real daemon byte for byte, and
// prints every frame decoded by the tools' one frame reader as it passes.
#ifndef ZVT_TRACE_H
#define ZVT_TRACE_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "cli.h"
#include "wire.h"

namespace zvt_trace {

using zvt_tools::Bytes;
using zvt_tools::Frame;
using zvt_tools::JsonObject;
using zvt_tools::Stream;
using zvt_tools::UniqueFd;

struct Options {
    std::string listen_path;
    std::string daemon_path;
    bool json = false;
    uint32_t bytes = 0;              // leading bytes of each buffer printed
    std::string output_path;         // empty: standard output
    bool force = false;              // --output may replace an existing file
    bool socket_mode_given = false;  // else the daemon socket's mode, or 0600 without one
    mode_t socket_mode = 0;
};

zvt_tools::Asked parse_options(int argc, char **argv, Options *options, std::string *error);
std::string usage_text();

// The trace, one line per frame or session note, as text or as one JSON document per line. A
// line that cannot be written stops the tracer.
class TraceWriter {
public:
    TraceWriter(zvt_tools::Output *out, bool json, uint32_t keep_bytes)
        : out_(out), json_(json), keep_bytes_(keep_bytes) {}
    void frame(int client, const Frame &frame);
    // A session note: type names it in JSON, text is its text form, extra holds more members.
    void note(int client, const char *type, const std::string &text,
              const JsonObject &extra = JsonObject());
    bool failed() const { return out_->error() != 0; }

private:
    void line(uint64_t now_us, const std::string &text, const JsonObject &json);
    zvt_tools::Output *out_;
    const bool json_;
    const uint32_t keep_bytes_;
    bool started_ = false;
    uint64_t start_us_ = 0;
};

// One client: the event channel handed on, and the relay of both channels in both directions,
// decoded as the bytes pass.
class Session {
public:
    // Takes the accepted client and the connection to the daemon (none: connected is the errno).
    Session(int number, UniqueFd client, UniqueFd daemon, int connect_error, const Options &options,
            TraceWriter *writer);
    ~Session();
    // Serves the client until both channels are closed. False when a stop ended it.
    bool run();

private:
    enum Side { kClient = 0, kDaemon = 1 };
    struct Channel;
    bool hand_on_event_channel(bool *stopped);
    void open_channel(Channel *channel, const char *name, UniqueFd client, UniqueFd daemon,
                      Stream up, Stream down);
    bool relay_once();
    void input(Channel *channel, Side side, const uint8_t *data, size_t length);
    bool flush(Channel *channel, Side side);
    void side_closed(Channel *channel, Side side);
    void finish(Channel *channel);

    const int number_;
    UniqueFd client_, daemon_;
    const int connect_error_;
    const Options &options_;
    TraceWriter *writer_;
    std::unique_ptr<Channel> command_, event_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_H
