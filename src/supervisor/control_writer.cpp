/*
 * Serializes writes to the control stream and sends the answer to an open request, logging
 * failures instead of returning them.
 */
#include "supervisor/control_writer.hpp"

#include "common/log.hpp"
#include "tunnel/frames.hpp"
#include "wsproto/control.hpp"

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";

}  // namespace

boost::asio::awaitable<expected<void, tunnel::TunnelError>> ControlWriter::write(const wsproto::MuxFrame& frame) {
    // The guard lives until the coroutine returns, so the lock covers the entire write_frame call
    // and a concurrent writer waits until the whole frame is out.
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return co_await tunnel::write_frame(*half_, frame);
}

boost::asio::awaitable<void> send_workspace_opened(wsproto::Uuid workspace, bool ok,
                                                   std::optional<std::string> reason,
                                                   std::shared_ptr<ControlWriter> writer) {
    auto frame = wsproto::encode_control(wsproto::WorkspaceOpened{workspace, ok, std::move(reason)});
    if (!frame) {
        OSTRAD_WARN(kTarget, "encode WorkspaceOpened ack failed", {"workspace", workspace.to_string()},
                    {"error", frame.error().to_string()});
        co_return;
    }
    auto written = co_await writer->write(*frame);
    // A cancelled write is dropped silently; only other write errors are logged.
    if (!written && !is_cancellation(written.error())) {
        OSTRAD_WARN(kTarget, "send WorkspaceOpened ack failed", {"workspace", workspace.to_string()},
                    {"error", written.error().to_string()});
    }
}

}  // namespace ostrad
