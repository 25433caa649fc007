// A WebSocket-over-TLS connection on loopback for the benchmarks, both ends as WsBytes. The client
// end is made as the daemon makes its relay link (tunnel/relay_client.cpp): the relay's TLS client
// settings (tls::configure_client_context), the server verified as "localhost" (name check and
// SNI) against the test CA, the relay WebSocket settings and upgrade request, the client role. The
// server end is a TlsWebSocket in the server role, presenting a certificate of the test CA
// (support/test_certs.hpp) with OpenSSL's default server settings. Each end runs on a strand of
// its own.
#pragma once

#include "tunnel/detail/wsbytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace ostrad::bench {

struct WssEnds {
    std::unique_ptr<tunnel::WsBytes> client;
    std::unique_ptr<tunnel::WsBytes> server;
};

// Connects from a strand of `client_ex`'s worker to `target` (the address `acceptor` listens on,
// or a relay in front of it) while the server end accepts one connection on a strand of the
// acceptor's worker. Throws when a step fails.
boost::asio::awaitable<WssEnds> connect_wss(boost::asio::any_io_executor client_ex,
                                            boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::endpoint target);

// What the latest client handshake settled on, as "TLSv1.3 TLS_AES_256_GCM_SHA384 x25519"
// (version, cipher suite, key-exchange group); empty before the first.
std::string wss_session_text();

}  // namespace ostrad::bench
