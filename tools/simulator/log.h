// The simulator's log: one readable line per exchange on standard output, written whole under a
// lock so that the command and event threads never interleave within a line.
#ifndef ZVT_SIMULATOR_LOG_H
#define ZVT_SIMULATOR_LOG_H

namespace zvt_simulator {

// Prints "zvt_simulator: ", the UTC time ("2026-12-24T04:00:16.123Z"), a space and the
// formatted text as one line, then flushes.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_LOG_H
