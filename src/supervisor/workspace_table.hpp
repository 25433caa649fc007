// The open workspaces of one relay session.
#pragma once

#include <cstdint>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "sandbox/backend.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

struct WorkspaceEntry {
    sandbox::SandboxHandle handle;
    std::uint16_t port = 0;
};

// The open workspaces of one session, behind an async mutex; shared by the control loop, the
// data-stream acceptor and its handlers. The lock is only ever held for a lookup, an insertion,
// a removal or a take-all, never across I/O.
class WorkspaceTable {
public:
    using Map = std::unordered_map<wsproto::Uuid, WorkspaceEntry>;

    class Locked {
    public:
        Map& operator*() const noexcept { return *map_; }
        Map* operator->() const noexcept { return map_; }

    private:
        friend class WorkspaceTable;
        Locked(AsyncMutex::Guard g, Map* m) : guard_(std::move(g)), map_(m) {}
        AsyncMutex::Guard guard_;
        Map* map_;
    };

    boost::asio::awaitable<Locked> lock();

private:
    AsyncMutex mutex_;
    Map map_;
};

}  // namespace ostrad
