// Byte-buffer receive: zvte_socket_get_byte_buffer_msg() at 64 B, 4 KiB, 64 KiB and 1 MiB, side by
// side with a raw blocking reader that, like the library, must learn the length first (one read
// of the length, checked, then the data into a preallocated buffer) and with the poll-then-read
// loop that makes exactly the endpoint's system calls and, as the library's contract requires,
// allocates each buffer and frees it. Streamed: a peer thread keeps the socket full. Pre-filled
// (64 KiB and 1 MiB): before each way's timed part the socket already holds all its buffers, so
// that the producer's pace is out of the measurement.

#include <stdlib.h>
#include <sys/socket.h>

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

// The raw reader: the length (checked), then the data, each with blocking reads.
bool raw_receive(int fd, uint32_t n, uint8_t *data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!read_full(fd, &length, sizeof(length)) || length != n || !read_full(fd, data, length)) {
            return false;
        }
        benchmark::DoNotOptimize(data);
    }
    return true;
}

// The limit loop: a poll before every read, and each buffer allocated and freed.
bool limit_receive(zvte_socket_t *endpoint, uint32_t n, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!poll_read_full(endpoint, &length, sizeof(length)) || length != n) return false;
        auto *data = static_cast<uint8_t *>(malloc(length));
        if (data == nullptr) return false;
        const bool ok = poll_read_full(endpoint, data, length);
        benchmark::DoNotOptimize(data);
        free(data);
        if (!ok) return false;
    }
    return true;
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
        [&](size_t count) { return raw_receive(fd, n, frame.data(), count); },
        [&](size_t count) { return limit_receive(endpoint, n, count); });
    state.SetBytesProcessed(state.items_processed() * n);
}

// Pre-filled: the library's ends of a link of its own, and a peer socket whose send buffer holds
// a whole round (SO_SNDBUFFORCE as root, else as much as SO_SNDBUF allows).
Link &prefilled_link() {
    static Link link;
    return link;
}

void byte_buffer_prefilled(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    Link &link = prefilled_link();
    zvte_socket_t *endpoint = link.event();
    const int fd = endpoint->socket_fd;
    const int peer = link.event_peer();
    const Bytes frame_bytes = byte_buffer_frame(n);
    // 4 MiB of buffers per round, at least two.
    const size_t chunk = std::max<size_t>(2, (4u << 20) / frame_bytes.size());
    const Bytes round = repeat_frame(frame_bytes, chunk * frame_bytes.size());
    const int wanted = static_cast<int>(4 * round.size());
    if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof(wanted)) != 0) {
        setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
    }
    Bytes frame(sizeof(uint32_t) + n);
    run_side_by_side(
        state, chunk, fd,
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                if (!receive_buffer(endpoint, n)) return false;
            }
            return true;
        },
        [&](size_t count) { return raw_receive(fd, n, frame.data(), count); },
        [&](size_t count) { return limit_receive(endpoint, n, count); },
        [&](size_t count) {
            // Without waiting: a socket that cannot hold the round fails the benchmark.
            const size_t bytes = count * frame_bytes.size();
            size_t done = 0;
            while (done < bytes) {
                const ssize_t put = send(peer, round.data() + done, bytes - done, MSG_DONTWAIT);
                if (put <= 0) return false;
                done += static_cast<size_t>(put);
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
BENCHMARK(byte_buffer_prefilled)
    ->Name("byte_buffer_prefilled")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseManualTime();
ZVT_HEAP_BENCHMARK(byte_buffer_heap)
    ->Name("byte_buffer_heap")
    ->ArgsProduct({{64, 64 << 10, 1 << 20}, {1, 1000}});

}  // namespace
}  // namespace zvt_bench
