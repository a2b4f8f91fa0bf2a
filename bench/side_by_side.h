// Runs the library's way of handling an item side by side with its two baselines, in one
// benchmark: every benchmark iteration is one round in which each of the three handles the same
// number of items from the same socket, one after another, in an order that changes from round to
// round (way_order.h). All three thus meet the same state of the machine, and their ratios hold
// even while other work on the host slows everything down for a while.
//
// The two baselines: the raw way, a plain blocking reader (and writer) that makes the fewest
// system calls the items allow, with no poll; and the limit loop, the algorithm's limit, which
// makes exactly the system calls the library's contract requires (a poll of the socket and the
// cancel pipe before every read and write) and nothing else.
//
// Counters: ours_ns, raw_ns and limit_ns per item; vs_raw and vs_limit, ours' time over each
// baseline's; cpu_vs_limit and cpu_vs_raw, ours' CPU time over each baseline's (CPU time of the
// measured thread, user and system). The benchmark's own time and rate are those of the
// library's way alone.
#ifndef ZVT_BENCH_SIDE_BY_SIDE_H
#define ZVT_BENCH_SIDE_BY_SIDE_H

#include <stddef.h>
#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "fixture.h"
#include "way_order.h"

namespace zvt_bench {

// The three ways: each is called with a number of items and returns false when one failed.
// raw_fd is the library-side socket that the raw way reads in blocking mode; it is switched
// outside the timed part.
//
// prepare, when given, runs before each way's timed part with the number of items (a peer that
// pre-fills the socket, for example).
struct NoPreparation {
    bool operator()(size_t) const { return true; }
};

// CPU time of the calling thread, user and system, in seconds.
inline double thread_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Ours, typename Raw, typename Limit, typename Prepare = NoPreparation>
void run_side_by_side(benchmark::State &state, size_t chunk, int raw_fd, Ours &&ours, Raw &&raw,
                      Limit &&limit, Prepare &&prepare = Prepare()) {
    using Clock = std::chrono::steady_clock;
    static const char *const kFailures[3] = {"the library's way failed", "the raw baseline failed",
                                             "the poll-then-transfer loop failed"};
    double total[3] = {0, 0, 0};
    double cpu[3] = {0, 0, 0};
    size_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        double ours_seconds = 0;
        for (size_t step = 0; step < 3 && !failed; ++step) {
            const size_t way = way_at(round, step);
            Clock::time_point start;
            bool ok;
            if (!prepare(chunk)) {
                state.SkipWithError("the peer could not pre-fill the socket");
                failed = true;
                break;
            }
            if (way == 1) {
                BlockingMode blocking(raw_fd);
                const double cpu_start = thread_cpu_seconds();
                start = Clock::now();
                ok = raw(chunk);
                total[1] += std::chrono::duration<double>(Clock::now() - start).count();
                cpu[1] += thread_cpu_seconds() - cpu_start;
            } else {
                const double cpu_start = thread_cpu_seconds();
                start = Clock::now();
                ok = way == 0 ? ours(chunk) : limit(chunk);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                cpu[way] += thread_cpu_seconds() - cpu_start;
                total[way] += seconds;
                if (way == 0) ours_seconds = seconds;
            }
            if (!ok) {
                state.SkipWithError(kFailures[way]);
                failed = true;
            }
        }
        if (failed) break;
        state.SetIterationTime(ours_seconds);
        ++round;
    }
    if (failed || round == 0) return;
    const double items = static_cast<double>(round * chunk);
    state.SetItemsProcessed(static_cast<int64_t>(round * chunk));
    state.counters["ours_ns"] = total[0] / items * 1e9;
    state.counters["raw_ns"] = total[1] / items * 1e9;
    state.counters["limit_ns"] = total[2] / items * 1e9;
    state.counters["vs_raw"] = total[0] / total[1];
    state.counters["vs_limit"] = total[0] / total[2];
    state.counters["cpu_vs_limit"] = cpu[0] / cpu[2];
    state.counters["cpu_vs_raw"] = cpu[0] / cpu[1];
}

}  // namespace zvt_bench

#endif  // ZVT_BENCH_SIDE_BY_SIDE_H
