// Benchmark counters from the heap probe: the peak and still-live bytes, and the number of
// allocations, of what the benchmark thread allocated while a HeapCounters object existed.
#ifndef ZVT_BENCH_HEAP_COUNTERS_H
#define ZVT_BENCH_HEAP_COUNTERS_H

#include <benchmark/benchmark.h>

#if ZVT_HEAP_PROBE
#include "heap_probe.h"
#endif

namespace zvt_bench {

class HeapCounters {
public:
    explicit HeapCounters(benchmark::State &state) : state_(state) {
#if ZVT_HEAP_PROBE
        if (!zvt_heap_probe_installed()) {
            state_.SkipWithError("the heap probe's malloc is not in effect");
            return;
        }
        zvt_heap_probe_begin();
        active_ = true;
#else
        // Sanitizer builds keep their own allocator: the events still run, without figures.
        state_.SetLabel("no heap probe in this build");
#endif
    }

    ~HeapCounters() {
#if ZVT_HEAP_PROBE
        if (!active_) return;
        const zvt_heap_stats stats = zvt_heap_probe_end();
        if (stats.overflow) state_.SkipWithError("the heap probe ran out of slots");
        state_.counters["peak_bytes"] = static_cast<double>(stats.peak_bytes);
        state_.counters["live_bytes"] = static_cast<double>(stats.live_bytes);
        state_.counters["allocations"] = static_cast<double>(stats.allocations);
#endif
    }

    HeapCounters(const HeapCounters &) = delete;
    HeapCounters &operator=(const HeapCounters &) = delete;

private:
    benchmark::State &state_;
#if ZVT_HEAP_PROBE
    bool active_ = false;
#endif
};

}  // namespace zvt_bench

// A heap benchmark runs its events once; its figures are the counters, not the time.
#define ZVT_HEAP_BENCHMARK(function) BENCHMARK(function)->Iterations(1)

#endif  // ZVT_BENCH_HEAP_COUNTERS_H
