// The daemon's one HTTP client: HTTP/1.1 over libcurl, for the control plane (enrollment), the
// update manifest and the downloaded executable.
//
// - Only http and https are fetched, on every redirect hop too; plain http only to loopback hosts.
// - Redirects are followed by our own loop: at most 10; 301/302 turn a POST into a GET, 303 turns
//   every method but GET/HEAD into a GET; 307/308 keep method and body; 300 and 304 are returned,
//   and so is a redirect whose Location is missing or cannot be parsed.
// - Plain http (to loopback) never goes through a proxy. https takes its proxy from the
//   environment (https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY, no_proxy / NO_PROXY).
// - No time limits; a transfer ends when the peer ends it, fails, or its caller walks away: the
//   awaiting operation is cancelled (Asio per-operation cancellation; the await then throws
//   operation_aborted at once) or the caller's io_context shuts down.
// - Every transfer runs on a thread of its own (run_blocking), never on the runtime's threads; a
//   transfer whose caller has gone is stopped, and delivers nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "common/secret.hpp"

namespace ostrad::http {

struct Header {
    std::string name;
    std::string value;
};

// What to do with a reply body longer than the cap.
enum class OverCap {
    // Keep the first `body_cap` bytes, read the rest and only count it.
    Count,
    // When the final reply announces a Content-Length above the cap, stop as its headers end,
    // before a byte of its body is awaited: the response comes back with `body_skipped` set and
    // an empty body.
    SkipIfAnnounced,
};

inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
inline constexpr int kMaxRedirects = 10;

struct Response {
    int status = 0;
    std::string final_url;                        // the URL of the last hop
    std::vector<Header> headers;                  // the final reply's headers, in order
    std::optional<std::uint64_t> content_length;  // as the final reply announced it
    std::string body;                             // at most `body_cap` bytes of the body
    std::uint64_t body_length = 0;                // every body byte received, stored or not
    bool body_skipped = false;                    // see OverCap::SkipIfAnnounced

    bool body_truncated() const noexcept { return body_length > body.size(); }
    // The first header of that name (ASCII case ignored), or null.
    const std::string* header(std::string_view name) const noexcept;
};

// A request that could not be built or sent, or a reply that could not be read. The text names
// the URL where that helps the user.
struct HttpError {
    std::string message;
};

using Result = expected<Response, HttpError>;

struct ClientShared;

// Cheap to move; copies share one connection pool. Thread-safe: any number of requests may run
// at once.
class HttpClient {
public:
    // Default settings: an Accept of "*/*", no user agent, no time limits, 10 redirects.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&);
    HttpClient& operator=(const HttpClient&);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // One request with its redirects. `body` may hold a secret: it stays in wiped memory and is
    // never logged. Headers given here replace the client's defaults of the same name.
    boost::asio::awaitable<Result> request(std::string method, std::string url,
                                           std::vector<Header> headers, SecretBytes body,
                                           std::uint64_t body_cap = kNoCap,
                                           OverCap over_cap = OverCap::Count) const;

    boost::asio::awaitable<Result> get(std::string url, std::uint64_t body_cap = kNoCap,
                                       OverCap over_cap = OverCap::Count) const;

private:
    std::shared_ptr<ClientShared> shared_;
};

// The checks every hop passes before anything is sent: the URL parses, its scheme is http or
// https, and a plain http URL names a loopback host. Returns the error text on refusal.
std::optional<std::string> check_fetch_url(std::string_view url);

}  // namespace ostrad::http
