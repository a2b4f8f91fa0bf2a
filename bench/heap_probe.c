/* Heap probe: malloc, calloc, realloc and free forwarded to the C library, with the blocks of one
 * counting thread kept in a small table so that their peak and remaining bytes can be reported. */

#include "heap_probe.h"

#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#define PROBE_EXPORT __attribute__((visibility("default")))

/* glibc's own allocator entry points, which the definitions below forward to. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void __libc_free(void *pointer);

/* Enough for every block the measured code holds at one time; more sets the overflow flag. */
#define SLOT_COUNT 1024

typedef struct slot {
    void *pointer;
    size_t size;
} slot;

static slot g_slots[SLOT_COUNT];
/* Slots in use lie below this mark; read without the lock to keep free() cheap when it is 0. */
static atomic_size_t g_slot_end;
static atomic_flag g_lock = ATOMIC_FLAG_INIT;
static uint64_t g_live;
static uint64_t g_peak;
static uint64_t g_allocations;
static int g_overflow;

/* Initial-exec: the probe is loaded at start-up, and a dynamic TLS access could call malloc. */
static _Thread_local int t_counting __attribute__((tls_model("initial-exec")));
static _Thread_local int t_seen __attribute__((tls_model("initial-exec")));

static void lock(void) {
    while (atomic_flag_test_and_set_explicit(&g_lock, memory_order_acquire)) {
    }
}

static void unlock(void) { atomic_flag_clear_explicit(&g_lock, memory_order_release); }

static void track(void *pointer, size_t size) {
    if (pointer == NULL) return;
    lock();
    size_t end = atomic_load_explicit(&g_slot_end, memory_order_relaxed);
    size_t index = 0;
    while (index < end && g_slots[index].pointer != NULL) ++index;
    if (index == SLOT_COUNT) {
        g_overflow = 1;
    } else {
        g_slots[index].pointer = pointer;
        g_slots[index].size = size;
        if (index == end) atomic_store_explicit(&g_slot_end, end + 1, memory_order_relaxed);
        g_live += size;
        if (g_live > g_peak) g_peak = g_live;
    }
    ++g_allocations;
    unlock();
}

static void untrack(void *pointer) {
    if (pointer == NULL || atomic_load_explicit(&g_slot_end, memory_order_relaxed) == 0) return;
    lock();
    size_t end = atomic_load_explicit(&g_slot_end, memory_order_relaxed);
    for (size_t index = 0; index < end; ++index) {
        if (g_slots[index].pointer != pointer) continue;
        g_live -= g_slots[index].size;
        g_slots[index].pointer = NULL;
        while (end > 0 && g_slots[end - 1].pointer == NULL) --end;
        atomic_store_explicit(&g_slot_end, end, memory_order_relaxed);
        break;
    }
    unlock();
}

PROBE_EXPORT void *malloc(size_t size) {
    void *pointer = __libc_malloc(size);
    t_seen = 1;
    if (t_counting) track(pointer, size);
    return pointer;
}

PROBE_EXPORT void *calloc(size_t count, size_t size) {
    void *pointer = __libc_calloc(count, size);
    if (t_counting) track(pointer, count * size);
    return pointer;
}

PROBE_EXPORT void *realloc(void *pointer, size_t size) {
    void *moved = __libc_realloc(pointer, size);
    if (moved != NULL || size == 0) untrack(pointer);
    if (t_counting) track(moved, size);
    return moved;
}

PROBE_EXPORT void free(void *pointer) {
    untrack(pointer);
    __libc_free(pointer);
}

PROBE_EXPORT int zvt_heap_probe_installed(void) {
    /* Through a volatile pointer, so that the compiler keeps the call to the global malloc. */
    void *(*volatile allocate)(size_t) = malloc;
    void (*volatile release)(void *) = free;
    t_seen = 0;
    void *block = allocate(1);
    release(block);
    return t_seen;
}

PROBE_EXPORT void zvt_heap_probe_begin(void) {
    lock();
    memset(g_slots, 0, sizeof(g_slots));
    atomic_store_explicit(&g_slot_end, 0, memory_order_relaxed);
    g_live = 0;
    g_peak = 0;
    g_allocations = 0;
    g_overflow = 0;
    unlock();
    t_counting = 1;
}

PROBE_EXPORT zvt_heap_stats zvt_heap_probe_end(void) {
    t_counting = 0;
    lock();
    zvt_heap_stats stats = {g_peak, g_live, g_allocations, g_overflow};
    unlock();
    return stats;
}
