/*
 * Exercises `HttpClient` against loopback `HttpTestServer` instances that record each request they
 * receive. The tests cover request headers and bodies, body caps, redirects and method rewriting,
 * the URL rules on every hop, cancellation, shutdown of the runtime, proxies taken from the
 * environment, concurrent use and TLS verification. `NoProxyEnv` clears the proxy variables so
 * that each test sets only the ones it needs. `get` and `post` build a fresh client per call and
 * drive it with `run_await`. A `Result` holds a reply for any HTTP status, and an error with a
 * message only when the transfer or a URL rule fails.
 */
#include "http/http_client.hpp"
#include "common/url_rules.hpp"

#include "common/run_blocking.hpp"
#include "common/runtime.hpp"
#include "common/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "support/http_test_server.hpp"
#include "support/run_await.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrad::SecretBytes;
using ostrad::http::HttpClient;
using ostrad::http::OverCap;
using ostrad::http::Result;
using ostrad::test::CannedReply;
using ostrad::test::HttpTestServer;
using ostrad::test::run_await;
using ostrad::test::ScopedEnv;

namespace {

// Keeps proxies of the environment the tests run in away from the loopback servers.
struct NoProxyEnv {
    // Each member unsets one variable for the lifetime of the struct; the lowercase and uppercase
    // spellings of each proxy variable are listed separately.
    ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"https_proxy", nullptr},
        d{"HTTPS_PROXY", nullptr}, e{"all_proxy", nullptr}, f{"ALL_PROXY", nullptr},
        g{"no_proxy", nullptr}, h{"NO_PROXY", nullptr}, i{"REQUEST_METHOD", nullptr};
};

// Defaults to no cap and `OverCap::Count`, which reads the whole body and counts the bytes past
// the cap.
Result get(const std::string& url, std::uint64_t cap = ostrad::http::kNoCap, OverCap over = OverCap::Count) {
    HttpClient client;
    return run_await(client.get(url, cap, over));
}

// Wraps the body in `SecretBytes` before sending it as a POST on a fresh client.
Result post(const std::string& url, std::string_view body, std::vector<ostrad::http::Header> headers = {}) {
    HttpClient client;
    return run_await(client.request("POST", url, std::move(headers), SecretBytes(body.data(), body.size())));
}

class HttpClientTest : public ::testing::Test {
protected:
    NoProxyEnv env;
    HttpTestServer server;
};

// Looking up "x-thing" finds the header sent as "X-Thing", so header names match without regard to
// case.
TEST_F(HttpClientTest, GetReturnsStatusHeadersBodyAndSendsOnlyDefaultHeaders) {
    server.route("/doc", CannedReply{.status = 200, .headers = {{"X-Thing", "yes"}}, .body = "hello"});
    Result r = get(server.url("/doc?x=1"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->body_length, 5u);
    EXPECT_EQ(r->content_length, 5u);
    EXPECT_EQ(r->final_url, server.url("/doc?x=1"));
    ASSERT_NE(r->header("x-thing"), nullptr);
    EXPECT_EQ(*r->header("x-thing"), "yes");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/doc?x=1");
    EXPECT_EQ(reqs[0].header("Accept"), "*/*");
    EXPECT_FALSE(reqs[0].header("User-Agent"));
    EXPECT_FALSE(reqs[0].header("Accept-Encoding"));
}

TEST_F(HttpClientTest, NonSuccessStatusIsAReplyNotAnError) {
    // No route is set, so the server answers 404, which comes back as a reply rather than an
    // error.
    Result r = get(server.url("/missing"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);
}

TEST_F(HttpClientTest, PostSendsBodyAndHeaders) {
    server.route("/in", CannedReply{.status = 201, .body = "ok"});
    Result r = post(server.url("/in"), R"({"token":"t"})", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"token":"t"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // There is no `Expect` header, so the body is sent without waiting for a 100-continue.
    EXPECT_FALSE(reqs[0].header("Expect"));
}

TEST_F(HttpClientTest, BodyCapKeepsThePrefixAndCountsTheRest) {
    using F = CannedReply::Framing;
    struct Case {
        std::size_t size;
        std::uint64_t cap;
        F framing;
    };
    // Covers a body exactly at the cap, one byte over, a cap of zero and a body far over the
    // 262144-byte cap, under each kind of framing.
    const Case cases[] = {
        {100, 100, F::ContentLength}, {101, 100, F::ContentLength}, {100, 100, F::Chunked},
        {101, 100, F::Chunked},       {101, 100, F::CloseDelimited}, {0, 0, F::ContentLength},
        {5, 0, F::Chunked},           {300000, 262144, F::Chunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap) + ", framing " +
                     std::to_string(static_cast<int>(c.framing)));
        std::string body(c.size, 'b');
        // A repeating alphabet instead of one letter, so a kept prefix that is shifted or
        // reordered fails the comparison.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        // Chunks of 7 bytes, so chunk boundaries fall inside the cap as well as across it.
        server.route("/b", CannedReply{.body = body, .framing = c.framing, .chunk_size = 7});
        Result r = get(server.url("/b"), c.cap);
        ASSERT_TRUE(r) << r.error().message;
        // `body_length` counts every byte while `body` keeps only the first `cap` bytes: 101 bytes
        // with a cap of 100 gives a 100-byte body, a length of 101 and a truncated body.
        EXPECT_EQ(r->body_length, c.size);
        EXPECT_EQ(r->body, body.substr(0, c.cap));
        EXPECT_EQ(r->body_truncated(), c.size > c.cap);
        EXPECT_FALSE(r->body_skipped);
    }
}

TEST_F(HttpClientTest, SkipIfAnnouncedStopsBeforeTheBodyOnlyWhenTheLengthIsOverTheCap) {
    server.route("/at", CannedReply{.body = std::string(1000, 'x')});
    server.route("/over", CannedReply{.body = std::string(1001, 'x')});
    server.route("/chunked", CannedReply{.body = std::string(1001, 'x'), .framing = CannedReply::Framing::Chunked});

    // A length equal to the cap is not over it, so the body is read.
    Result at = get(server.url("/at"), 1000, OverCap::SkipIfAnnounced);
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_FALSE(at->body_skipped);
    EXPECT_EQ(at->body.size(), 1000u);

    // An announced 1001 bytes against a cap of 1000 skips the body entirely and keeps only the
    // announced length.
    Result over = get(server.url("/over"), 1000, OverCap::SkipIfAnnounced);
    ASSERT_TRUE(over) << over.error().message;
    EXPECT_TRUE(over->body_skipped);
    EXPECT_EQ(over->content_length, 1001u);
    EXPECT_TRUE(over->body.empty());

    // Without an announced length the body is read and counted.
    Result chunked = get(server.url("/chunked"), 1000, OverCap::SkipIfAnnounced);
    ASSERT_TRUE(chunked) << chunked.error().message;
    EXPECT_FALSE(chunked->body_skipped);
    EXPECT_FALSE(chunked->content_length);
    EXPECT_EQ(chunked->body_length, 1001u);
}

TEST_F(HttpClientTest, RedirectsRewriteTheMethodAsBrowsersDo) {
    struct Case {
        int status;
        const char* method_after;
        bool body_kept;
    };
    // 301, 302 and 303 turn a POST into a GET without a body or Content-Type; 307 and 308 keep the
    // method, the body and that header.
    const Case cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                          {307, "POST", true}, {308, "POST", true}};
    server.route("/to", CannedReply{.body = "landed"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HttpTestServer hop;  // a fresh recorder per case
        hop.route("/from", CannedReply{.status = c.status, .headers = {{"Location", server.url("/to")}}, .body = "moved"});
        // Counts the target's requests before the call, so the one new request is the redirected
        // one.
        std::size_t before = server.requests().size();
        Result r = post(hop.url("/from"), "secret-body", {{"Content-Type", "application/json"}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "landed");
        EXPECT_EQ(r->final_url, server.url("/to"));
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const auto& landed = reqs.back();
        EXPECT_EQ(landed.method, c.method_after);
        EXPECT_EQ(landed.body, c.body_kept ? "secret-body" : "");
        EXPECT_EQ(landed.header("Content-Type").has_value(), c.body_kept);
    }
}

TEST_F(HttpClientTest, NotFollowedReplies) {
    // 300 and 304 are returned as they are, and so is a redirect whose Location is missing, empty
    // or cannot be parsed: it leads nowhere, so it is the final reply, body and all.
    struct Case {
        const char* path;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* body;
    };
    // Each row is a path, the status it returns, its headers and its body, and must come back
    // unchanged as the final reply.
    const Case cases[] = {
        {"/300", 300, {{"Location", "/x"}}, "choices"},
        {"/304", 304, {{"Location", "/x"}}, ""},
        {"/302", 302, {}, "nowhere"},
        {"/empty", 301, {{"Location", ""}}, "nowhere"},
        {"/bad-ipv6", 302, {{"Location", "http://[::1/x"}}, "unparsable"},
        {"/bad-port", 307, {{"Location", "http://127.0.0.1:99999/x"}}, "unparsable"},
    };
    server.route("/x", CannedReply{.body = "followed"});
    for (const auto& c : cases) server.route(c.path, CannedReply{.status = c.status, .headers = c.headers, .body = c.body});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = get(server.url(c.path));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->final_url, server.url(c.path));
    }
    // One request per case shows that none of the Locations was followed, not even "/x".
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
    // `/r0` to `/r10` each redirect to the next one through a relative Location such as "r1",
    // which resolves beside the current path.
    for (int i = 0; i < 11; ++i)
        server.route("/r" + std::to_string(i),
                     CannedReply{.status = 302, .headers = {{"Location", "r" + std::to_string(i + 1)}}});
    server.route("/r11", CannedReply{.body = "end"});

    Result ten = get(server.url("/r1"));  // r1 .. r10 redirect: ten hops, then r11
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "end");

    // Starting at `/r0` needs eleven hops, one more than allowed, and the error names `/r10` as
    // the last redirecting URL.
    Result eleven = get(server.url("/r0"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message,
              "too many redirects (more than 10), the last from " + server.url("/r10"));
}

TEST_F(HttpClientTest, RedirectHopsPassTheSameUrlRules) {
    // Each hop is checked like a starting URL: plain http to a non-loopback host and the file and
    // ftp schemes are refused.
    server.route("/plain", CannedReply{.status = 302, .headers = {{"Location", "http://example.com/x"}}});
    server.route("/file", CannedReply{.status = 307, .headers = {{"Location", "file:///etc/passwd"}}});
    server.route("/ftp", CannedReply{.status = 301, .headers = {{"Location", "ftp://127.0.0.1/x"}}});

    Result plain = get(server.url("/plain"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message,
              "refusing plain http to http://example.com/x: the host is not loopback and the traffic "
              "would be cleartext; use https");
    for (const char* path : {"/file", "/ftp"}) {
        Result r = get(server.url(path));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("only http and https URLs are fetched"), std::string::npos) << r.error().message;
    }
}

TEST(HttpUrlRules, CheckFetchUrl) {
    struct Case {
        const char* url;
        bool ok;
    };
    // Plain http is allowed only to loopback hosts, while https may go to any host. A missing or
    // different scheme, or an empty string, is refused.
    const Case cases[] = {
        {"http://127.0.0.1:8080/x", true},  {"http://127.9.8.7/", true},
        {"http://localhost/", true},        {"http://LocalHost:1/", true},
        {"http://[::1]:9/", true},          {"https://example.com/m.json", true},
        {"https://10.0.0.1/", true},        {"http://example.com/", false},
        {"http://10.0.0.1/", false},        {"http://[::2]/", false},
        {"http://localhost.example/", false}, {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},      {"127.0.0.1/x", false},
        {"", false},                        {"ws://127.0.0.1/", false},
    };
    for (const auto& c : cases) {
        // `check_fetch_url` returns a refusal text on failure, so an empty result means the URL is
        // allowed.
        EXPECT_EQ(!ostrad::http::check_fetch_url(c.url).has_value(), c.ok) << c.url;
    }
    auto refusal = ostrad::http::check_fetch_url("http://example.com/manifest.json");
    ASSERT_TRUE(refusal);
    // The refusal text contains the refused URL.
    EXPECT_NE(refusal->find("http://example.com/manifest.json"), std::string::npos);
}

TEST(HttpUrlRules, IsLoopbackHost) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},   {"LOCALHOST", true},      {"127.0.0.1", true},  {"127.255.255.255", true},
        {"::1", true},         {"0:0:0:0:0:0:0:1", true}, {"::0.0.0.1", true},  {"localhost.", false},
        {"127.0.0.01", false}, {"127.0.0", false},       {"127.0.0.256", false}, {"128.0.0.1", false},
        {"::2", false},        {"::1%lo", false},        {"[::1]", true},     {"", false},
        {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrad::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST_F(HttpClientTest, ConnectionFailureNamesTheUrl) {
    // A port that was free a moment ago: bind, learn it, close.
    std::string url;
    {
        // The server binds a port and closes it when the scope ends, so the URL then points at a
        // port with no listener.
        HttpTestServer gone;
        url = gone.url("/m");
    }
    Result r = get(url);
    ASSERT_FALSE(r);
    // The message starts with "request to <url> failed: " and the cause follows.
    EXPECT_EQ(r.error().message.rfind("request to " + url + " failed: ", 0), 0u) << r.error().message;
}

TEST_F(HttpClientTest, StalledTransferEndsWhenCancelled) {
    // The server sends "part", announces 1000 bytes and then stalls, so the transfer can only end
    // by being cancelled.
    server.route("/stall", CannedReply{.body = "part", .announced_length = 1000, .stall = true});
    HttpClient client;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool finished = false;
    // The completion handler is bound to the cancellation slot and records the exception and that
    // the call finished.
    asio::co_spawn(io, client.get(server.url("/stall")),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result) {
                       failure = e;
                       finished = true;
                   }));
    std::thread waiter([&] {
        ASSERT_TRUE(server.wait_for_stalls(1));
        // The emit is posted onto `io`, so the signal fires on the thread running the coroutine,
        // once the server has seen the stall.
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    io.run();
    waiter.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Terminal cancellation surfaces as an `operation_aborted` system error.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The stalled transfer itself was stopped, not left to wait on the server.
    EXPECT_TRUE(ostrad::wait_for_blocking_calls(10s)) << "the cancelled transfer runs on";
}

// The runtime goes while a transfer is under way (a slow body, about 6 s in all): the waiting
// coroutine goes with it, the transfer is stopped at once, and its thread ends without touching
// anything of the runtime (the sanitizer build watches that).
TEST_F(HttpClientTest, ATransferWhoseRuntimeGoesIsStoppedAndDeliversNothing) {
    // 64 KiB sent 1 KiB every 100 ms takes about 6.4 s, far longer than the test waits.
    server.route("/slow", CannedReply{.body = std::string(64 * 1024, 'b'), .pace_bytes = 1024, .pace_interval = 100ms});
    auto frame_gone = std::make_shared<std::promise<void>>();
    auto gone = frame_gone->get_future();
    {
        struct Probe {
            std::shared_ptr<std::promise<void>> done;
            // The destructor fulfils the promise, so `gone` becomes ready exactly when the
            // coroutine frame is destroyed.
            ~Probe() { done->set_value(); }
        };
        // Named before the runtime, so that the closure outlives the coroutine it runs.
        const auto fetcher = [](std::shared_ptr<std::promise<void>> done, std::string url) -> asio::awaitable<void> {
            Probe probe{std::move(done)};
            HttpClient client;
            auto transfer = client.get(std::move(url));
            (void)co_await std::move(transfer);
            ADD_FAILURE() << "resumed after its runtime went";
        };
        ostrad::Runtime rt(2);
        rt.start();
        // The coroutine runs on a strand of the runtime's first executor; the scope ends, and the
        // runtime with it, once the server has received the request.
        asio::co_spawn(asio::make_strand(rt.executor(0)), fetcher(frame_gone, server.url("/slow")), asio::detached);
        ASSERT_TRUE(server.wait_for_requests(1));
    }
    // By now the frame must already be gone, because the runtime's destruction removed it.
    EXPECT_EQ(gone.wait_for(0s), std::future_status::ready) << "the waiting coroutine outlived its runtime";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ostrad::wait_for_blocking_calls(10s)) << "the transfer runs on after its runtime went";
    // The transfer must stop well within 2 s, against the 6.4 s it would need to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Plain http reaches loopback hosts only and never through a proxy: its cleartext (an enrollment
// token among it) must not leave this machine, whatever the environment says.
TEST_F(HttpClientTest, PlainHttpToLoopbackNeverGoesThroughAProxy) {
    HttpTestServer proxy;
    const std::string via = proxy.url("");
    // Every proxy variable points at the recording proxy, so any use of a proxy would show up in
    // its request list.
    ScopedEnv a("http_proxy", via.c_str()), b("HTTP_PROXY", via.c_str()), c("all_proxy", via.c_str()),
        d("ALL_PROXY", via.c_str()), e("https_proxy", via.c_str()), f("HTTPS_PROXY", via.c_str());
    server.route("/m", CannedReply{.body = "direct"});
    server.route("/in", CannedReply{.status = 201});
    server.route("/moved", CannedReply{.status = 302, .headers = {{"Location", server.url("/m")}}});

    const std::string by_name = "http://localhost:" + std::to_string(server.port());
    // Covers the address literal, and `localhost` by name reached through a redirect.
    for (const std::string& url : {server.url("/m"), by_name + "/moved"}) {
        Result r = get(url);
        ASSERT_TRUE(r) << url << ": " << r.error().message;
        EXPECT_EQ(r->body, "direct") << url;
    }
    Result posted = post(by_name + "/in", R"({"token":"cv_enroll_secret"})");
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(server.requests().back().body, R"({"token":"cv_enroll_secret"})");
    // The proxy saw nothing, so each plain request, the POST included, went directly to the
    // server.
    EXPECT_EQ(proxy.requests().size(), 0u);
}

// https takes its proxy from the environment. The recording proxy refuses the tunnel, so the
// request fails, but the proxy has seen which host was asked for.
TEST_F(HttpClientTest, HttpsTakesTheProxyOfTheEnvironment) {
    HttpTestServer proxy;
    const std::string via = proxy.url("");
    const std::string target = "https://localhost:1/m";
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool proxied;
    };
    // `https_proxy`, `all_proxy` and their uppercase forms route https through the proxy.
    // `http_proxy` alone does not, and `NO_PROXY` naming the host or `no_proxy` set to "*"
    // bypasses it.
    const Case cases[] = {
        {{{"https_proxy", via.c_str()}}, true},
        {{{"HTTPS_PROXY", via.c_str()}}, true},
        {{{"all_proxy", via.c_str()}}, true},
        {{{"ALL_PROXY", via.c_str()}}, true},
        {{{"http_proxy", via.c_str()}, {"HTTP_PROXY", via.c_str()}}, false},  // those are for http
        {{{"https_proxy", via.c_str()}, {"NO_PROXY", "localhost"}}, false},
        {{{"https_proxy", via.c_str()}, {"no_proxy", "*"}}, false},
    };
    // The proxy's request count accumulates across cases; `seen` holds the total so far, so each
    // case checks only its own addition.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env.front().first) + (c.env.size() > 1 ? std::string(" + ") + c.env.back().first : ""));
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        // The request fails either way: through the proxy the tunnel is refused, and directly
        // nothing listens on port 1.
        EXPECT_FALSE(get(target));
        auto reqs = proxy.requests();
        ASSERT_EQ(reqs.size(), seen + (c.proxied ? 1 : 0));
        if (c.proxied) {
            // A proxied https request opens with CONNECT for host:port.
            EXPECT_EQ(reqs.back().method, "CONNECT");
            EXPECT_EQ(reqs.back().target, "localhost:1");
        }
        seen = reqs.size();
    }
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClient) {
    server.route("/a", CannedReply{.body = std::string(50000, 'a'), .framing = CannedReply::Framing::Chunked});
    HttpClient client;
    // Each coroutine makes eight requests one after another, each expecting the full 50000-byte
    // chunked body.
    auto many = [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 8; ++i) {
            auto fetching = client.get(server.url("/a"));
            Result r = co_await std::move(fetching);
            if (r && r->body.size() == 50000) ++ok;
        }
        co_return ok;
    };
    asio::io_context io;
    int total = 0;
    // Four such coroutines share one client on one `io_context`, so 32 requests are in flight in
    // interleaved fashion.
    for (int i = 0; i < 4; ++i)
        asio::co_spawn(io, many(), [&](std::exception_ptr, int n) { total += n; });
    io.run();
    EXPECT_EQ(total, 32);
    // Kept-alive connections are reused across requests.
    EXPECT_LT(server.connections_accepted(), 32u);
}

}  // namespace

namespace {

class HttpClientTlsTest : public ::testing::Test {
protected:
    NoProxyEnv env;
};

TEST_F(HttpClientTlsTest, HttpsWithTheTestRootAndVerification) {
    // Each TLS server has its own CA; only the trusted server's CA is added as a root.
    HttpTestServer trusted(HttpTestServer::Tls::On);
    trusted.route("/m", CannedReply{.body = "secure"});
    HttpTestServer untrusted(HttpTestServer::Tls::On);  // its own CA, never added
    untrusted.route("/m", CannedReply{.body = "nope"});

    ostrad::tls::add_test_root_ca_pem(trusted.ca_pem());

    Result ok = get(trusted.url("/m"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secure");

    // The certificate names localhost and 127.0.0.1: an IP literal URL verifies as well.
    Result by_ip = get("https://127.0.0.1:" + std::to_string(trusted.port()) + "/m");
    ASSERT_TRUE(by_ip) << by_ip.error().message;

    // Verification fails during the handshake, before any request reaches the untrusted server,
    // which is why its request list stays empty.
    Result bad = get(untrusted.url("/m"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("request to " + untrusted.url("/m") + " failed: ", 0), 0u)
        << bad.error().message;
    EXPECT_TRUE(untrusted.requests().empty());

    // Redirects from https to plain http on loopback pass the rules; to another host they do not.
    trusted.route("/down", CannedReply{.status = 302, .headers = {{"Location", "http://example.net/m"}}});
    // A redirect from https to plain http on a non-loopback host is refused by the same rule that
    // applies to a first URL.
    Result down = get(trusted.url("/down"));
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message.find("refusing plain http to http://example.net/m"), std::string::npos);
}

}  // namespace
