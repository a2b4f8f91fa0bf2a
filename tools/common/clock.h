// The tools' clocks, and the one formatter of the times they print.
#ifndef ZVT_TOOLS_CLOCK_H
#define ZVT_TOOLS_CLOCK_H

#include <stdint.h>

#include <chrono>
#include <string>

namespace zvt_tools {

using Clock = std::chrono::steady_clock;

// Microseconds of the monotonic clock.
uint64_t monotonic_us();
double elapsed_ms(Clock::time_point start);
Clock::time_point after_seconds(double seconds);

enum class TimeStyle {
    kUtcNow,        // the wall clock now, UTC to the millisecond: "2026-12-24T04:00:16.123Z"
    kSeconds,       // seconds, as a person gives them: "0.5 s", "10 s"
    kMicroseconds,  // microseconds as seconds with six decimals: "1.000123"
    kMilliseconds,  // "0.21 ms" below 10 ms, "250 ms" above
    kJsonMs,        // milliseconds with three decimals, for JSON: "0.210"
};
// value: seconds, microseconds or milliseconds as the style names; ignored for kUtcNow.
std::string format_time(double value, TimeStyle style);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_CLOCK_H
