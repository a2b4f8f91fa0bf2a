// Thread placement for the benchmarks: the measured thread (the reader) and the peer threads each
// run on one CPU of their own, so that a peer never takes CPU time from the thread being measured
// and the scheduler does not move them between runs. ZVT_BENCH_CPUS="reader,peer" chooses the
// CPUs; otherwise the last two CPUs this process may run on are used (none when it has only one).
// ZVT_BENCH_HOP_CPU names the CPU of the processes between client and daemon (the tracer and the
// bare relay), so that both meet the same CPU; unset, they run wherever the scheduler puts them.
#ifndef ZVT_BENCH_PLACEMENT_H
#define ZVT_BENCH_PLACEMENT_H

namespace zvt_bench {

void pin_reader_thread();
void pin_peer_thread();
// Pins the calling process (before it starts threads) to ZVT_BENCH_HOP_CPU, when set.
void pin_hop_process();

}  // namespace zvt_bench

#endif  // ZVT_BENCH_PLACEMENT_H
