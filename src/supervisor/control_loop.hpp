// The control loop of a relay session: it reads the relay's control messages one at a time and
// serves each to its end (opening and closing workspaces, pings) before reading the next.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/byte_stream.hpp"
#include "common/errors.hpp"
#include "common/expected.hpp"
#include "supervisor/context.hpp"
#include "supervisor/control_writer.hpp"
#include "supervisor/workspace_table.hpp"
#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::tunnel {
class MuxStream;
class StreamMux;
}  // namespace ostrad::tunnel

namespace ostrad {

// The state that the handlers of one control loop share.
struct ControlState {
    SupervisorContext& ctx;
    std::shared_ptr<WorkspaceTable> table;
    std::shared_ptr<ControlWriter> writer;
};

// Owns the control stream until the session ends; starts the heartbeat task; ends with Shutdown
// or TunnelDown after stopping every workspace of the session. Never fails.
boost::asio::awaitable<SessionEnd> run_control_loop(SupervisorContext& ctx, tunnel::MuxStream control,
                                                    std::shared_ptr<WorkspaceTable> table,
                                                    wsproto::DaemonId daemon);

// The same loop over any pair of stream halves (the loop's own tests use this form).
boost::asio::awaitable<SessionEnd> run_control_loop_halves(SupervisorContext& ctx, ByteStreamPtr read_half,
                                                           ByteStreamPtr write_half,
                                                           std::shared_ptr<WorkspaceTable> table,
                                                           wsproto::DaemonId daemon);

// Decodes one received frame's payload and acts on it; fails only when it does not decode
// (DaemonError::other "decode relay control message").
boost::asio::awaitable<expected<void, DaemonError>> handle_control_message(ControlState& st,
                                                                           const wsproto::MuxFrame& frame);
boost::asio::awaitable<void> handle_open_workspace(ControlState& st, wsproto::Uuid workspace,
                                                   std::optional<std::string> image,
                                                   std::optional<wsproto::WorkspacePolicy> policy);
boost::asio::awaitable<void> handle_close_workspace(ControlState& st, wsproto::Uuid workspace);
// Takes every entry out of the table, then stops and destroys each one in turn.
boost::asio::awaitable<void> stop_all_workspaces(sandbox::SandboxBackend& backend, WorkspaceTable& table);

}  // namespace ostrad
