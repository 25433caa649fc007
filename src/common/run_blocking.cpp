#include "common/run_blocking.hpp"

namespace ostrad::detail {

BlockingCallRegistry::BlockingCallRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

bool BlockingCallRegistry::add(std::weak_ptr<PendingBlockingCall> call) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    // Calls whose thread has ended are gone; a call stays listed while its thread runs.
    std::erase_if(calls_, [](const std::weak_ptr<PendingBlockingCall>& c) { return c.expired(); });
    calls_.push_back(std::move(call));
    return true;
}

void BlockingCallRegistry::shutdown() {
    std::vector<std::shared_ptr<PendingBlockingCall>> live;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (auto& c : calls_) {
            if (auto call = c.lock()) live.push_back(std::move(call));
        }
        calls_.clear();
    }
    for (auto& call : live) call->abandon();
}

}  // namespace ostrad::detail
