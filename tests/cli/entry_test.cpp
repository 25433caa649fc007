// The worker-count rule of the process entry.
#include "cli/entry.hpp"

#include <gtest/gtest.h>

namespace ostrad {
namespace {

// When unset, the count is the online processor count with a floor of 1, so -1 and 0 give 1. When
// set, the value must be decimal digits with at most one leading '+'. Leading zeros are allowed,
// but spaces are not. The value must be above zero and fit the count type; otherwise the error
// starts with the fixed text.
TEST(WorkerThreads, CountFromVariableOrProcessors) {
    struct Case { std::optional<std::string> value; long online; std::optional<std::size_t> count; };
    const Case cases[] = {
        {std::nullopt, 8, 8},
        {std::nullopt, 1, 1},
        {std::nullopt, -1, 1},  // the count cannot be read
        {std::nullopt, 0, 1},
        {"4", 8, 4},
        {"+4", 8, 4},
        {"0012", 8, 12},
        {"0", 8, std::nullopt},
        {"+0", 8, std::nullopt},
        {"+", 8, std::nullopt},
        {"++4", 8, std::nullopt},
        {"-4", 8, std::nullopt},
        {" 4", 8, std::nullopt},
        {"4 ", 8, std::nullopt},
        {"4x", 8, std::nullopt},
        {"", 8, std::nullopt},
        {"18446744073709551616", 8, std::nullopt},  // one above the largest count
    };
    for (const auto& c : cases) {
        const auto r = worker_thread_count(c.value, c.online);
        const std::string label = c.value ? *c.value : "(unset)";
        if (c.count) {
            ASSERT_TRUE(r.has_value()) << label;
            EXPECT_EQ(*r, *c.count) << label;
        } else {
            ASSERT_FALSE(r.has_value()) << label;
            EXPECT_TRUE(r.error().starts_with("OSTRAD_WORKER_THREADS must be a decimal integer above 0")) << r.error();
        }
    }
    // The largest accepted value, one below the overflowing case that is refused.
    EXPECT_EQ(*worker_thread_count("18446744073709551615", 1), 18446744073709551615u);
}

}  // namespace
}  // namespace ostrad
