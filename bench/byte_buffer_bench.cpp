// Byte-buffer receive: zvte_socket_get_byte_buffer_msg() at 64 B, 4 KiB, 64 KiB and 1 MiB, side by
// side with a raw blocking read of the same 4 + n bytes into a preallocated buffer and with the
// poll-then-read loop that makes exactly the endpoint's system calls (into a preallocated buffer
// as well). A peer thread keeps the socket full.

#include <stdlib.h>

#include <algorithm>

#include <benchmark/benchmark.h>

#include "fixture.h"
#include "heap_counters.h"
#include "side_by_side.h"

namespace zvt_bench {
namespace {

Link &buffer_link() {
    static Link link;
    return link;
}

// Small buffers are written many to a block, so that the peer is never the bottleneck.
Bytes buffer_block(uint32_t n) { return repeat_frame(byte_buffer_frame(n), 64 * 1024); }

// Receives one buffer through the library and releases it; false unless it holds n bytes.
bool receive_buffer(zvte_socket_t *endpoint, uint32_t n) {
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    const int status = zvte_socket_get_byte_buffer_msg(endpoint, &buffer, &length);
    benchmark::DoNotOptimize(buffer);
    free(buffer);
    return status == 0 && length == n;
}

void byte_buffer(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    Link &link = buffer_link();
    zvte_socket_t *endpoint = link.event();
    const int fd = endpoint->socket_fd;
    StreamProducer producer(link.event_peer(), fd, buffer_block(n));
    Bytes frame(sizeof(uint32_t) + n);
    // About a megabyte per way and round, and at most 128 buffers.
    const size_t chunk = std::max<size_t>(1, std::min<size_t>(128, (1u << 20) / frame.size()));
    run_side_by_side(
        state, chunk, fd,
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                if (!receive_buffer(endpoint, n)) return false;
            }
            return true;
        },
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                if (!read_full(fd, frame.data(), frame.size())) return false;
                benchmark::DoNotOptimize(frame.data());
            }
            return true;
        },
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t length = 0;
                if (!poll_read_full(endpoint, &length, sizeof(length)) || length != n ||
                    !poll_read_full(endpoint, frame.data() + sizeof(length), length)) {
                    return false;
                }
                benchmark::DoNotOptimize(frame.data());
            }
            return true;
        });
    state.SetBytesProcessed(state.items_processed() * n);
}

// Heap use of the receive over a given number of buffers (size, count): one buffer of n bytes at
// a time, nothing left behind.
void byte_buffer_heap(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const auto count = static_cast<size_t>(state.range(1));
    Link &link = buffer_link();
    StreamProducer producer(link.event_peer(), link.event()->socket_fd, buffer_block(n));
    for (auto _ : state) {
        HeapCounters heap(state);
        for (size_t i = 0; i < count; ++i) {
            if (!receive_buffer(link.event(), n)) {
                state.SkipWithError("zvte_socket_get_byte_buffer_msg failed");
                break;
            }
        }
    }
}

BENCHMARK(byte_buffer)
    ->Name("byte_buffer")
    ->Arg(64)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseManualTime();
ZVT_HEAP_BENCHMARK(byte_buffer_heap)
    ->Name("byte_buffer_heap")
    ->ArgsProduct({{64, 64 << 10, 1 << 20}, {1, 1000}});

}  // namespace
}  // namespace zvt_bench
