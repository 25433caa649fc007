// Returning freed heap memory to the operating system.
#pragma once

namespace ostrad {

// Hands the free pages of every malloc arena back to the operating system. The allocator keeps
// memory that a busy session freed (each worker thread has an arena of its own), so without this
// a daemon that once served a burst of streams would stay at its peak size while idle. Cheap
// enough to call once per session; a no-op where the C library has no such call.
void return_free_memory() noexcept;

// Called once at process start, before any thread: at most two malloc arenas. By default every
// worker thread that allocates gets an arena of its own, and each keeps the free space that a burst
// of streams left in it (holes between live blocks that trimming cannot hand back), so an idle
// daemon that once served a burst stayed several MiB above its starting size.
void tune_allocator() noexcept;

}  // namespace ostrad
