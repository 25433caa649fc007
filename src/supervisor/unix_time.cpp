#include "supervisor/unix_time.hpp"

#include <algorithm>
#include <limits>

namespace ostrad {

std::int64_t unix_secs_of(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    // system_clock's representation holds at most 2^63-1 ticks, so the whole seconds fit too.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : std::min<std::int64_t>(secs, std::numeric_limits<std::int64_t>::max());
}

std::int64_t unix_now_secs() { return unix_secs_of(std::chrono::system_clock::now()); }

}  // namespace ostrad
