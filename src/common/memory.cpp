#include "common/memory.hpp"

// <malloc.h> first: `__GLIBC__` is defined by the C library's own headers, so testing it before
// any of them is included is always false (and silently turned both calls below into no-ops).
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace ostrad {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

void tune_allocator() noexcept {
#if defined(__GLIBC__)
    (void)::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace ostrad
