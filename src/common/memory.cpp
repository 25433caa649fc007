#include "common/memory.hpp"

#if defined(__GLIBC__)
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
