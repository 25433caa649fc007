/*
 * Passes both allocator calls to the platform layer, which acts only on Linux.
 */
#include "common/memory.hpp"

#include "common/platform.hpp"

namespace ostrad {

void return_free_memory() noexcept { platform::trim_heap(); }

void tune_allocator() noexcept { platform::limit_heap_arenas(2); }

}  // namespace ostrad
