#include "log.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace zvt_simulator {
namespace {
std::mutex g_log_mutex;
}

void log_line(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(stdout, "zvt_simulator: %s\n", text);
    fflush(stdout);
}

}  // namespace zvt_simulator
