// Command round trip: zvte_send_selftest() against a peer thread that answers OK, side by side
// with a raw blocking write/read ping-pong of the same 4 + 4 bytes and with the poll-then-transfer
// loop that makes exactly the endpoint's system calls, on the same socketpair and the same peer.

#include <benchmark/benchmark.h>

#include "fixture.h"
#include "side_by_side.h"

namespace zvt_bench {
namespace {

struct CommandChannel {
    Link link;
    Responder responder{link.command_peer(), kRoundTripBusyWaitUs};
};

CommandChannel &command_channel() {
    static CommandChannel channel;
    return channel;
}

const uint32_t kCommand = ZVTE_CMD_SELFTEST;

void round_trip(benchmark::State &state) {
    zvte_connection *connection = command_channel().link.connection();
    const zvte_socket_t *endpoint = connection->command_endpoint;
    const int fd = endpoint->socket_fd;
    run_side_by_side(
        state, 32, fd,
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                if (zvte_send_selftest(connection) != 0) return false;
            }
            return true;
        },
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t response = 0;
                if (!write_full(fd, &kCommand, sizeof(kCommand)) ||
                    !read_full(fd, &response, sizeof(response)) || response != ZVTE_RESPONSE_OK) {
                    return false;
                }
            }
            return true;
        },
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t response = 0;
                if (!poll_write_full(endpoint, &kCommand, sizeof(kCommand)) ||
                    !poll_read_full(endpoint, &response, sizeof(response)) ||
                    response != ZVTE_RESPONSE_OK) {
                    return false;
                }
            }
            return true;
        });
}

BENCHMARK(round_trip)->Name("round_trip")->UseManualTime();

}  // namespace
}  // namespace zvt_bench
