// The relay of one session between the library and its daemon: the daemon's event channel taken
// and one of the relay's own handed to the library with the daemon's data byte, then both
// channels relayed byte for byte, decoded by the one frame reader, to what records them.
#ifndef ZVT_TRACE_RELAY_H
#define ZVT_TRACE_RELAY_H

#include <string>
#include <vector>

#include "recorder.h"

namespace zvt_trace {

struct RelaySettings {
    std::string daemon_path;            // named when the daemon cannot be reached
    uint32_t keep_bytes = 0;            // the leading bytes of each block kept in the frames
    std::vector<Recorder *> recorders;  // each optional: with none, the bytes are only relayed
    int stop = -1;                      // readable when the relay is to stop; -1: stop_fd()
};

// Relays session `number` between client, the library's command channel, and daemon, a
// connection to the daemon (none when it could not be reached: connect_error its errno), until
// both channels are closed, a recorder failed, or a stop came. False when a stop ended it.
bool relay_session(int number, zvt_tools::UniqueFd client, zvt_tools::UniqueFd daemon,
                   int connect_error, const RelaySettings &settings);

}  // namespace zvt_trace

#endif  // ZVT_TRACE_RELAY_H
