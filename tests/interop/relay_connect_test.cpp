// connect_relay against the Go relay peer: the relay verifies the daemon's proof with its own
// code, then both sides open streams over yamux; TLS settings are checked against a Go TLS server.
#include "common/identity.hpp"
#include "common/tls.hpp"
#include "tunnel/relay_client.hpp"
#include "support/child_process.hpp"
#include "support/run_await.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ostrad;
using namespace ostrad::tunnel;

// The relay peer, listening on loopback; finish() closes its standard input, which ends it.
struct RelayPeer : ostrad::test::BackgroundProcess {
    // The address is read once during construction, before any test builds a URL from port().
    explicit RelayPeer(std::vector<std::string> args) : BackgroundProcess(RELAY_PEER_BIN, std::move(args)) {
        listen_address();
    }
    std::string port() { return std::to_string(listen_address().port); }
};

// Runs `body` on two threads and stops when the body is done (the multiplexer's driver would
// otherwise keep the runtime running).
template <class F>
void run_async(F body) {
    ostrad::test::run_until_done(std::move(body), 2);
}

struct Certs {
    fs::path dir;
    fs::path ca, good_cert, good_key, wrong_cert, wrong_key;
};

// A test CA and two server certificates: one for localhost and 127.0.0.1, one for another name.
const Certs& certs() {
    // The static initialiser runs the openssl commands once per process, and every later call
    // returns the same paths. A failed openssl step is recorded as a test failure, and the
    // remaining steps still run.
    static const Certs c = [] {
        Certs c;
        // The process id keeps test runs in different processes from sharing a directory.
        // TearDownTestSuite rebuilds the same name to remove it.
        c.dir = fs::temp_directory_path() / ("ostrad-relay-certs-" + std::to_string(getpid()));
        fs::create_directories(c.dir);
        auto openssl = [&](std::vector<std::string> args) {
            ostrad::test::ProcessOptions options(std::move(args));
            options.cwd = c.dir;
            const auto r = ostrad::test::run_process("openssl", options);
            if (r.exit_status != 0)
                ADD_FAILURE() << "openssl " << options.args[0] << ": " << r.describe() << "\n" << r.err;
        };
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
                 "-out", "ca.pem", "-days", "2", "-subj", "/CN=ostrad-test-ca", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        for (auto [name, san] : {std::pair{"good", "DNS:localhost,IP:127.0.0.1"}, std::pair{"wrong", "DNS:relay.test"}}) {
            std::string n = name;
            // Each extension file is written before the signing step that reads it with -extfile.
            std::ofstream(c.dir / (n + ".ext")) << "subjectAltName=" << san
                                                 << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
            openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", n + ".key",
                     "-out", n + ".csr", "-subj", "/CN=" + n});
            openssl({"x509", "-req", "-in", n + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                     "2", "-out", n + ".pem", "-extfile", n + ".ext"});
        }
        c.ca = c.dir / "ca.pem";
        c.good_cert = c.dir / "good.pem";
        c.good_key = c.dir / "good.key";
        c.wrong_cert = c.dir / "wrong.pem";
        c.wrong_key = c.dir / "wrong.key";
        std::ifstream in(c.ca);
        std::stringstream pem;
        pem << in.rdbuf();
        tls::add_test_root_ca_pem(pem.str());
        return c;
    }();
    return c;
}

class RelayConnect : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("ostrad-relay-certs-" + std::to_string(getpid())), ec);
    }

    Identity identity = *Identity::generate();
    wsproto::DaemonId id{wsproto::Uuid::new_v4()};

    // connect_relay's outcome as text: "ok org=<org>" or the error's one-line form.
    std::string attempt(const std::string& url) {
        // run_async returns only after the coroutine finishes, so result, captured by reference,
        // is set by the time it is returned.
        std::string result;
        run_async([&]() -> asio::awaitable<void> {
            auto connecting = connect_relay(url, id, identity);
            auto r = co_await std::move(connecting);
            if (r) {
                EXPECT_EQ(r->assigned.daemon_id, id);
                result = "ok org=" + r->assigned.org_id.as_str();
            } else {
                result = r.error().to_string();
            }
        });
        return result;
    }

    // Connects, then carries bytes both ways on a stream each side opened. The connection to
    // the relay at `port` sends small frames without delay (TCP_NODELAY).
    void full_session(const std::string& url, const std::string& port) {
        run_async([&]() -> asio::awaitable<void> {
            auto connecting = connect_relay(url, id, identity);
            auto r = co_await std::move(connecting);
            if (!r) {
                ADD_FAILURE() << r.error().to_string();
                co_return;
            }
            // The check runs after connect_relay succeeded. An empty list means no socket to the
            // port was found, and any 0 entry is a connection without TCP_NODELAY.
            const std::vector<int> nodelay = nodelay_of_sockets_to(port);
            EXPECT_FALSE(nodelay.empty());
            EXPECT_EQ(std::count(nodelay.begin(), nodelay.end(), 0), 0);
            EXPECT_EQ(r->assigned.daemon_id, id);
            EXPECT_EQ(r->assigned.org_id.as_str(), "org-test");

            // The peer echoes what a daemon-opened stream carries, so the 12 bytes read back must
            // equal the 12 written.
            auto mine = co_await r->mux.open_stream();
            if (!mine) {
                ADD_FAILURE() << mine.error().to_string();
                co_return;
            }
            boost::system::error_code ec;
            co_await mine->write_all(asio::buffer(std::string_view("daemon-hello")), ec);
            EXPECT_FALSE(ec);
            EXPECT_EQ(co_await read_n(*mine, 12), "daemon-hello");

            // The relay then opens its own stream and sends "relay-hello" (11 bytes). What the
            // daemon writes on that stream comes back too.
            auto theirs = co_await r->mux.accept_stream();
            if (!theirs) {
                ADD_FAILURE() << theirs.error().to_string();
                co_return;
            }
            EXPECT_EQ(co_await read_n(*theirs, 11), "relay-hello");
            co_await theirs->write_all(asio::buffer(std::string_view("back")), ec);
            EXPECT_FALSE(ec);
            EXPECT_EQ(co_await read_n(*theirs, 4), "back");
        });
    }

    // TCP_NODELAY of each of this process's TCP sockets whose peer is the loopback `port`.
    static std::vector<int> nodelay_of_sockets_to(const std::string& port) {
        std::vector<int> out;
        // Every open descriptor is tried. Those that are not connected sockets fail getpeername
        // and are skipped, including the directory's own descriptor.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(e.path().filename().c_str());
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
            in_port_t p = 0;
            if (peer.ss_family == AF_INET) p = reinterpret_cast<const sockaddr_in&>(peer).sin_port;
            if (peer.ss_family == AF_INET6) p = reinterpret_cast<const sockaddr_in6&>(peer).sin6_port;
            // The port is compared as decimal text after byte-order conversion, so a peer on port
            // 4000 matches "4000". Families other than IPv4 and IPv6 keep p at 0 and are skipped.
            if (p == 0 || std::to_string(ntohs(p)) != port) continue;
            int on = 0;
            socklen_t on_len = sizeof on;
            // Each match yields 1 or 0 rather than the raw option value.
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0) out.push_back(on != 0 ? 1 : 0);
        }
        return out;
    }

    static asio::awaitable<std::string> read_n(ByteStream& s, std::size_t n) {
        std::string out(n, '\0');
        std::size_t have = 0;
        // Reading stops on an error or a zero-byte read, and the string shrinks to what arrived. A
        // short stream therefore shows up as a mismatch in the caller's EXPECT_EQ, not as a hang.
        while (have < n) {
            boost::system::error_code ec;
            std::size_t got = co_await s.read_some(asio::buffer(out.data() + have, n - have), ec);
            if (ec || got == 0) break;
            have += got;
        }
        out.resize(have);
        co_return out;
    }
};

TEST_F(RelayConnect, PlainLoopbackSessionCarriesStreamsBothWays) {
    // With -dump-headers, the peer's output includes the REQUEST and HEADER lines checked below.
    RelayPeer peer({"-dump-headers"});
    full_session("ws://127.0.0.1:" + peer.port() + "/relay/v1?x=1", peer.port());
    // The peer's output is checked only after finish(), once it has stopped writing.
    std::string out = peer.finish().out;
    EXPECT_NE(out.find("HELLO " + id.to_string()), std::string::npos) << out;
    EXPECT_NE(out.find("VERIFIED"), std::string::npos) << out;
    EXPECT_NE(out.find("OUTCOME accepted"), std::string::npos) << out;
    EXPECT_NE(out.find("STREAM 1 daemon-hello"), std::string::npos) << out;
    EXPECT_NE(out.find("REQUEST /relay/v1?x=1"), std::string::npos) << out;
    // Exactly the opening-handshake headers, "Connection: Upgrade" as written.
    std::string headers;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        // Sec-Websocket-Key is random per connection, so it is left out of the exact comparison.
        if (l.rfind("HEADER ", 0) == 0 && l.find("Sec-Websocket-Key") == std::string::npos) headers += l + "\n";
    }
    EXPECT_EQ(headers, "HEADER Connection: Upgrade\nHEADER Sec-Websocket-Version: 13\nHEADER Upgrade: websocket\n"
                       "HEADER Host: 127.0.0.1:" + peer.port() + "\n");
}

TEST_F(RelayConnect, SecureSessionWithTestCa) {
    const Certs& c = certs();
    RelayPeer peer({"-tls-cert", c.good_cert.string(), "-tls-key", c.good_key.string()});
    // Both host forms reach the same peer: one passes good.pem's DNS name check and the other its
    // IP address check.
    full_session("wss://localhost:" + peer.port(), peer.port());
    full_session("wss://127.0.0.1:" + peer.port(), peer.port());
    std::string out = peer.finish().out;
    EXPECT_NE(out.find("VERIFIED"), std::string::npos) << out;
}

TEST_F(RelayConnect, EachOfferedGroupAndVersionIsUsable) {
    const Certs& c = certs();
    const std::vector<std::vector<std::string>> servers = {
        {"-curves", "X25519"}, {"-curves", "P256"}, {"-curves", "P384"}, {"-tls-max", "1.2"},
    };
    // args is a copy for each case, so the certificate arguments are appended to a fresh list each
    // time.
    for (auto args : servers) {
        args.insert(args.end(), {"-tls-cert", c.good_cert.string(), "-tls-key", c.good_key.string()});
        RelayPeer peer(args);
        // args[0] and args[1] name the restriction when a case fails.
        EXPECT_EQ(attempt("wss://localhost:" + peer.port()), "ok org=org-test") << args[0] << " " << args[1];
    }
}

TEST_F(RelayConnect, TlsServersThatMustBeRefused) {
    const Certs& c = certs();
    struct Case { const char* what; std::vector<std::string> args; const char* host; std::string want; };
    const Case cases[] = {
        {"certificate for another name", {"-tls-cert", c.wrong_cert.string(), "-tls-key", c.wrong_key.string()},
         "localhost", "certificate verify failed"},
        {"certificate without the address", {"-tls-cert", c.wrong_cert.string(), "-tls-key", c.wrong_key.string()},
         "127.0.0.1", "certificate verify failed"},
        {"TLS 1.1 at most", {"-tls-cert", c.good_cert.string(), "-tls-key", c.good_key.string(), "-tls-max", "1.1"},
         "localhost", "connect failed: "},
        {"only P-521", {"-tls-cert", c.good_cert.string(), "-tls-key", c.good_key.string(), "-curves", "P521"},
         "localhost", "connect failed: "},
    };
    for (const auto& tc : cases) {
        RelayPeer peer(tc.args);
        std::string got = attempt(std::string("wss://") + tc.host + ":" + peer.port());
        // Every refusal must surface as a connect failure, and the next check pins the reason. No
        // HELLO in the peer's output means the refusal came before the relay handshake began.
        EXPECT_EQ(got.rfind("connect failed: ", 0), 0u) << tc.what << ": " << got;
        EXPECT_NE(got.find(tc.want), std::string::npos) << tc.what << ": " << got;
        EXPECT_EQ(peer.finish().out.find("HELLO"), std::string::npos) << tc.what;
    }
    // No switch turns verification off: an untrusted but otherwise fine server is refused too.
}

TEST_F(RelayConnect, ScriptedRelayBehaviours) {
    // other differs from id, for the case where the relay assigns an id the daemon did not claim.
    const std::string other = "00000000-0000-4000-8000-000000000001";
    struct Case { std::vector<std::string> args; std::string want; };
    const Case cases[] = {
        {{"-reject-hello", "unknown daemon"}, "handshake rejected: unknown daemon"},
        {{"-accept-early"}, "wsproto error: relay accepted before challenge/response"},
        {{"-reject", "revoked"}, "handshake rejected: revoked"},
        {{"-assign-id", other}, "auth/signature error: relay assigned a different daemon id: claimed " +
                                    id.to_string() + ", got " + other},
        {{"-close-at", "challenge"}, "io error: early eof"},
        {{"-close-at", "outcome"}, "io error: early eof"},
        {{"-close-at", "drop-challenge"}, "io error: early eof"},
        {{"-context-tag", "another-tag-of-27-characters"}, "handshake rejected: signature verification failed"},
        {{"-subprotocol", "chat"}, "connect failed: server sent a subprotocol but none was requested"},
        {{"-org", "acme"}, "ok org=acme"},
    };
    // Each case starts a fresh peer with the listed flags, and c.args[0] identifies the case on
    // failure. The last case shows that the org id comes from the relay's outcome.
    for (const auto& c : cases) {
        RelayPeer peer(c.args);
        EXPECT_EQ(attempt("ws://localhost:" + peer.port()), c.want) << c.args[0];
    }
}

TEST_F(RelayConnect, DataRightAfterTheOutcomeReachesTheMultiplexer) {
    // A yamux window update opening stream 2 and a data frame on it, sent in the outcome's own
    // message before the relay's yamux session starts.
    const std::string open2 = "00010001000000020000000000";
    const std::string data2 = "0000000000000002000000056561726c79";
    // substr(0, 24) keeps the first 24 hex digits of open2, and data2 follows directly, so both
    // frames travel as one hex string.
    RelayPeer peer({"-greeting", "", "-after-outcome-hex", open2.substr(0, 24) + data2});
    run_async([&]() -> asio::awaitable<void> {
        auto connecting = connect_relay("ws://127.0.0.1:" + peer.port(), id, identity);
        auto r = co_await std::move(connecting);
        if (!r) {
            ADD_FAILURE() << r.error().to_string();
            co_return;
        }
        // The stream must be accepted from data delivered with the outcome. Its id 2 is a
        // relay-side id, unlike stream 1, which the daemon opened in the sessions above.
        auto s = co_await r->mux.accept_stream();
        if (!s) {
            ADD_FAILURE() << s.error().to_string();
            co_return;
        }
        EXPECT_EQ(s->id(), 2u);
        EXPECT_EQ(co_await read_n(*s, 5), "early");
    });
}

TEST_F(RelayConnect, PlainUrlsToOtherHostsNeverConnect) {
    // The URL rules refuse before any connection is made (10.0.0.5 is never contacted).
    EXPECT_EQ(attempt("ws://10.0.0.5:1"),
              "connect failed: refusing plaintext ws:// to non-loopback relay \"10.0.0.5\": the session handshake + "
              "all workspace traffic would be cleartext. Use wss:// (PLAN §6 network adversary).");
    // Nothing listens on this loopback port: the connection error is Connect.
    std::string got = attempt("ws://127.0.0.1:1");
    // Only the prefix is checked, since the rest carries the system's error text.
    EXPECT_EQ(got.rfind("connect failed: ", 0), 0u) << got;
}

TEST_F(RelayConnect, AbandoningAWaitingConnectClosesTheConnection) {
    // The relay never answers the hello; the caller gives up (as a shutdown would) and the
    // connection closes, which the peer sees as the end of its session.
    RelayPeer peer({"-close-at", "stall", "-accept", "1"});  // exits once that connection ended
    run_async([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // 200 ms bounds the wait; with the relay stalling, the timer finishes first.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // The || operator runs both, and when the timer completes first it cancels connect_relay,
        // which closes the connection.
        auto race =
            connect_relay("ws://127.0.0.1:" + peer.port(), id, identity) || timer.async_wait(asio::use_awaitable);
        auto winner = co_await std::move(race);
        // Index 1 is the timer's alternative, so 1 means connect_relay never finished.
        EXPECT_EQ(winner.index(), 1u);
    });
    std::string out = peer.finish().out;
    // SESSION-END in the peer's output confirms it saw the connection close after the abandoned
    // attempt.
    EXPECT_NE(out.find("SESSION-END"), std::string::npos) << out;
}

}  // namespace
