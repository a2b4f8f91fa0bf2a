// Thread placement for the benchmarks: the measured thread (the reader) and the peer threads each
// run on one CPU of their own, so that a peer never takes CPU time from the thread being measured
// and the scheduler does not move them between runs. ZVT_BENCH_CPUS="reader,peer" chooses the
// CPUs; otherwise the last two CPUs this process may run on are used (none when it has only one).
#ifndef ZVT_BENCH_PLACEMENT_H
#define ZVT_BENCH_PLACEMENT_H

namespace zvt_bench {

void pin_reader_thread();
void pin_peer_thread();

}  // namespace zvt_bench

#endif  // ZVT_BENCH_PLACEMENT_H
