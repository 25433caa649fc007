#include <csignal>
#include "support/http_test_server.hpp"
#include "support/test_certs.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ostrad::test {

namespace {

// Compares case-insensitively after tolower. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values, and strings of different length are unequal before any byte
// is compared.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives the reason phrase for the status line; an unlisted status gets the generic word, e.g. 418
// gives "HTTP/1.1 418 Status".
std::string_view reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        default: return "Status";
    }
}

// Every setup failure in the constructor ends here, so a test sees a std::runtime_error prefixed
// "test server: " instead of getting a half-built server.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test server: ") + what); }

// One accepted connection, plain or TLS, with blocking I/O.
struct Conn {
    // Owned by serve, which closes it at the end; Conn only frees the SSL object.
    int fd;
    SSL* ssl = nullptr;
    std::string in;  // bytes read but not yet consumed

    ~Conn() {
        if (ssl) SSL_free(ssl);
    }
    // Reads more bytes into `in`; false at end of stream or on error.
    bool fill() {
        char buf[16384];
        ssize_t n;
        if (ssl) {
            // Every non-positive SSL_read result (close, error or a retry request) folds into -1,
            // so fill reports false; the plain path retries recv only on EINTR.
            int r = SSL_read(ssl, buf, sizeof buf);
            n = r > 0 ? r : -1;
        } else {
            do n = ::recv(fd, buf, sizeof buf, 0);
            while (n < 0 && errno == EINTR);
        }
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n;
            if (ssl) {
                // SSL_write takes an int length, so each call is capped at 1 << 20 bytes and the
                // loop sends the rest.
                int r = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                n = r > 0 ? r : -1;
            } else {
                // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
                // SIGPIPE.
                do n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                while (n < 0 && errno == EINTR);
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Next request, or nothing when the client closed the connection.
    std::optional<RecordedRequest> read_request() {
        std::size_t end;
        // Reads until the blank line that ends the head. A stream that ends first, even in the
        // middle of a request, counts as the client closing.
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::string head = in.substr(0, end);
        // Drops the head and its 4-byte CRLFCRLF, so what stays in `in` is the start of the body
        // or of a pipelined next request.
        in.erase(0, end + 4);
        RecordedRequest req;
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The request line needs two spaces: "GET /a?b HTTP/1.1" gives method GET and target
        // "/a?b", while a line with fewer spaces ends the connection like a close.
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // A head with no header lines has no CRLF, so pos starts at the end and the header loop is
        // skipped.
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            // A line without a colon is dropped. The value loses leading spaces and tabs but keeps
            // trailing ones, and a value of only blanks becomes empty because erase gets npos.
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        // Only a Content-Length body is read; without that header the body stays empty, and the
        // bytes that follow are read as the next request.
        if (auto len = req.header("Content-Length")) {
            std::size_t want = std::stoull(*len);
            while (in.size() < want)
                if (!fill()) return std::nullopt;
            req.body = in.substr(0, want);
            in.erase(0, want);
        }
        return req;
    }
};

}  // namespace

// Scans in arrival order, so with duplicate headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

namespace {

// Waits `interval` on the connection `fd`: true as soon as the client has hung up (or the server
// shut the connection down).
bool client_left_within(int fd, std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Out of time with the client still connected: false, so pacing goes on.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll failure other than EINTR counts as the client gone, which ends the paced reply.
        if (r < 0 && errno != EINTR) return true;
        if (r <= 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) return true;
        char byte;
        // MSG_PEEK leaves the byte for read_request. A result of 0 is an orderly close; a negative
        // result loops back to poll.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        if (n > 0) {  // a next request already: only the pause is left to keep
            std::this_thread::sleep_until(deadline);
            return false;
        }
    }
}

}  // namespace

// Owns the server's SSL_CTX. A null tls_ means plain HTTP, and url and serve test it that way.
struct HttpTestServer::TlsState {
    SSL_CTX* ctx = nullptr;
    ~TlsState() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

HttpTestServer::HttpTestServer(Tls tls) {
    // TLS writes go through write(2): a client that hangs up must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls == Tls::On) {
        tls_ = std::make_unique<TlsState>();
        // The CA certificate is kept in ca_pem_ for clients to trust; the server certificate goes
        // into the context.
        const TestCertificates certs = make_test_certificates();
        ca_pem_ = certs.ca_pem;
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (tls_->ctx == nullptr) fail("SSL_CTX_new");
        use_server_certificate(tls_->ctx, certs);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port, which getsockname reads back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listen_fd_, 64) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once port_ and tls_ are set, because serve reads tls_ without
    // taking the lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    // stopping_ is set first so that accept_loop and every serve loop see it as soon as their
    // blocking call returns.
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joining the acceptor before moving threads_ ensures that no thread is added after the move.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mutex_);
        // Uses shutdown, not close: each serve thread still owns and closes its descriptor, and
        // shutdown wakes its blocked read, poll or write.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads = std::move(threads_);
    }
    // Joined outside the lock, because each serve thread takes mutex_ to remove its descriptor.
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
}

void HttpTestServer::route(std::string path, CannedReply reply) {
    // The reply is copied into the handler, and each request gets a copy of its own.
    route(std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpTestServer::route(std::string path, Handler handler) {
    std::lock_guard lk(mutex_);
    routes_[std::move(path)] = std::move(handler);
}

std::string HttpTestServer::url(std::string_view path) const {
    // TLS URLs use localhost so the host name matches the test certificate.
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lk(mutex_);
    return requests_;
}

bool HttpTestServer::wait_for_requests(std::size_t n) const {
    std::unique_lock lk(mutex_);
    // serve notifies cv_ after each recorded request and each stall; the predicate is checked
    // again on every wakeup.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

bool HttpTestServer::wait_for_stalls(std::size_t n) const {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stalls_ >= n; });
}

void HttpTestServer::accept_loop() {
    while (!stopping_.load()) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED are retried; any other error, including the one the
            // destructor's shutdown causes, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        accepted_.fetch_add(1);
        std::lock_guard lk(mutex_);
        // Checked again after accept returns, so a connection that arrives once stopping_ is set
        // is closed instead of getting a serve thread.
        if (stopping_.load()) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

CannedReply HttpTestServer::reply_for(const RecordedRequest& req) {
    // An exact match on the whole target, query included, wins. Otherwise the path before '?' is
    // tried: "/a?x=1" checks "/a?x=1" and then "/a".
    std::string path = req.target.substr(0, req.target.find('?'));
    Handler h;
    {
        std::lock_guard lk(mutex_);
        auto it = routes_.find(req.target);
        if (it == routes_.end()) it = routes_.find(path);
        // The handler is copied out so it runs without mutex_ held, and other connections are not
        // held up while it runs.
        if (it != routes_.end()) h = it->second;
    }
    // With no route the reply is a 404 with an empty body, sent with Content-Length 0.
    if (!h) return CannedReply{.status = 404};
    return h(req);
}

void HttpTestServer::serve(int fd) {
    Conn c{fd};
    bool ok = true;
    if (tls_) {
        c.ssl = SSL_new(tls_->ctx);
        SSL_set_fd(c.ssl, fd);
        // A failed handshake skips the loop and goes straight to cleanup.
        ok = SSL_accept(c.ssl) == 1;
    }
    while (ok && !stopping_.load()) {
        auto req = c.read_request();
        if (!req) break;
        // The handler runs before the request is recorded, so a waiter in wait_for_requests wakes
        // only after that handler has finished.
        CannedReply reply = reply_for(*req);
        {
            std::lock_guard lk(mutex_);
            requests_.push_back(*req);
        }
        cv_.notify_all();

        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_for(reply.status)) + "\r\n";
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
        bool close_after = reply.framing == CannedReply::Framing::CloseDelimited;
        // HEAD gets the same header lines, Content-Length included, but no body.
        bool is_head = req->method == "HEAD";
        switch (reply.framing) {
            case CannedReply::Framing::ContentLength:
                head += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
                // With a mismatched announced length, the bytes sent no longer match the framing
                // the client expects, so the connection closes after this reply instead of being
                // reused.
                if (reply.announced_length && *reply.announced_length != reply.body.size()) close_after = true;
                break;
            case CannedReply::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case CannedReply::Framing::CloseDelimited: head += "Connection: close\r\n"; break;
        }
        head += "\r\n";
        if (!c.write_all(head)) break;
        if (!is_head) {
            if (reply.framing == CannedReply::Framing::Chunked) {
                std::string_view rest = reply.body;
                // A chunk_size of 0 is raised to 1 so the loop advances. A 2500-byte body with
                // chunk_size 1000 goes out as chunks of 1000, 1000 and 500, with hex size lines
                // "3e8", "3e8" and "1f4".
                std::size_t step = std::max<std::size_t>(reply.chunk_size, 1);
                while (ok && !rest.empty()) {
                    std::size_t n = std::min(step, rest.size());
                    char size_line[32];
                    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                    ok = c.write_all(size_line) && c.write_all(rest.substr(0, n)) && c.write_all("\r\n");
                    rest.remove_prefix(n);
                }
                // A stalling chunked reply leaves out the final zero chunk, so its body never
                // completes.
                if (ok && !reply.stall) ok = c.write_all("0\r\n\r\n");
            } else if (reply.pace_bytes > 0) {
                std::string_view rest = reply.body;
                for (bool first = true; ok && !rest.empty(); first = false) {
                    // Each piece after the first waits pace_interval first; if the client hangs up
                    // in that time, ok turns false and nothing more is written.
                    if (!first && client_left_within(fd, reply.pace_interval)) ok = false;
                    const std::size_t n = std::min(reply.pace_bytes, rest.size());
                    ok = ok && c.write_all(rest.substr(0, n));
                    rest.remove_prefix(n);
                }
            } else {
                ok = c.write_all(reply.body);
            }
        }
        if (!ok) break;
        if (reply.stall) {
            {
                std::lock_guard lk(mutex_);
                ++stalls_;
            }
            cv_.notify_all();
            // Hold the connection until the client leaves or the server stops (shutdown wakes us).
            pollfd p{fd, POLLIN, 0};
            char sink[4096];
            while (!stopping_.load()) {
                // The poll has no timeout. Only the client leaving, an error, or the destructor's
                // shutdown (after which recv returns 0) ends the hold; incoming bytes are read and
                // discarded.
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
                if (p.revents & (POLLHUP | POLLERR)) break;
                if (p.revents & POLLIN) {
                    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
                    if (n <= 0) break;
                }
            }
            // A stalled connection serves no further request.
            break;
        }
        if (close_after) break;
    }
    // Sends the TLS close_notify on every way out of the loop before the descriptor is closed.
    if (c.ssl) SSL_shutdown(c.ssl);
    {
        std::lock_guard lk(mutex_);
        // Removed and closed under mutex_, so the destructor never shuts down a descriptor number
        // that was closed and possibly reused.
        std::erase(open_fds_, fd);
        ::close(fd);
    }
}

}  // namespace ostrad::test
