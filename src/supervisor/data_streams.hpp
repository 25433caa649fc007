// The data streams of a relay session: health replies and the byte proxy to a workspace's local
// server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/errors.hpp"
#include "common/expected.hpp"
#include "supervisor/workspace_table.hpp"

namespace ostrad::tunnel {
class MuxStream;
class StreamMux;
}  // namespace ostrad::tunnel

namespace ostrad {

// Accepts every inbound stream of `mux` and serves each in a detached task of its own, until the
// connection has closed. `mux` is usually an aliasing pointer into the session's RelaySession,
// so the acceptor keeps the session's connection alive while it runs.
boost::asio::awaitable<void> accept_data_streams(std::shared_ptr<tunnel::StreamMux> mux, std::string version,
                                                 std::shared_ptr<WorkspaceTable> table, std::int64_t started);

// Serves one data stream: a health reply, a two-way byte proxy to a workspace's loopback port,
// or a close frame. Logs its own failures.
boost::asio::awaitable<void> handle_data_stream(tunnel::MuxStream stream, std::string version,
                                                std::shared_ptr<WorkspaceTable> table, std::int64_t started);

// The proxy between one data stream (stream number `n` in its frames) and a connected TCP socket
// of the caller's choosing; exposed for the throughput benchmark.
boost::asio::awaitable<expected<void, DaemonError>> proxy_data_stream(tunnel::MuxStream stream, std::uint32_t n,
                                                                      std::uint16_t port);

}  // namespace ostrad
