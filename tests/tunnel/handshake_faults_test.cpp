// Both handshakes with the stream failing at every step in turn: a wrapper around the real end of
// a pipe fails its Nth read or write (counted together), for N = 1, 2, ... until a handshake
// finishes without reaching it. Every run must end with the error of the stream as the handshake
// documents it for that step (`Io` with the stream's error; "early eof" when a read sees the
// end), and after the failure the handshake must neither send nor retry anything.
//
// Each case runs with reads as they come and with reads cut to 3 bytes, so that failures also
// land inside a frame's length and inside its body.
#include "tunnel/dev_handshake.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/session_handshake.hpp"
#include "support/run_await.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace ostrad::tunnel;
using boost::system::error_code;
using ostrad::ByteStream;
using ostrad::ByteStreamPtr;
using ostrad::Identity;

namespace {

// How the injected failure looks: the stream fails with an error, or it ends (a read sees the end
// of the stream; a write, which cannot see an end, fails with broken_pipe).
enum class Fault { Error, End };

struct Op {
    char kind;          // 'R' read, 'W' write, 'S' shutdown
    std::string bytes;  // what a write carried
};

// What happened on one faulty stream; shared, since a handshake may own (and drop) the stream.
struct Record {
    std::size_t fail_at = 0;  // the read or write that fails, counting from 1; 0: none
    Fault fault = Fault::Error;
    std::size_t read_cap = std::numeric_limits<std::size_t>::max();
    std::size_t count = 0;               // reads and writes so far
    std::optional<Op> failed;            // the operation that was failed
    std::vector<Op> done;                // operations before the failure (or all of them)
    std::vector<Op> after;               // operations asked for after the failure
};

class FaultyStream final : public ByteStream {
public:
    FaultyStream(ByteStreamPtr inner, std::shared_ptr<Record> rec) : inner_(std::move(inner)), rec_(std::move(rec)) {}

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
        ec = {};
        if (fail_now({'R', {}})) {
            if (rec_->fault == Fault::Error) ec = asio::error::connection_reset;
            co_return 0;
        }
        const std::size_t n = co_await inner_->read_some(asio::buffer(buf, rec_->read_cap), ec);
        rec_->done.push_back({'R', {}});
        co_return n;
    }

    asio::awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
        ec = {};
        Op op{'W', std::string(static_cast<const char*>(buf.data()), buf.size())};
        if (fail_now(op)) {
            ec = rec_->fault == Fault::Error ? asio::error::connection_reset : asio::error::broken_pipe;
            co_return;
        }
        co_await inner_->write_all(buf, ec);
        rec_->done.push_back(std::move(op));
    }

    asio::awaitable<void> shutdown_write(error_code& ec) override {
        ec = {};
        if (rec_->failed) {
            rec_->after.push_back({'S', {}});
            ec = asio::error::broken_pipe;
            co_return;
        }
        co_await inner_->shutdown_write(ec);
        rec_->done.push_back({'S', {}});
    }

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    // Counts the operation; true when it is the one to fail or comes after it (recorded as such:
    // a broken stream fails again, it does not come back).
    bool fail_now(Op op) {
        if (rec_->failed) {
            rec_->after.push_back(std::move(op));
            return true;
        }
        if (++rec_->count != rec_->fail_at) return false;
        rec_->failed = std::move(op);
        return true;
    }

    ByteStreamPtr inner_;
    std::shared_ptr<Record> rec_;
};

// The one-line text a handshake must fail with when `op` is the operation that fails.
std::string expected_error(Fault fault, char op) {
    if (fault == Fault::Error) return "io error: Connection reset by peer (os error 104)";
    return op == 'R' ? "io error: early eof" : "io error: Broken pipe (os error 32)";
}

std::string kinds(const std::vector<Op>& ops) {
    std::string out;
    for (const Op& op : ops) out += op.kind;
    return out;
}

// One run of a handshake over a faulty stream: the handshake's error text (empty on success).
using RunOnce = std::function<std::string(const std::shared_ptr<Record>&)>;

// Fails operation N = 1, 2, ... with `fault` until a run finishes without reaching its fault, and
// checks each failed run. `steps` is how many operations belong to the handshake itself: a run
// whose fault lies beyond them has passed every step. Returns how many steps were failed.
std::size_t fail_every_step(const RunOnce& run_once, Fault fault, std::size_t read_cap,
                            std::optional<std::size_t> steps = std::nullopt) {
    std::size_t n = 1;
    for (;; ++n) {
        if (steps && n > *steps) break;
        auto rec = std::make_shared<Record>();
        rec->fail_at = n;
        rec->fault = fault;
        rec->read_cap = read_cap;
        const std::string error = run_once(rec);
        if (!rec->failed) {
            EXPECT_EQ(error, "") << "a run that reached no fault (" << n << ") failed";
            break;
        }
        SCOPED_TRACE(testing::Message() << "failing operation " << n << " (" << rec->failed->kind << ") after "
                                        << kinds(rec->done));
        EXPECT_EQ(error, expected_error(fault, rec->failed->kind));
        EXPECT_TRUE(rec->after.empty()) << "after the failure: " << kinds(rec->after);
    }
    return n - 1;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

Identity test_identity() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
    return Identity::from_seed(seed);
}

const ostrad::wsproto::DaemonId kDaemon(*ostrad::wsproto::Uuid::parse("0d7b3c52-2f1e-4b8a-9c61-5e4f3a2b1c0d"));

// A relay's side of the session handshake: reads the hello, challenges, checks the proof (Ed25519
// signatures are deterministic, so the expected proof is known) and accepts. It stops quietly
// when the daemon goes away.
asio::awaitable<void> session_relay(ByteStreamPtr io, const Identity& identity) {
    Nonce nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(200 + i);
    std::string challenge = R"({"nonce":[)";
    for (std::size_t i = 0; i < nonce.size(); ++i) challenge += (i ? "," : "") + std::to_string(nonce[i]);
    challenge += "]}";
    const std::string proof = encode_session_proof(identity.sign(build_challenge_transcript(kDaemon, nonce)));
    const std::string accepted = R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" + kDaemon.to_string() +
                                 R"(","org_id":"org-7"}}})";
    const std::string rejected = R"({"outcome":"rejected","detail":{"reason":"bad proof"}})";

    auto hello = co_await read_session_frame(*io);
    if (!hello) co_return;
    const auto challenge_bytes = bytes_of(challenge);
    auto sent = co_await write_session_frame(*io, challenge_bytes);
    if (!sent) co_return;
    auto got = co_await read_session_frame(*io);
    if (!got) co_return;
    const auto answer = bytes_of(std::string(got->begin(), got->end()) == proof ? accepted : rejected);
    auto ignored = co_await write_session_frame(*io, answer);
    (void)ignored;
}

// Runs `ours(stream)` on a faulty stream around one end of a pipe and `peer(other end)` beside it;
// our end is dropped as soon as `ours` returns, so that a peer waiting for more sees the end.
template <class Ours, class Peer>
std::string run_pair(const std::shared_ptr<Record>& rec, Ours ours, Peer peer) {
    asio::io_context io;
    std::string error;
    ostrad::test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto [a, b] = duplex_pipe(io.get_executor());
        auto stream = std::make_unique<FaultyStream>(std::move(a), rec);
        auto our_side = [&]() -> asio::awaitable<void> {
            auto handshake = ours(std::move(stream));
            error = co_await std::move(handshake);
        };
        auto both_sides = our_side() && peer(std::move(b));
        co_await std::move(both_sides);
    });
    return error;
}

}  // namespace

TEST(HandshakeFaults, SessionHandshakeFailsAtEveryStepWithTheStreamsErrorAndSendsNothingMore) {
    const Identity identity = test_identity();
    auto run_once = [&](const std::shared_ptr<Record>& rec) {
        return run_pair(
            rec,
            [&](std::unique_ptr<FaultyStream> s) -> asio::awaitable<std::string> {
                auto r = co_await session_handshake(*s, kDaemon, identity);
                co_return r ? std::string() : r.error().to_string();
            },
            [&](ByteStreamPtr io) { return session_relay(std::move(io), identity); });
    };

    // Without a fault: hello (length, body), challenge, proof, outcome; one read per field here.
    auto clean = std::make_shared<Record>();
    EXPECT_EQ(run_once(clean), "");
    EXPECT_EQ(kinds(clean->done), "WWRRWWRR");

    for (Fault fault : {Fault::Error, Fault::End}) {
        for (std::size_t cap : {std::numeric_limits<std::size_t>::max(), std::size_t{3}}) {
            SCOPED_TRACE(testing::Message() << (fault == Fault::Error ? "error" : "end") << ", reads of at most "
                                            << cap);
            const std::size_t failed = fail_every_step(run_once, fault, cap);
            if (cap == 3) {
                EXPECT_GT(failed, 8u);
            } else {
                EXPECT_EQ(failed, 8u);
            }
        }
    }
}

TEST(HandshakeFaults, DevHandshakeFailsAtEveryStepOnBothSidesAndSendsNothingMore) {
    const Identity identity = test_identity();
    const auto daemon = ostrad::wsproto::DaemonId(ostrad::wsproto::Uuid::new_v4());
    const MockRelay relay{identity.public_key(), std::vector<std::uint8_t>(32, 9), daemon};

    // The daemon's side against the in-process relay.
    auto daemon_run = [&](const std::shared_ptr<Record>& rec) {
        return run_pair(
            rec,
            [&](std::unique_ptr<FaultyStream> s) -> asio::awaitable<std::string> {
                auto r = co_await dev_handshake_client(*s, identity);
                co_return r ? std::string() : r.error().to_string();
            },
            [&](ByteStreamPtr io) -> asio::awaitable<void> {
                auto accepting = mock_relay_accept(relay, std::move(io));
                auto ignored = co_await std::move(accepting);
                (void)ignored;
            });
    };
    // The relay's side against the daemon, which goes on to open the control stream and prime
    // it. Only the relay's handshake is failed step by step: once it has answered, its stream
    // belongs to the multiplexer.
    auto relay_run = [&](const std::shared_ptr<Record>& rec) {
        return run_pair(
            rec,
            [&](std::unique_ptr<FaultyStream> s) -> asio::awaitable<std::string> {
                ByteStreamPtr owned = std::move(s);  // named: see common/async.hpp on g++ 12
                auto accepting = mock_relay_accept(relay, std::move(owned));
                auto r = co_await std::move(accepting);
                co_return r ? std::string() : r.error().to_string();
            },
            [&](ByteStreamPtr io) -> asio::awaitable<void> {
                auto hs = co_await dev_handshake_client(*io, identity);
                if (!hs) co_return;
                auto mux = start_mux(std::move(io), MuxMode::Client);
                auto control = co_await mux.open_stream();
                if (!control) co_return;
                error_code ec;
                co_await control->write_all(asio::buffer(&STREAM_PRIMING_BYTE, 1), ec);
            });
    };

    auto clean = std::make_shared<Record>();
    EXPECT_EQ(daemon_run(clean), "");
    EXPECT_EQ(kinds(clean->done), "RRWWRR");  // challenge, proof, accepted

    // The relay's handshake ends with the body of its answer; what follows is the multiplexer's.
    // How many operations come before depends on how its reads are cut.
    const std::string accepted = encode_handshake(Handshake::accepted(daemon));
    auto relay_steps = [&](std::size_t cap) -> std::size_t {
        auto rec = std::make_shared<Record>();
        rec->read_cap = cap;
        EXPECT_EQ(relay_run(rec), "");
        for (std::size_t i = 0; i < rec->done.size(); ++i) {
            if (rec->done[i].bytes == accepted) return i + 1;
        }
        ADD_FAILURE() << "the relay never wrote its answer: " << kinds(rec->done);
        return 0;
    };
    EXPECT_EQ(relay_steps(std::numeric_limits<std::size_t>::max()), 6u);  // challenge, proof, accepted

    for (Fault fault : {Fault::Error, Fault::End}) {
        for (std::size_t cap : {std::numeric_limits<std::size_t>::max(), std::size_t{3}}) {
            SCOPED_TRACE(testing::Message() << (fault == Fault::Error ? "error" : "end") << ", reads of at most "
                                            << cap);
            {
                SCOPED_TRACE("daemon side");
                const std::size_t failed = fail_every_step(daemon_run, fault, cap);
                if (cap == 3) {
                    EXPECT_GT(failed, 6u);
                } else {
                    EXPECT_EQ(failed, 6u);
                }
            }
            {
                SCOPED_TRACE("relay side");
                const std::size_t steps = relay_steps(cap);
                EXPECT_EQ(fail_every_step(relay_run, fault, cap, steps), steps);
            }
        }
    }
}
