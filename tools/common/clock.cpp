#include "clock.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

namespace zvt_tools {

uint64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Clock::time_point after_seconds(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

std::string format_time(double value, TimeStyle style) {
    char text[48];
    switch (style) {
        case TimeStyle::kUtcNow: {
            timeval now;
            gettimeofday(&now, nullptr);
            tm utc;
            gmtime_r(&now.tv_sec, &utc);
            const size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
            snprintf(text + length, sizeof(text) - length, ".%03dZ",
                     static_cast<int>(now.tv_usec / 1000));
            break;
        }
        case TimeStyle::kSeconds: snprintf(text, sizeof(text), "%g s", value); break;
        case TimeStyle::kMicroseconds: {
            const uint64_t us = static_cast<uint64_t>(value);
            snprintf(text, sizeof(text), "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
            break;
        }
        case TimeStyle::kMilliseconds:
            snprintf(text, sizeof(text), value < 10 ? "%.2f ms" : "%.0f ms", value);
            break;
        case TimeStyle::kJsonMs: snprintf(text, sizeof(text), "%.3f", value); break;
    }
    return text;
}

}  // namespace zvt_tools
