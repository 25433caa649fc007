#include "tunnel/relay_client.hpp"

#include "common/async.hpp"
#include "common/detail/strand_hop.hpp"

#include "common/text.hpp"
#include "common/tls.hpp"
#include "tunnel/detail/name_lookup.hpp"
#include "tunnel/detail/wsbytes_beast.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <vector>

namespace ostrad::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kSecurePrefix = "wss://";
constexpr std::string_view kPlainPrefix = "ws://";

TunnelError not_loopback(std::string_view host) {
    return TunnelError::connect("refusing plaintext ws:// to non-loopback relay " + debug_quote(host) +
                                ": the session handshake + all workspace traffic would be cleartext. Use "
                                "wss:// (PLAN §6 network adversary).");
}

// The process's TLS client context, configured on the first secure connection and shared by all
// later ones. Built at most once, also under concurrent first connections.
expected<asio::ssl::context*, std::string> tls_context() {
    struct Holder {
        asio::ssl::context ctx{asio::ssl::context::tls_client};
        expected<void, std::string> status;
        Holder() : status(tls::configure_client_context(ctx.native_handle(), tls::Client::Relay)) {}
    };
    static Holder holder;
    if (!holder.status) return unexpected(holder.status.error());
    return &holder.ctx;
}

// The error text of a failed TLS handshake, with the certificate check's reason when that is
// what failed.
std::string tls_failure_text(const error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    return text;
}

// A step of opening the connection that failed. A cancelled step (the caller gave up, as a
// shutdown does) is no failure to connect: it comes back as the cancellation outcome.
TunnelError connect_failure(const error_code& ec, std::string text) {
    if (is_cancellation(ec)) return IoError::from_error_code(ec);
    return TunnelError::connect(std::move(text));
}
TunnelError connect_failure(const error_code& ec) { return connect_failure(ec, ec.message()); }

// The opening runs on the connection's strand, where the caller's cancel is an error value
// (common/detail/strand_hop.hpp): it ends the step under way, and one that came while a step was
// completing ends the opening before the next step. Asked before each step that may wait.
asio::awaitable<bool> gave_up() { return ostrad::detail::cancellation_fired(); }
TunnelError given_up() { return connect_failure(asio::error::operation_aborted); }

struct Target {
    bool secure = false;
    std::string host;          // the host the connection uses (no brackets, percent-decoded)
    std::string port;          // service for the resolver
    std::string host_header;   // host and port as written, without user information
    std::string resource;      // path and query, "/" when the URL has none
};

expected<Target, TunnelError> parse_target(std::string_view url, bool secure) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return unexpected(TunnelError::connect("invalid relay url: " + parsed.error().message()));
    const boost::urls::url_view& u = *parsed;
    Target t;
    t.secure = secure;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); break;
        case boost::urls::host_type::name: t.host = u.host_name(); break;
        default: break;
    }
    if (t.host.empty()) return unexpected(TunnelError::connect("invalid relay url: empty host"));
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(secure ? "443" : "80");
    t.host_header = u.encoded_host_and_port();
    t.resource = u.encoded_target();
    if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
    return t;
}

// The opening handshake with exactly the headers the relay expects, and a reply that must not
// pick a subprotocol (none was offered; Beast would accept one).
template <class Ws>
asio::awaitable<expected<void, TunnelError>> upgrade(Ws& ws, const Target& t) {
    apply_ws_settings(ws);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::connection, "Upgrade");
    }));
    if (co_await gave_up()) co_return unexpected(given_up());
    websocket::response_type res;
    error_code ec;
    co_await ws.async_handshake(res, t.host_header, t.resource, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(connect_failure(ec));
    if (res.find(beast::http::field::sec_websocket_protocol) != res.end()) {
        co_return unexpected(TunnelError::connect("server sent a subprotocol but none was requested"));
    }
    co_return expected<void, TunnelError>{};
}

// Resolves and connects; for a plain URL only loopback addresses are used, whatever the name
// resolves to.
asio::awaitable<expected<void, TunnelError>> connect_tcp(beast::tcp_stream& stream, const Target& t) {
    // Not Asio's resolver: a shutdown must be able to walk away from a lookup that stalls.
    if (co_await gave_up()) co_return unexpected(given_up());
    auto resolving = resolve_endpoints(t.host, t.port);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return unexpected(connect_failure(resolved.error()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& endpoint : *resolved) {
        if (t.secure || endpoint.address().is_loopback()) endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) {
        if (!t.secure) co_return unexpected(not_loopback(t.host));
        co_return unexpected(TunnelError::connect("no address found for " + t.host));
    }
    if (co_await gave_up()) co_return unexpected(given_up());
    error_code ec;
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(connect_failure(ec));
    // Heartbeats, window updates and other small frames must leave at once instead of waiting
    // (Nagle) for the acknowledgement of earlier bytes. Only latency depends on it, so a refusal
    // is not a reason to give up the connection.
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return expected<void, TunnelError>{};
}

asio::awaitable<expected<std::unique_ptr<WsBytes>, TunnelError>> open_websocket(const Target& t,
                                                                                 const asio::any_io_executor& strand) {
    if (!t.secure) {
        PlainWebSocket ws(strand);
        if (auto c = co_await connect_tcp(beast::get_lowest_layer(ws), t); !c) co_return unexpected(std::move(c).error());
        if (auto u = co_await upgrade(ws, t); !u) co_return unexpected(std::move(u).error());
        co_return make_ws_bytes(std::move(ws));
    }
    auto ctx = tls_context();
    if (!ctx) co_return unexpected(TunnelError::connect(ctx.error()));
    TlsWebSocket ws(strand, **ctx);
    if (auto c = co_await connect_tcp(beast::get_lowest_layer(ws), t); !c) co_return unexpected(std::move(c).error());
    auto& tls_stream = ws.next_layer().next_layer();  // the ssl::stream under the transport
    SSL* ssl = tls_stream.native_handle();
    if (auto h = tls::set_peer_host(ssl, t.host); !h) co_return unexpected(TunnelError::connect(h.error()));
    if (co_await gave_up()) co_return unexpected(given_up());
    error_code ec;
    co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(connect_failure(ec, tls_failure_text(ec, ssl)));
    if (auto u = co_await upgrade(ws, t); !u) co_return unexpected(std::move(u).error());
    co_return make_ws_bytes(std::move(ws));
}

// The authenticated connection, as its strand hands it back (a result that crosses strands is
// default-constructible).
struct Opened {
    std::unique_ptr<WsBytes> bytes;
    std::optional<Assigned> assigned;
};

// Connection, TLS, WebSocket upgrade and session handshake, all on the connection's strand
// (`strand` is where this runs): the transports' own completions run there, so nothing of the
// connection is touched from two strands at once.
asio::awaitable<expected<Opened, TunnelError>> open_and_authenticate(Target t, asio::any_io_executor strand,
                                                                     wsproto::DaemonId daemon_id,
                                                                     const Identity& identity) {
    auto bytes = co_await open_websocket(t, strand);
    if (!bytes) co_return unexpected(std::move(bytes).error());
    // The handshake's reads and writes end at a cancel themselves (the adapter asks before each wait).
    auto assigned = co_await session_handshake(**bytes, daemon_id, identity);
    if (!assigned) co_return unexpected(std::move(assigned).error());
    co_return Opened{std::move(*bytes), std::move(*assigned)};
}

}  // namespace

expected<void, TunnelError> check_relay_url(std::string_view url) {
    if (url.starts_with(kSecurePrefix)) return {};
    if (!url.starts_with(kPlainPrefix)) {
        return unexpected(TunnelError::connect("relay url must be ws(s)://, got " + std::string(url)));
    }
    std::string_view rest = url.substr(kPlainPrefix.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host_port = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host_port = authority.substr(at + 1);
    const auto no_host = [&] { return unexpected(TunnelError::connect("relay url has no host: " + std::string(url))); };
    if (host_port.empty()) return no_host();
    std::string_view host;
    if (host_port.front() == '[') {
        std::string_view inner = host_port.substr(1);
        host = inner.substr(0, inner.find(']'));
    } else {
        host = host_port.substr(0, host_port.find(':'));
    }
    if (host.empty()) return no_host();
    if (!is_loopback_host(host)) return unexpected(not_loopback(host));
    return {};
}

asio::awaitable<expected<RelaySession, TunnelError>> connect_relay(std::string url, wsproto::DaemonId daemon_id,
                                                                   const Identity& identity) {
    if (auto ok = check_relay_url(url); !ok) co_return unexpected(std::move(ok).error());
    const bool secure = url.starts_with(kSecurePrefix);
    auto target = parse_target(url, secure);
    if (!target) co_return unexpected(std::move(target).error());
    // The textual rule above looked at the URL as written; the connection uses the host as the
    // URL parser reads it, so the loopback rule is applied to that host as well.
    if (!secure && !is_loopback_host(target->host)) co_return unexpected(not_loopback(target->host));

    // The connection's strand sits on the runtime itself, not inside the caller's strand, so its
    // I/O runs in parallel with the session that awaits it.
    const auto strand = asio::any_io_executor(asio::make_strand(runtime_executor(co_await asio::this_coro::executor)));
    auto opening = open_and_authenticate(std::move(*target), strand, daemon_id, identity);
    auto on_strand = ostrad::detail::run_on_strand(strand, std::move(opening));
    auto opened = co_await std::move(on_strand);
    if (!opened) co_return unexpected(std::move(opened).error());

    // Whatever the relay sent after its outcome is still buffered in the adapter: the
    // multiplexer reads it first.
    StreamMux mux = start_mux(std::move(opened->bytes), MuxMode::Client);
    co_return RelaySession{std::move(mux), std::move(*opened->assigned)};
}

}  // namespace ostrad::tunnel
