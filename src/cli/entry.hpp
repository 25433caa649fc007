// The process entry's own pieces beside main_async (cli/dispatch.hpp): the exit statuses, the
// immediate end of the process, and the number of runtime worker threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace ostrad {

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Flushes stdio and ends the process at once with `status`, without running destructors or
// joining the runtime's threads (which may be running this very call).
[[noreturn]] void exit_now(int status);

// The number of runtime worker threads: `env_value` (the worker-count variable, nullopt when
// unset) must be a decimal integer above 0 with at most one leading "+"; unset, the online
// processor count, or 1 when that count is unknown (below 1). The error names the variable.
expected<std::size_t, std::string> worker_thread_count(const std::optional<std::string>& env_value,
                                                       long online_processors);

}  // namespace ostrad
