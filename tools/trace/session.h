// One client of the tracer: its connection to the daemon, the event channel handed on, and the
// relay of both channels in both directions, decoded as the bytes pass.
#ifndef ZVT_TRACE_SESSION_H
#define ZVT_TRACE_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "output.h"

namespace zvt_trace {

class Session {
public:
    // Takes client_fd (the accepted command channel) over. stop_fd turns readable on a stop.
    Session(int number, int client_fd, const std::string &daemon_path, TraceWriter *writer,
            uint32_t keep_bytes, int stop_fd);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Serves the client until both channels are closed. False when a stop ended it.
    bool run();

private:
    enum Side { kClient = 0, kDaemon = 1 };

    // Bytes from one side to the other: what is read is written on at once, the rest waits
    // here; the decoder sees every byte that was read.
    struct Flow {
        Flow(Stream stream, Expectations *expectations, uint32_t keep, FrameSink sink)
            : decoder(stream, expectations, keep, std::move(sink)) {}
        Bytes pending;
        size_t offset = 0;
        StreamDecoder decoder;
        size_t waiting() const { return pending.size() - offset; }
    };

    struct Channel {
        const char *name = "";
        int fd[2] = {-1, -1};
        std::unique_ptr<Flow> from[2];  // from[kClient]: client to daemon; from[kDaemon]: back
        Expectations expectations;
        bool open = false;
        int closed_by = -1;  // the side that closed first
        uint64_t undelivered = 0;
    };

    // Connects to the daemon, takes its event channel and hands the client one of our own.
    bool connect_daemon(bool *stopped);
    void open_channel(Channel *channel, const char *name, int client_fd, int daemon_fd,
                      Stream up, Stream down);
    void input(Channel *channel, Side side, const uint8_t *data, size_t length);
    // Writes what waits for side; false when side is gone.
    bool flush(Channel *channel, Side side);
    void side_closed(Channel *channel, Side side);
    void finish(Channel *channel);
    void close_all();

    int number_;
    std::string daemon_path_;
    TraceWriter *writer_;
    uint32_t keep_bytes_;
    int stop_fd_;
    int client_fd_;
    int daemon_fd_ = -1;
    Channel command_;
    Channel event_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace zvt_trace

#endif  // ZVT_TRACE_SESSION_H
