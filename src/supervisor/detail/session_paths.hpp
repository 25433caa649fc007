// The two paths of run_session (session.cpp), each in a translation unit of its own.
#pragma once

#include "supervisor/session.hpp"

namespace ostrad {

// The relay path: connect_relay, "tunnel.auth", the control stream, the data-stream acceptor and
// the control loop.
boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_relay_session(SupervisorContext& ctx);

// The dev path: the in-process mock relay, the dev relay reader and the dev heartbeat loop.
boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_dev_session(SupervisorContext& ctx);

}  // namespace ostrad
