#include "supervisor/control_writer.hpp"

#include "tunnel/frames.hpp"

namespace ostrad {

boost::asio::awaitable<expected<void, tunnel::TunnelError>> ControlWriter::write(const wsproto::MuxFrame& frame) {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return co_await tunnel::write_frame(*half_, frame);
}

}  // namespace ostrad
