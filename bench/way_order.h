// The order in which a benchmark round runs its three ways side by side.
#ifndef ZVT_BENCH_WAY_ORDER_H
#define ZVT_BENCH_WAY_ORDER_H

#include <stddef.h>

namespace zvt_bench {

// The way that runs at step (0 to 2) of a round: the rounds go through the six orders in turn,
// so that over every six rounds each way runs first, second and third equally often and comes
// straight after each of the other two equally often. A way meets the socket and the caches as
// the way before it left them; a plain rotation (0 1 2, 1 2 0, 2 0 1) runs way 2 after way 1
// twice as often as way 0 after way 1.
inline size_t way_at(size_t round, size_t step) {
    static constexpr unsigned char kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                                    {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    return kOrders[round % 6][step];
}

}  // namespace zvt_bench

#endif  // ZVT_BENCH_WAY_ORDER_H
