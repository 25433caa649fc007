// One relay session: authentication, the control loop that opens and closes workspaces on the
// relay's request, heartbeats, and the data streams that reach a workspace's local server. One
// `run_session` call is one session; nothing of it outlives the call.
//
// Cancellation: `run_session` may be dropped at any suspension point (the run command races it
// against a shutdown signal). Every wait in here honours Asio's per-operation cancellation, and
// the tasks that a session spawns own what they use through shared pointers, so dropping the
// session leaves nothing dangling.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "host/config.hpp"
#include "supervisor/context.hpp"

namespace ostrad {

// One relay session from the first connection attempt to its end (the relay path, or the dev
// path against the in-process mock relay).
boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_session(SupervisorContext& ctx);

}  // namespace ostrad
