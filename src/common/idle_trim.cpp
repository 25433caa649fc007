#include "common/idle_trim.hpp"

#include "common/memory.hpp"

#include <boost/asio/steady_timer.hpp>

namespace ostrad {

std::shared_ptr<IdleTrim> IdleTrim::create(boost::asio::any_io_executor ex, std::chrono::milliseconds quiet,
                                           Trim trim) {
    if (!trim) trim = &return_free_memory;
    return std::shared_ptr<IdleTrim>(new IdleTrim(std::move(ex), quiet, std::move(trim)));
}

IdleTrim::IdleTrim(boost::asio::any_io_executor ex, std::chrono::milliseconds quiet, Trim trim)
    : ex_(std::move(ex)), quiet_(quiet), trim_(std::move(trim)) {}

void IdleTrim::begin() noexcept { running_.fetch_add(1); }

void IdleTrim::end() {
    if (running_.fetch_sub(1) != 1) return;
    if (armed_.exchange(true)) return;  // a quiet spell is already timed
    auto timer = std::make_shared<boost::asio::steady_timer>(ex_, quiet_);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
        // Disarmed before looking at the count: work that ends after this load arms a new spell.
        self->armed_.store(false);
        if (!ec && self->running_.load() == 0) self->trim_();
    });
}

}  // namespace ostrad
