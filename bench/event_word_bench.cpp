// Test-result events (event word, qualifier word, result word: 12 bytes) read through the event
// channel primitives, side by side with raw blocking reads of the same three words and with the
// poll-then-read loop that makes exactly the endpoint's system calls. A peer thread keeps the
// socket full, so each figure is the reader's own cost per event.

#include <benchmark/benchmark.h>

#include "fixture.h"
#include "heap_counters.h"
#include "side_by_side.h"

namespace zvt_bench {
namespace {

Link &event_link() {
    static Link link;
    return link;
}

Bytes event_block() { return repeat_frame(test_result_event(), 64 * 1024); }

// Reads one test-result event through the library; false when it fails or is not event 6.
bool read_event(zvte_connection *connection) {
    int32_t event = 0;
    uint32_t qualifier = 0;
    uint32_t result = 0;
    if (zvte_wait_event(connection, &event) != 0 ||
        zvte_get_msg(connection, &qualifier, sizeof(qualifier)) != 0 ||
        zvte_get_msg(connection, &result, sizeof(result)) != 0) {
        return false;
    }
    benchmark::DoNotOptimize(qualifier);
    benchmark::DoNotOptimize(result);
    return event == ZVTE_CB_SELFTESTRESULT;
}

void test_result_events(benchmark::State &state) {
    Link &link = event_link();
    const zvte_socket_t *endpoint = link.event();
    const int fd = endpoint->socket_fd;
    StreamProducer producer(link.event_peer(), fd, event_block());
    run_side_by_side(
        state, 128, fd,
        [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                if (!read_event(link.connection())) return false;
            }
            return true;
        },
        [&](size_t count) {
            uint32_t words[3];
            for (size_t i = 0; i < count; ++i) {
                if (!read_full(fd, &words[0], 4) || !read_full(fd, &words[1], 4) ||
                    !read_full(fd, &words[2], 4) || words[0] != ZVTE_CB_SELFTESTRESULT) {
                    return false;
                }
            }
            return true;
        },
        [&](size_t count) {
            uint32_t words[3];
            for (size_t i = 0; i < count; ++i) {
                if (!poll_read_full(endpoint, &words[0], 4) ||
                    !poll_read_full(endpoint, &words[1], 4) ||
                    !poll_read_full(endpoint, &words[2], 4) || words[0] != ZVTE_CB_SELFTESTRESULT) {
                    return false;
                }
            }
            return true;
        });
}

// Heap use of the event path over a given number of events: nothing is allocated.
void test_result_events_heap(benchmark::State &state) {
    Link &link = event_link();
    StreamProducer producer(link.event_peer(), link.event()->socket_fd, event_block());
    const auto events = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        HeapCounters heap(state);
        for (size_t i = 0; i < events; ++i) {
            if (!read_event(link.connection())) {
                state.SkipWithError("reading a test-result event failed");
                break;
            }
        }
    }
}

BENCHMARK(test_result_events)->Name("test_result_events")->UseManualTime();
ZVT_HEAP_BENCHMARK(test_result_events_heap)
    ->Name("test_result_events_heap")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(100000);

}  // namespace
}  // namespace zvt_bench
