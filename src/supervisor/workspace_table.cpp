/*
 * Locking waits for the async mutex, then returns its guard together with the map.
 */
#include "supervisor/workspace_table.hpp"

namespace ostrad {

boost::asio::awaitable<WorkspaceTable::Locked> WorkspaceTable::lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &map_);
}

}  // namespace ostrad
