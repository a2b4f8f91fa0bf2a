// --replay: the daemon's side of a capture (capture.h) played to clients, one recorded session
// to each client that connects, then the end.
#ifndef ZVT_SIMULATOR_REPLAY_H
#define ZVT_SIMULATOR_REPLAY_H

#include "capture.h"
#include "wire.h"

namespace zvt_simulator {

using namespace zvt_tools;

// A frame the client sent in the capture, or sends now, and where it lies in its stream.
struct Sent {
    Frame frame;
    size_t offset = 0;
    Bytes bytes;
};

// One thing the daemon's side does, in the capture's order.
struct Step {
    enum class Op {
        kPass,    // pass the event channel, with the recorded data byte
        kSend,    // send bytes as recorded
        kExpect,  // read the client's next frame, which must be the recorded one
        kClose,   // a channel closes: the daemon closes it, or waits for the client to
    };
    Op op = Op::kSend;
    capture::Interface channel = capture::Interface::kCommand;
    uint64_t time_ns = 0;  // since the session's start
    Bytes bytes;           // kSend
    size_t frame = 0;      // kExpect: its place in the channel's frames
    uint8_t data_byte = 0;  // kPass
    capture::Side by = capture::Side::kLibrary;  // kClose
};

struct ReplaySession {
    std::vector<Step> steps;
    std::vector<Sent> commands, answers;  // what the client sent, frame by frame
    uint8_t width = 0, height = 0;  // the sensor's, from its dimensions event when there is one
};

// Reads the capture at path into one script per session: false with *error ("cannot replay PATH:
// ...") when the reader refuses the file or what a client sent ends inside a frame.
bool load_replay(const std::string &path, std::vector<ReplaySession> *sessions,
                 std::string *error);
// Plays each session to the next client on the listening descriptor. kExitOk at the end of the
// capture or on a stop; kExitReplayMismatch, with its one message, when a client sent what the
// capture does not hold.
int play_replay(const std::vector<ReplaySession> &sessions, bool asap, int listen_fd);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_REPLAY_H
