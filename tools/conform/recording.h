// --capture FILE: the kit's own exchange with the daemon recorded as the tracer records it. Each
// connection of the kit reaches the daemon through the tracer's relay of one session, run in
// process on a thread of its own: a raw connection through a socket pair, the library's through
// a socket of the kit's own in a private folder beside the file. So the capture holds every byte
// of both channels that the kit sent and got, and the session notes.
#ifndef ZVT_CONFORM_RECORDING_H
#define ZVT_CONFORM_RECORDING_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "relay.h"

namespace zvtctl {
namespace kit {

using namespace zvt_tools;

// The sessions report to it, each from its own thread; it writes to the capture one at a time.
class Recording : public zvt_trace::Recorder {
public:
    // capture_fd: the capture file, open, in the folder of capture_path, where the kit's socket
    // goes; timeout_seconds bounds each connect to the daemon.
    Recording(std::string daemon_path, const std::string &capture_path, int capture_fd,
              double timeout_seconds);
    ~Recording() override { end(0); }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // The capture's header and the kit's socket; false with *error.
    bool start(std::string *error);
    // Where the library connects.
    const std::string &path() const { return path_; }
    // A raw connection to the daemon through the relay: 0, or -errno as connect_socket gives.
    int connect(double timeout_seconds, UniqueFd *fd);
    bool failed() const override;
    std::string reason() const override;
    void read(capture::Interface channel, capture::Direction direction, const uint8_t *data,
              size_t length) override;
    void note(const zvt_trace::Note &note) override;
    bool holding() const override;
    void flush() override;
    void flush_piece() override;
    // Waits up to seconds for the sessions to end, stops those left and ends the capture; "" or
    // why the capture could not be written.
    std::string end(double seconds);

private:
    void accept_clients();
    void start_session(UniqueFd client, UniqueFd daemon);
    void stop_when_failed();  // under mutex_

    const std::string daemon_path_, capture_path_;
    const double timeout_;
    std::string folder_, path_;
    std::unique_ptr<SocketPath> socket_;
    UniqueFd listener_;
    zvt_trace::CaptureRecorder recorder_;
    zvt_trace::RelaySettings settings_;
    UniqueFd stop_[2], stop_accepting_[2];  // pipes: readable once the sessions, the accepting stop
    mutable std::mutex mutex_;              // the recorder's, the sessions' count
    std::condition_variable ended_;
    int sessions_ = 0, running_ = 0;
    bool stopped_ = false;  // the run was stopped for the capture
    std::thread acceptor_;
    std::vector<std::thread> threads_;  // the sessions
};

}  // namespace kit
}  // namespace zvtctl

#endif  // ZVT_CONFORM_RECORDING_H
