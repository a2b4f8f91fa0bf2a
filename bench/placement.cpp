/*
 * Settles a reader and peer CPU pair once per process, from the environment or the affinity mask,
 * then binds whichever thread calls in. The hop pin bypasses that pair and reads its own variable
 * on every call.
 */
#include "placement.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zvt_bench {
namespace {

struct Placement {
    // -1 means unpinned: pin_to ignores negative numbers.
    int reader = -1;
    int peer = -1;
};

Placement choose_placement() {
    Placement placement;
    const char *chosen = getenv("ZVT_BENCH_CPUS");
    if (chosen != nullptr && *chosen != '\0') {
        if (sscanf(chosen, "%d,%d", &placement.reader, &placement.peer) != 2) {
            fprintf(stderr, "ZVT_BENCH_CPUS must be \"reader,peer\", not \"%s\"\n", chosen);
            abort();
        }
        return placement;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return placement;
    // Scans downwards, so with CPUs 0-3 allowed the peer gets 3 and the reader 2.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (placement.peer == -1) {
            placement.peer = cpu;
        } else {
            placement.reader = cpu;
            return placement;
        }
    }
    // A lone allowed CPU is already in placement.peer; a fresh pair drops it.
    return Placement{};
}

const Placement &placement() {
    // Kept because pinning narrows the caller's mask: a rescan from a pinned thread would find one
    // CPU.
    static const Placement chosen = choose_placement();
    return chosen;
}

void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Pid 0 is the calling thread; threads it creates later inherit the mask.
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        fprintf(stderr, "sched_setaffinity(%d): %s\n", cpu, strerror(errno));
        abort();
    }
}

}  // namespace

void pin_reader_thread() { pin_to(placement().reader); }

void pin_peer_thread() { pin_to(placement().peer); }

void pin_hop_process() {
    const char *chosen = getenv("ZVT_BENCH_HOP_CPU");
    if (chosen == nullptr || *chosen == '\0') return;
    int cpu = -1;
    if (sscanf(chosen, "%d", &cpu) != 1) {
        fprintf(stderr, "ZVT_BENCH_HOP_CPU must be a CPU number, not \"%s\"\n", chosen);
        abort();
    }
    pin_to(cpu);
}

}  // namespace zvt_bench
