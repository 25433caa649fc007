// The relay link: URL rules, the WebSocket connection (TLS for wss://), the session handshake and
// the multiplexer on top.
#pragma once

#include "common/expected.hpp"
#include "common/identity.hpp"
#include "common/url_rules.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/session_handshake.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/ids.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace ostrad::tunnel {

// What connect_relay hands to the relay session: the client-mode multiplexer, whose driver owns
// the WebSocket connection, and what the relay assigned (always the claimed daemon id).
struct RelaySession {
    StreamMux mux;
    Assigned assigned;
};

// "localhost" in any letter case, a dotted-decimal IPv4 address in 127.0.0.0/8, or ::1.
using ostrad::is_loopback_host;

// The URL rules: the scheme is exactly "ws://" or "wss://"; a ws:// URL must name a loopback
// host. Fails with `Connect` and the fixed texts; a wss:// URL always passes.
expected<void, TunnelError> check_relay_url(std::string_view url);

// Connects to the relay, proves the daemon's identity and starts the multiplexer in client mode.
// No step has a time limit; the caller may abandon the call wherever it waits, which closes the
// connection. Errors: `Connect` for the URL rules and any failure to open the WebSocket (TLS
// included); the session handshake's `Rejected`, `Auth`, `Proto` and `Io` unchanged.
boost::asio::awaitable<expected<RelaySession, TunnelError>> connect_relay(std::string url,
                                                                          wsproto::DaemonId daemon_id,
                                                                          const Identity& identity);

}  // namespace ostrad::tunnel
