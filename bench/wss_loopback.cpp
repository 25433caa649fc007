#include "wss_loopback.hpp"

#include "common/async.hpp"
#include "common/tls.hpp"
#include "support/test_certs.hpp"
#include "tunnel/detail/wsbytes_beast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <openssl/ssl.h>

#include <mutex>
#include <stdexcept>

namespace ostrad::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using tunnel::TlsWebSocket;
using tunnel::WsBytes;

// The test CA and the two TLS contexts, made once per process. The client context is the
// daemon's relay context; the CA is added to the roots every client context trusts.
struct Contexts {
    asio::ssl::context client{asio::ssl::context::tls_client};
    asio::ssl::context server{asio::ssl::context::tls_server};
    Contexts() {
        test::configure_test_tls(client.native_handle(), server.native_handle());
        // The server picks the cipher. Go's server prefers AES-128-GCM (its order cannot be
        // changed for TLS 1.3), OpenSSL's AES-256-GCM, about a third slower here: this server
        // prefers what Go's does, so that both figures pay for the same cipher.
        if (SSL_CTX_set_ciphersuites(server.native_handle(),
                                     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
            throw std::runtime_error("wss server context: cipher suites refused");
        SSL_CTX_set_options(server.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
};

Contexts& contexts() {
    static Contexts c;
    return c;
}

std::mutex session_mu;
std::string session_text;

void note_session(SSL* ssl) {
    const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    std::string text = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) + " " + (group ? group : "?");
    std::lock_guard lk(session_mu);
    session_text = std::move(text);
}

asio::awaitable<std::unique_ptr<WsBytes>> client_end(asio::any_io_executor ex, tcp::endpoint target) {
    TlsWebSocket ws(asio::make_strand(runtime_executor(ex)), contexts().client);
    auto& tcp_stream = beast::get_lowest_layer(ws);
    co_await tcp_stream.async_connect(target, asio::use_awaitable);
    tcp_stream.socket().set_option(tcp::no_delay(true));
    auto& tls_stream = ws.next_layer().next_layer();
    SSL* ssl = tls_stream.native_handle();
    if (auto h = tls::set_peer_host(ssl, "localhost"); !h) throw std::runtime_error("wss client: " + h.error());
    co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    if (SSL_get_verify_result(ssl) != X509_V_OK) throw std::runtime_error("wss client: server not verified");
    note_session(ssl);
    tunnel::apply_ws_settings(ws);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::connection, "Upgrade");
    }));
    const std::string host = "localhost:" + std::to_string(target.port());
    co_await ws.async_handshake(host, "/", asio::use_awaitable);
    co_return tunnel::make_ws_bytes(std::move(ws));
}

asio::awaitable<std::unique_ptr<WsBytes>> server_end(tcp::acceptor& acceptor) {
    tcp::socket sock(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(sock, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    TlsWebSocket ws(std::move(sock), contexts().server);
    co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    tunnel::apply_ws_settings(ws);
    co_await ws.async_accept(asio::use_awaitable);
    co_return tunnel::make_ws_bytes(std::move(ws), beast::role_type::server);
}

}  // namespace

asio::awaitable<WssEnds> connect_wss(asio::any_io_executor client_ex, tcp::acceptor& acceptor, tcp::endpoint target) {
    contexts();
    try {
        auto server = asio::co_spawn(acceptor.get_executor(), server_end(acceptor), asio::use_awaitable);
        auto both_ends = client_end(client_ex, target) && std::move(server);
        auto [client_io, server_io] = co_await std::move(both_ends);
        co_return WssEnds{std::move(client_io), std::move(server_io)};
    } catch (const asio::multiple_exceptions& e) {
        // When one end fails the other usually does too; the first failure is the one that tells.
        std::rethrow_exception(e.first_exception());
    }
}

std::string wss_session_text() {
    std::lock_guard lk(session_mu);
    return session_text;
}

}  // namespace ostrad::bench
