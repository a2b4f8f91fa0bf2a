// Allocations past the ceiling fail in the fuzz targets (they are linked with --wrap=malloc), so
// that a length word from the daemon reaches the byte-buffer receive's -ENOMEM path instead of
// asking for gigabytes. Everything else goes to the sanitizer's allocator unchanged.
#include <errno.h>
#include <stddef.h>

#include "fuzz_support.h"

extern "C" void *__real_malloc(size_t size);

extern "C" void *__wrap_malloc(size_t size) {
    if (size > zvt_fuzz::kAllocationCeiling) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}
