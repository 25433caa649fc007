// The control stream's write half, shared by the heartbeat task and the control loop's answers,
// and the answer to an open request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// The write half of the control stream behind an async mutex. Every writer holds the lock for
// exactly one whole frame, so heartbeats and acknowledgements never interleave.
class ControlWriter {
public:
    explicit ControlWriter(ByteStreamPtr write_half) : half_(std::move(write_half)) {}

    // Locks (waiting for another writer), writes the frame, unlocks.
    boost::asio::awaitable<expected<void, tunnel::TunnelError>> write(const wsproto::MuxFrame& frame);

private:
    AsyncMutex mutex_;
    ByteStreamPtr half_;
};

// Encodes and writes one WorkspaceOpened; failures are logged, never returned.
boost::asio::awaitable<void> send_workspace_opened(wsproto::Uuid workspace, bool ok,
                                                   std::optional<std::string> reason,
                                                   std::shared_ptr<ControlWriter> writer);

}  // namespace ostrad
