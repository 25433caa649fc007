/*
 * Tests the development handshake between a daemon and a mock relay over in-memory duplex pipes.
 * The daemon side runs dev_handshake_client, while mock_relay_accept runs in a detached coroutine
 * beside it and stores its result in an optional that the test polls on a 1 ms timer. After a
 * successful handshake the daemon starts a client multiplexer on the same pipe end, opens a stream
 * and sends the priming byte before waiting for the relay's result. Further tests call
 * verify_dev_proof directly with broken keys and signatures, and check exact error texts, message
 * encoding and parsing, and the length-prefixed framing.
 */
#include "tunnel/dev_handshake.hpp"
#include "tunnel/pipe.hpp"
#include "support/run_await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace ostrad::tunnel;
using ostrad::Identity;
using boost::system::error_code;

namespace {

// Runs a test body that takes the executor; stops the runtime when it has finished, since
// multiplexer drivers may still serve their connections.
template <class F>
void run_test(F f) {
    asio::io_context io;
    ostrad::test::run_until_done(io, [&] { return f(io.get_executor()); });
}

// Only the length matters to these tests: 48 and 32 bytes are accepted and 31 is refused. Every
// byte is 7.
std::vector<std::uint8_t> nonce(std::size_t n) { return std::vector<std::uint8_t>(n, 7); }

// A fresh random version-4 UUID on each call.
ostrad::wsproto::DaemonId some_id() { return ostrad::wsproto::DaemonId(ostrad::wsproto::Uuid::new_v4()); }

// Waits (polling) until a task spawned beside the test has stored its result.
template <class T>
asio::awaitable<void> until_set(asio::any_io_executor ex, const std::optional<T>& slot) {
    // slot refers to an optional in the caller's frame, which must stay alive until this loop sees
    // it set.
    while (!slot) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
    }
}

// A view of the string's bytes with no copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(DevHandshake, FullExchangeOverThePipeThenTheControlStream) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto id = Identity::generate().value();
        auto [daemon_end, relay_end] = duplex_pipe(ex);
        // The relay expects id's public key, so the proof must come from id. The 48-byte nonce is
        // above the 32-byte minimum.
        MockRelay relay{id.public_key(), nonce(48), some_id()};
        std::optional<ostrad::expected<MockRelayConnection, TunnelError>> relay_result;
        // The pipe end is moved into the capture, so the spawned coroutine owns it. relay and
        // relay_result are captured by reference and live in this frame, which waits below until
        // relay_result is set.
        asio::co_spawn(ex, [&, io = std::move(relay_end)]() mutable -> asio::awaitable<void> {
            auto accepting = mock_relay_accept(relay, std::move(io));
            relay_result.emplace(co_await std::move(accepting));
        }, asio::detached);
        auto hs = co_await dev_handshake_client(*daemon_end, id);
        EXPECT_TRUE(hs.has_value());
        auto mux = start_mux(std::move(daemon_end), MuxMode::Client);
        auto control = co_await mux.open_stream();
        error_code ec;
        // The priming byte goes first on the new stream. The relay refuses any other first byte,
        // as the last runtime test shows.
        co_await control->write_all(asio::buffer(&STREAM_PRIMING_BYTE, 1), ec);
        co_await control->write_all(asio::buffer("ctl", 3), ec);
        // The relay's connection, and with it its control stream, exists only once relay_result
        // holds a value.
        while (!relay_result) {
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        if (!relay_result->has_value()) {
            ADD_FAILURE() << relay_result->error().to_string();
            co_return;
        }
        char buf[3];
        std::size_t got = 0;
        while (got < 3) got += co_await (*relay_result)->control.read_some(asio::buffer(buf + got, 3 - got), ec);
        EXPECT_EQ(std::string(buf, 3), "ctl");
    });
}

TEST(DevHandshake, RefusalsEndToEnd) {
    auto id = Identity::generate().value();
    auto other = Identity::generate().value();
    struct Case {
        const char* name;
        std::optional<ostrad::PublicKey> expected_key;
        std::size_t nonce_len;
        const Identity* signer;
        const char* daemon_error;  // nullptr: success
        // With an expected key set, a proof from another identity is refused on both sides.
        // Without one, any valid signer passes. A 31-byte nonce is refused by the daemon, so the
        // relay only sees its input end.
        const char* relay_error;
    } cases[] = {
        {"other key, expected key set", id.public_key(), 32, &other,
         "handshake rejected: auth/signature error: unexpected pubkey", "auth/signature error: unexpected pubkey"},
        {"other key, no expected key", std::nullopt, 32, &other, nullptr, nullptr},
        {"nonce too short", std::nullopt, 31, &id, "auth/signature error: challenge nonce too short: 31 < 32",
         "io error: early eof"},
    };
    for (const auto& c : cases) {
        run_test([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto [daemon_end, relay_end] = duplex_pipe(ex);
            MockRelay relay{c.expected_key, nonce(c.nonce_len), some_id()};
            std::optional<ostrad::expected<MockRelayConnection, TunnelError>> relay_result;
            asio::co_spawn(ex, [&, io = std::move(relay_end)]() mutable -> asio::awaitable<void> {
                auto accepting = mock_relay_accept(relay, std::move(io));
                relay_result.emplace(co_await std::move(accepting));
            }, asio::detached);
            auto hs = co_await dev_handshake_client(*daemon_end, *c.signer);
            if (c.daemon_error) {
                EXPECT_FALSE(hs.has_value()) << c.name;
                if (!hs) {
                    EXPECT_EQ(hs.error().to_string(), c.daemon_error) << c.name;
                }
                // Dropping the daemon's end ends the pipe, so a relay still waiting for a proof
                // reads an end of stream and fails with "io error: early eof" instead of waiting
                // forever.
                daemon_end.reset();
            } else {
                EXPECT_TRUE(hs.has_value()) << c.name;
                auto mux = start_mux(std::move(daemon_end), MuxMode::Client);
                auto s = co_await mux.open_stream();
                error_code ec;
                co_await s->write_all(asio::buffer(&STREAM_PRIMING_BYTE, 1), ec);
                // Waits here so the relay reads the priming byte before mux and s go out of scope.
                // The wait below then finds the result already set.
                while (!relay_result) {
                    asio::steady_timer t(ex, std::chrono::milliseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                }
            }
            while (!relay_result) {
                asio::steady_timer t(ex, std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
            }
            if (c.relay_error) {
                EXPECT_FALSE(relay_result->has_value()) << c.name;
                if (!relay_result->has_value()) {
                    EXPECT_EQ(relay_result->error().to_string(), c.relay_error) << c.name;
                }
            } else {
                EXPECT_TRUE(relay_result->has_value()) << c.name;
            }
        });
    }
}

// Each case breaks exactly one check: pubkey length, point decompression, signature length, then
// the signature itself. The final call shows that the unbroken proof passes, even when the
// expected key is given.
TEST(DevHandshake, RelayRefusesProofsThatFailAChecks) {
    auto id = Identity::generate().value();
    auto n = nonce(32);
    auto good = sign_dev_challenge(id, n);
    // A point that is not on the curve: y = 2 has no x (2 is not a valid y of edwards25519).
    std::vector<std::uint8_t> off_curve(32, 0);
    off_curve[0] = 2;
    // A signature over the nonce without the context tag.
    auto untagged = id.sign(std::span<const std::uint8_t>(n));
    struct Case {
        std::vector<std::uint8_t> pubkey, signature;
        const char* text;
    } cases[] = {
        {std::vector<std::uint8_t>(31, 1), good.signature, "auth/signature error: pubkey must be 32 bytes"},
        {off_curve, good.signature, "auth/signature error: bad pubkey: cannot decompress Edwards point"},
        {good.pubkey, std::vector<std::uint8_t>(63, 0), "auth/signature error: signature must be 64 bytes"},
        {good.pubkey, {untagged.begin(), untagged.end()}, "auth/signature error: signature verify failed"},
    };
    for (const auto& c : cases) {
        // No expected key, so each failure comes from the proof itself and not from a key
        // mismatch.
        auto r = verify_dev_proof(n, c.pubkey, c.signature, std::nullopt);
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().to_string(), c.text);
        }
    }
    EXPECT_TRUE(verify_dev_proof(n, good.pubkey, good.signature, id.public_key()).has_value());
}

TEST(DevHandshake, RelayAnswersAWrongFirstMessageAndABadPrimingByte) {
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The daemon answers the challenge with Accepted instead of a proof.
        auto [d, r] = duplex_pipe(ex);
        std::optional<ostrad::expected<MockRelayConnection, TunnelError>> res;
        asio::co_spawn(ex, [&, io = std::move(r)]() mutable -> asio::awaitable<void> {
            MockRelay relay{std::nullopt, nonce(32), some_id()};  // named: see async.hpp on g++ 12
            auto accepting = mock_relay_accept(relay, std::move(io));
            res.emplace(co_await std::move(accepting));
        }, asio::detached);
        // The test plays the daemon by hand: it reads the challenge, then replies with an Accepted
        // message where a proof belongs.
        auto ch = co_await read_handshake_frame(*d);
        EXPECT_TRUE(ch.has_value());
        auto wrong = Handshake::accepted(some_id());
        auto w = co_await write_handshake_frame(*d, wrong);
        // The relay sends back a Rejected frame whose reason names the wrong message as
        // fmt_handshake prints it. Its own result carries the same text after "auth/signature
        // error: ".
        auto answer = co_await read_handshake_frame(*d);
        std::string want = "expected proof, got " + fmt_handshake(wrong);
        EXPECT_TRUE(answer.has_value() && answer->kind == Handshake::Kind::Rejected && answer->reason == want);
        auto relay_done = until_set(ex, res);
        co_await std::move(relay_done);
        EXPECT_EQ(res->error().to_string(), "auth/signature error: " + want);

        // A bad priming byte.
        auto id = Identity::generate().value();
        auto [d2, r2] = duplex_pipe(ex);
        std::optional<ostrad::expected<MockRelayConnection, TunnelError>> res2;
        asio::co_spawn(ex, [&, io = std::move(r2)]() mutable -> asio::awaitable<void> {
            MockRelay relay{std::nullopt, nonce(32), some_id()};
            auto accepting = mock_relay_accept(relay, std::move(io));
            res2.emplace(co_await std::move(accepting));
        }, asio::detached);
        EXPECT_TRUE((co_await dev_handshake_client(*d2, id)).has_value());
        auto mux = start_mux(std::move(d2), MuxMode::Client);
        auto s = co_await mux.open_stream();
        error_code ec;
        // The relay refuses this byte, which shows that 0 differs from STREAM_PRIMING_BYTE.
        const std::uint8_t zero = 0;
        co_await s->write_all(asio::buffer(&zero, 1), ec);
        auto relay2_done = until_set(ex, res2);
        co_await std::move(relay2_done);
        EXPECT_EQ(res2->error().to_string(), "mux error: unexpected stream priming byte");
    });
}

// Encoding yields compact JSON tagged by "t". Parsing accepts reordered keys, unknown extra fields
// and trailing whitespace, and also a positional array form. It refuses trailing non-space text
// and an unknown tag.
TEST(DevHandshake, MessagesFramingAndParsing) {
    EXPECT_EQ(encode_handshake(Handshake::challenge({1, 2, 3})), R"({"t":"challenge","nonce":[1,2,3]})");
    EXPECT_EQ(fmt_handshake(Handshake::challenge({1, 2, 3})), "Challenge { nonce: [1, 2, 3] }");
    EXPECT_EQ(fmt_handshake(Handshake::rejected("no \"way\"")), R"(Rejected { reason: "no \"way\"" })");
    auto p = parse_handshake(bytes_of(R"({"reason":"x","t":"rejected","extra":1} )" "\n"));
    EXPECT_TRUE(p.has_value() && p->reason == "x");
    // In the array form the fields come by position: kind, pubkey, signature, so the signature
    // here is {2}.
    auto arr = parse_handshake(bytes_of(R"(["proof",[1],[2]])"));
    EXPECT_TRUE(arr.has_value() && arr->kind == Handshake::Kind::Proof && arr->signature == std::vector<std::uint8_t>{2});
    EXPECT_FALSE(parse_handshake(bytes_of(R"({"t":"challenge","nonce":[]}x)")).has_value());
    auto unknown = parse_handshake(bytes_of(R"({"t":"hello"})"));
    EXPECT_FALSE(unknown.has_value());

    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A prefix of 65537 is refused without reading the body.
        auto [a, b] = duplex_pipe(ex);
        // Read as a big-endian 32-bit length, these bytes give 1*65536 + 0*256 + 1 = 65537. No
        // body follows, so only the prefix can cause the refusal.
        const std::uint8_t big[] = {0, 1, 0, 1};
        error_code ec;
        co_await a->write_all(asio::buffer(big), ec);
        auto r = co_await read_handshake_frame(*b);
        EXPECT_EQ(r.error().to_string(), "wsproto error: handshake frame exceeds cap");
        // A frame cut short is early eof.
        const std::uint8_t cut[] = {0, 0, 0, 9, '{'};
        auto [c, d] = duplex_pipe(ex);
        co_await c->write_all(asio::buffer(cut), ec);
        c.reset();
        auto r2 = co_await read_handshake_frame(*d);
        EXPECT_EQ(r2.error().to_string(), "io error: early eof");
    });
}
