/*
 * Ends the process at once, and turns an optional environment string into a runtime worker-thread
 * count, with the processor count as the fallback.
 */
#include "cli/entry.hpp"

#include "common/text.hpp"

#include <ostrad/deploy_settings.hpp>

#include <cstdio>
#include <limits>
#include <string_view>
#include <unistd.h>

namespace ostrad {

void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

expected<std::size_t, std::string> worker_thread_count(const std::optional<std::string>& env_value,
                                                       long online_processors) {
    if (!env_value) return online_processors >= 1 ? static_cast<std::size_t>(online_processors) : 1;
    std::string_view digits = *env_value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        const auto digit = static_cast<std::size_t>(c - '0');
        // The bound keeps n * 10 + digit within size_t. A character below '0' is rejected by the
        // first test before its wrapped digit value can matter.
        if (c < '0' || c > '9' || n > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + digit;
    }
    // A lone "+" leaves no digits and fails just as empty input does, and "0" fails on n == 0;
    // "+007" gives 7.
    if (!ok || n == 0) {
        return unexpected(std::string(deploy::kWorkerThreadsEnv) + " must be a decimal integer above 0, got " +
                          debug_quote(*env_value));
    }
    return n;
}

}  // namespace ostrad
