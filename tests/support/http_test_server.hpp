// An HTTP/1.1 server on 127.0.0.1 for tests: replays canned replies by request path, records every
// request, and can serve over TLS with a certificate from its own throw-away test CA.
//
//   ostrad::test::HttpTestServer server;                       // or HttpTestServer(Tls::On)
//   server.route("/manifest.json", {.status = 200, .body = "{...}"});
//   server.route("/old", {.status = 302, .headers = {{"Location", "/new"}}});
//   server.route("/echo", [](const RecordedRequest& r) { return CannedReply{.body = r.body}; });
//   std::string url = server.url("/manifest.json");            // http://127.0.0.1:PORT/manifest.json
//   ... server.requests() ... server.wait_for_requests(2) ... server.wait_for_stalls(1)
//
// Every connection gets a thread of its own; keep-alive is honoured. Unknown paths answer 404
// with an empty body. The destructor closes every connection, stalled ones included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrad::test {

struct CannedReply {
    enum class Framing {
        ContentLength,   // "Content-Length" (the body's size, or `announced_length`)
        Chunked,         // "Transfer-Encoding: chunked", in chunks of `chunk_size` bytes
        CloseDelimited,  // no length; the connection closes after the body
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    std::optional<std::uint64_t> announced_length;  // a Content-Length that differs from the body
    std::size_t chunk_size = 1000;
    // Send the headers and `body`, then hold the connection open without a further byte until
    // the client goes away or the server stops (counted by wait_for_stalls).
    bool stall = false;
    // A slow server: a body that is not chunked goes out `pace_bytes` at a time with a pause of
    // `pace_interval` before each piece after the first (0: all at once). A client that hangs up
    // meanwhile ends the reply.
    std::size_t pace_bytes = 0;
    std::chrono::milliseconds pace_interval{0};
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line ("/path?query")
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpTestServer {
public:
    enum class Tls { Off, On };
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    explicit HttpTestServer(Tls tls = Tls::Off);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // The reply for a path (the target without its query); replaces an earlier route.
    void route(std::string path, CannedReply reply);
    void route(std::string path, Handler handler);

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:PORT" + path, or with TLS "https://localhost:PORT" + path (the test
    // certificate names localhost and 127.0.0.1).
    std::string url(std::string_view path = "/") const;
    // The test CA's certificate (PEM) when serving TLS; empty otherwise.
    const std::string& ca_pem() const noexcept { return ca_pem_; }

    std::vector<RecordedRequest> requests() const;
    // Block until at least n requests were recorded / n replies stalled; false after 30 s.
    bool wait_for_requests(std::size_t n) const;
    bool wait_for_stalls(std::size_t n) const;
    std::size_t connections_accepted() const noexcept { return accepted_.load(); }

private:
    struct TlsState;
    void accept_loop();
    void serve(int fd);
    CannedReply reply_for(const RecordedRequest& req);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
    std::unique_ptr<TlsState> tls_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::string, Handler> routes_;
    std::vector<RecordedRequest> requests_;
    std::size_t stalls_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ostrad::test
