/*
 * Heap probe for the benchmarks: counts the heap blocks that one thread allocates between
 * zvt_heap_probe_begin() and zvt_heap_probe_end(), and which of them are still live at the end.
 *
 * The probe is a shared library that defines malloc, calloc, realloc and free and forwards them to
 * the C library; it takes effect when it is linked into the program ahead of the C library or
 * loaded with LD_PRELOAD (the JVM benchmarks). Only blocks from the thread that opened the probe
 * are counted, whichever thread frees them, so the JVM's compiler and collector threads stay out
 * of the figures. Host-only: it forwards to glibc's __libc_* entry points.
 */
#ifndef ZVT_HEAP_PROBE_H
#define ZVT_HEAP_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zvt_heap_stats {
    uint64_t peak_bytes;   /* most bytes live at one time in counted blocks */
    uint64_t live_bytes;   /* bytes of counted blocks not yet freed at the end */
    uint64_t allocations;  /* counted malloc, calloc and realloc calls */
    int overflow;          /* 1 when more blocks were live than the probe can track */
} zvt_heap_stats;

/* 1 when the program's malloc is the probe's (it is interposed), else 0. */
int zvt_heap_probe_installed(void);

/* Starts counting the calling thread's allocations, from zero. */
void zvt_heap_probe_begin(void);

/* Stops counting and returns the figures since zvt_heap_probe_begin(). */
zvt_heap_stats zvt_heap_probe_end(void);

#ifdef __cplusplus
}
#endif

#endif /* ZVT_HEAP_PROBE_H */
