// The clock reading that heartbeats, health replies and audit records carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrad {

// Whole seconds since the Unix epoch; 0 before it; capped at the largest signed 64-bit value.
std::int64_t unix_now_secs();
// The same rule for a given clock reading (exposed for tests).
std::int64_t unix_secs_of(std::chrono::system_clock::time_point now);

}  // namespace ostrad
