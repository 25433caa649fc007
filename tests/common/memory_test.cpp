// The allocator settings of the daemon's process: at most two malloc arenas, and free heap pages
// handed back to the system between sessions. Both are glibc calls; under AddressSanitizer its own
// allocator replaces malloc and neither setting means anything.
#include "common/memory.hpp"

#include <gtest/gtest.h>

#include "support/sanitizers.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#if OSTRAD_ASAN
#define OSTRAD_GLIBC_MALLOC 0
#elif defined(__GLIBC__)
#define OSTRAD_GLIBC_MALLOC 1
#else
#define OSTRAD_GLIBC_MALLOC 0
#endif

namespace ostrad {
namespace {

#if OSTRAD_GLIBC_MALLOC

// The number of arenas malloc has made so far (each is one <heap> in malloc_info's report).
int arena_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    if (f == nullptr) return -1;
    ::malloc_info(0, f);
    std::fclose(f);
    int n = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(text);
    return n;
}

// This process's private resident memory in KiB.
long rss_anon_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return -1;
}

// Threads that allocate while all of them are alive: without the cap, each new thread gets an
// arena of its own.
TEST(Allocator, TuneAllocatorCapsTheArenasOfNewThreads) {
    const int before = arena_count();
    ASSERT_GT(before, 0);
    tune_allocator();

    constexpr int kThreads = 6;
    std::latch allocated(kThreads);
    std::latch counted(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            void* volatile p = std::malloc(256);
            allocated.count_down();
            counted.wait();
            std::free(p);
        });
    }
    allocated.wait();
    const int during = arena_count();
    counted.count_down();
    for (auto& t : threads) t.join();
    EXPECT_LE(during, std::max(before, 2));
}

// Freed blocks below a live one stay resident (the heap's top cannot shrink past the live block)
// until the free pages are handed back.
TEST(Allocator, ReturnFreeMemoryReleasesFreedPagesBelowALiveBlock) {
    constexpr std::size_t kBlocks = 4096;
    constexpr std::size_t kBlockSize = 4000;  // 16 MiB in all, far below the mmap threshold
    std::vector<void*> blocks(kBlocks);
    for (auto& b : blocks) {
        b = std::malloc(kBlockSize);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5a, kBlockSize);
    }
    // The last block stays: it lies above the others, between them and the heap's top.
    void* const pin = blocks.back();
    blocks.pop_back();
    for (auto* b : blocks) ASSERT_LT(b, pin);
    for (auto* b : blocks) std::free(b);

    const long held = rss_anon_kib();
    return_free_memory();
    const long after = rss_anon_kib();
    std::free(pin);
    ASSERT_GT(held, 0);
    EXPECT_GE(held - after, 8 * 1024) << "held " << held << " KiB, after " << after << " KiB";
}

#else

TEST(Allocator, NotGlibcMalloc) { GTEST_SKIP() << "the allocator settings apply to glibc's malloc only"; }

#endif

}  // namespace
}  // namespace ostrad
