#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

namespace zvt_simulator {
namespace {
std::mutex g_log_mutex;

// "2026-12-24T04:00:16.123Z": UTC to the millisecond, so that lines from the simulator, the
// library's log and a client can be put side by side.
void timestamp(char *text, size_t size) {
    timeval now;
    gettimeofday(&now, nullptr);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    const size_t length = strftime(text, size, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, size - length, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
}
}  // namespace

void log_line(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char when[40];
    timestamp(when, sizeof(when));
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(stdout, "zvt_simulator: %s %s\n", when, text);
    fflush(stdout);
}

}  // namespace zvt_simulator
