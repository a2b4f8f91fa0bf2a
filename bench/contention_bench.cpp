// Many threads through one connection: 1, 2, 4 and 8 threads each make command round trips
// (zvte_send_selftest) on one shared handle for a fixed time, beside two limit loops on the same
// socket that guard the poll-then-transfer round trip with a lock of their own: a plain mutex (what
// the connection uses) and a lock that bounds waiting (after kMaxRetakes consecutive takes by one
// thread while others wait, it goes to a waiter). Each round runs the three ways one after another
// in an order that changes from round to round (way_order.h).
//
//   zvt_contention_bench [seconds per way and round] [rounds]
//
// Prints one tab-separated line per way, thread count and round: "contention", way, threads,
// round, round trips per second, p50, p99 and p999 latency in µs, the fewest and the most round
// trips of one thread, and Jain's fairness index of the per-thread counts (1 when all are equal,
// 1/threads when one thread did everything).

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "placement.h"
#include "transfer.h"
#include "way_order.h"
#include "zvte.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hands the lock to a waiter once one thread has taken it kMaxRetakes times in a row while others
// waited, so that no thread waits for more than about kMaxRetakes round trips of each other.
class BoundedLock {
public:
    static constexpr int kMaxRetakes = 8;

    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        const std::thread::id me = std::this_thread::get_id();
        ++waiting_;
        free_.wait(guard, [&] {
            return !held_ && !(me == last_ && streak_ >= kMaxRetakes && waiting_ > 1);
        });
        --waiting_;
        held_ = true;
        if (me == last_) {
            ++streak_;
        } else {
            last_ = me;
            streak_ = 1;
        }
    }
    void unlock() {
        bool others;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
            others = waiting_ > 0;
        }
        if (others) free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
    int waiting_ = 0;
    std::thread::id last_;
    int streak_ = 0;
};

enum Way { kOurs, kLimitMutex, kLimitBounded, kWays };
static_assert(kWays == 3, "way_at orders three ways");
const char *const kWayNames[kWays] = {"ours", "limit_mutex", "limit_bounded"};

struct Shared {
    zvte_connection *connection;
    std::mutex plain;
    BoundedLock bounded;
};

bool limit_round_trip(const zvte_connection *connection) {
    const uint32_t word = ZVTE_CMD_SELFTEST;
    uint32_t code;
    return zvt_bench::poll_write_full(connection->command_endpoint, &word, sizeof(word)) &&
           zvt_bench::poll_read_full(connection->command_endpoint, &code, sizeof(code)) &&
           code == ZVTE_RESPONSE_OK;
}

bool one_round_trip(Shared &shared, Way way) {
    switch (way) {
    case kOurs:
        return zvte_send_selftest(shared.connection) == 0;
    case kLimitMutex: {
        std::lock_guard<std::mutex> guard(shared.plain);
        return limit_round_trip(shared.connection);
    }
    default: {
        std::lock_guard<BoundedLock> guard(shared.bounded);
        return limit_round_trip(shared.connection);
    }
    }
}

double percentile(const std::vector<uint32_t> &sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t rank = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1)));
    return sorted[rank] / 1000.0;
}

bool run(Shared &shared, Way way, int threads, int round, double seconds) {
    std::vector<std::vector<uint32_t>> latencies(threads);
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<uint32_t> &mine = latencies[t];
            mine.reserve(1 << 16);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const Clock::time_point start = Clock::now();
                if (!one_round_trip(shared, way)) {
                    failed = true;
                    return;
                }
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count()));
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) return false;

    std::vector<uint32_t> all;
    size_t fewest = SIZE_MAX, most = 0;
    double sum = 0, sum_of_squares = 0;
    for (const auto &mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
        fewest = std::min(fewest, mine.size());
        most = std::max(most, mine.size());
        sum += static_cast<double>(mine.size());
        sum_of_squares += static_cast<double>(mine.size()) * static_cast<double>(mine.size());
    }
    std::sort(all.begin(), all.end());
    const double jain = sum_of_squares > 0 ? sum * sum / (threads * sum_of_squares) : 0;
    printf("contention\t%s\t%d\t%d\t%.0f\t%.1f\t%.1f\t%.1f\t%zu\t%zu\t%.3f\n", kWayNames[way],
           threads, round, static_cast<double>(all.size()) / elapsed, percentile(all, 0.50),
           percentile(all, 0.99), percentile(all, 0.999), fewest, most, jain);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.5;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // The threads run wherever the scheduler puts them, as on a device: the fixture pins the
    // calling thread, so its placement is undone before any worker starts.
    cpu_set_t everywhere;
    sched_getaffinity(0, sizeof(everywhere), &everywhere);
    zvt_bench::Link link;
    sched_setaffinity(0, sizeof(everywhere), &everywhere);
    zvt_bench::Responder responder(link.command_peer());
    Shared shared;
    shared.connection = link.connection();
    for (int threads : {1, 2, 4, 8}) {
        for (int round = 0; round < rounds; ++round) {
            for (int step = 0; step < kWays; ++step) {
                const Way way = static_cast<Way>(zvt_bench::way_at(round, step));
                if (!run(shared, way, threads, round, seconds)) {
                    fprintf(stderr, "%s with %d threads: a round trip failed\n", kWayNames[way],
                            threads);
                    return 1;
                }
            }
        }
    }
    return 0;
}
