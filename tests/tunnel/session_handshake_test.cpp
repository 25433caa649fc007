/*
 * Drives session_handshake, read_session_frame, write_session_frame and build_challenge_transcript
 * against ScriptedStream, an in-memory ByteStream that serves reads from queued chunks and records
 * every write. Each frame is a 4-byte big-endian length followed by a JSON body. The daemon writes
 * a hello, reads a challenge carrying a 32-byte nonce, writes a proof that signs the transcript,
 * then reads the outcome. The table tests vary either the first or the second relay frame and
 * compare the error's one-line text. Other tests check frames split across or packed into chunks,
 * the 65536-byte cap, and that bytes after the outcome stay unread.
 */
#include "tunnel/session_handshake.hpp"

#include "common/byte_order.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace ostrad;
using namespace ostrad::tunnel;

// A byte stream whose reads are served from scripted chunks (each chunk like one WebSocket
// message: a read never spans two) and whose writes are recorded one per call.
class ScriptedStream final : public ByteStream {
public:
    // The io_context is held only to hand out its executor; the stream never posts work of its
    // own.
    explicit ScriptedStream(asio::io_context& io) : io_(io) {}

    // Each entry acts as one message: a read takes bytes only from the front entry, so it never
    // crosses into the next entry even when the buffer has room for more.
    std::deque<std::string> chunks;
    // One entry per write_all call, so a test can tell the length prefix and the body apart as
    // separate writes.
    std::vector<std::string> writes;
    // Counts the bytes handed out, so a test can show how far a reader got, e.g. that only a
    // 4-byte length was consumed.
    std::size_t bytes_read = 0;

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, boost::system::error_code& ec) override {
        ec = {};
        // Once the chunks run out, a read returns 0 with no error, which the handshake reports as
        // "io error: early eof".
        if (chunks.empty()) co_return 0;
        std::string& front = chunks.front();
        // E.g. a 10-byte buffer against a 25-byte front chunk copies 10 bytes and leaves 15 in
        // place for the next read.
        std::size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        front.erase(0, n);
        // A chunk is popped only once it is empty, which leaves a partly read chunk at the front;
        // DataAfterTheOutcomeStaysInTheStream depends on this.
        if (front.empty()) chunks.pop_front();
        bytes_read += n;
        co_return n;
    }
    asio::awaitable<void> write_all(asio::const_buffer buf, boost::system::error_code& ec) override {
        ec = {};
        // Writes never fail here, so every handshake failure in these tests comes from what was
        // read.
        writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
        co_return;
    }
    asio::awaitable<void> shutdown_write(boost::system::error_code& ec) override {
        ec = {};
        co_return;
    }
    asio::any_io_executor get_executor() override { return io_.get_executor(); }

private:
    asio::io_context& io_;
};

// E.g. a 5-byte body gets the prefix 00 00 00 05.
std::string frame(std::string_view body) {
    std::string out(4, '\0');
    ostrad::store_be<std::uint32_t>(out.data(), body.size());
    out += body;
    return out;
}

// E.g. byte_list(3) is "[7,7,7]" and byte_list(0) is "[]"; any element text can be repeated, e.g.
// to build a nonce of the wrong length.
std::string byte_list(std::size_t n, std::string_view element = "7") {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += element;
    }
    return out + "]";
}

// Thirty-two 7s; the proof test rebuilds this same nonce with nonce.fill(7) to recompute the
// signed transcript.
const std::string kNonce = byte_list(32);
const std::string kChallenge = R"({"nonce":)" + kNonce + "}";
constexpr std::string_view kId = "5f0c1a52-7d43-4a8e-9b61-2c3d4e5f6a7b";

// The parse result is dereferenced unchecked, so only well-formed UUID text should be passed.
wsproto::DaemonId id_of(std::string_view text) { return wsproto::DaemonId(*wsproto::Uuid::parse(text)); }

Identity test_identity() {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed of 1..32 makes the key pair, and so the expected hello, the same on every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return Identity::from_seed(seed);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    // The value is parked in an optional because the spawned coroutine returns void to the future.
    std::optional<T> out;
    auto f = asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                            asio::use_future);
    // Once run() has returned for lack of work, io stays stopped and a later run() returns at
    // once; restart lets one io_context serve several run calls in a test.
    io.restart();
    io.run();
    // get() rethrows anything the coroutine threw, before *out is read.
    f.get();
    return std::move(*out);
}

// Builds the tagged form the relay sends: an outcome name plus a detail object that assigns the
// daemon id and org id.
std::string accepted(std::string_view id, std::string_view org = "org-1") {
    return R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":")" + std::string(id) +
           R"(","org_id":")" + std::string(org) + R"("}}})";
}

struct Result {
    bool ok = false;
    std::string text;  // the error's one-line form, or "org=<org>" on success
};

// Runs the daemon's side against relay frames given in advance as raw chunks.
Result handshake(std::deque<std::string> chunks, ScriptedStream** out = nullptr) {
    // Each call gets its own io_context and stream, so the cases in a table never share leftover
    // chunks.
    asio::io_context io;
    ScriptedStream stream(io);
    stream.chunks = std::move(chunks);
    Identity identity = test_identity();
    auto r = run(io, session_handshake(stream, id_of(kId), identity));
    if (out) *out = nullptr;
    if (!r) return {false, r.error().to_string()};
    return {true, "org=" + r->org_id.as_str()};
}

TEST(SessionHandshake, HelloIsOneCompactObjectBehindABigEndianLength) {
    asio::io_context io;
    ScriptedStream stream(io);
    Identity identity = test_identity();
    stream.chunks = {frame(kChallenge), frame(accepted(kId))};
    auto r = run(io, session_handshake(stream, id_of(kId), identity));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->daemon_id, id_of(kId));
    EXPECT_EQ(r->org_id.as_str(), "org-1");

    // Four writes: hello length, hello body, proof length, proof body.
    ASSERT_EQ(stream.writes.size(), 4u);
    std::string key = "[";
    // The expected public key is written as a JSON array of decimal bytes with no spaces.
    for (std::size_t i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(identity.public_key()[i]);
    key += "]";
    // The hello is compact and its keys come in a fixed order, daemon_id then pubkey_bytes, so it
    // can be compared as an exact string.
    const std::string hello = R"({"daemon_id":")" + std::string(kId) + R"(","pubkey_bytes":)" + key + "}";
    EXPECT_EQ(stream.writes[1], hello);
    // The first write is only the 4-byte big-endian length of the hello body.
    EXPECT_EQ(stream.writes[0], frame(hello).substr(0, 4));

    // The proof is a signature over the transcript that verifies under the public key.
    const std::string& proof = stream.writes[3];
    // rfind with position 0 returns 0 only when the proof starts with this prefix.
    ASSERT_EQ(proof.rfind(R"({"signature_bytes":[)", 0), 0u) << proof;
    // For the proof's single field, rebuilds the transcript from the claimed id and the all-7
    // nonce, then checks that the 64-byte signature verifies under the identity's public key.
    // Returning false from the field reader leaves parsed empty.
    auto parsed = json::read_with(proof, [&](json::Reader& rd) { return rd.read_object("proof", [&](std::string_view, json::Reader& vr) {
        std::vector<std::uint8_t> sig;
        if (!json::read_value(vr, sig)) return false;
        Nonce nonce;
        nonce.fill(7);
        auto transcript = build_challenge_transcript(id_of(kId), nonce);
        EXPECT_EQ(sig.size(), 64u);
        EXPECT_TRUE(Identity::verify(identity.public_key(), transcript, sig));
        return true;
    }); });
    EXPECT_TRUE(parsed.has_value());
}

TEST(SessionHandshake, AnswersToTheHello) {
    const std::string ok = "org=org-1";
    const std::string not_challenge = "wsproto error: expected challenge or rejection after hello";
    struct Case { std::string first; bool ok; std::string text; };
    // The nonce is accepted inside an object with extra fields, as a one-element array, or with
    // whitespace around it. A wrong length (31 or 33), a value outside 0..255, a fraction, a
    // repeated key, trailing bytes or an empty body all give the one not_challenge text. A
    // rejection's reason is passed through, and an acceptance before the proof is refused.
    const Case cases[] = {
        {kChallenge, true, ok},
        {R"({"extra":{"a":[1,2]},"nonce":)" + kNonce + "}", true, ok},
        {"[" + kNonce + "]", true, ok},
        {" " + kChallenge + " \n", true, ok},
        {R"({"nonce":)" + byte_list(31) + "}", false, not_challenge},
        {R"({"nonce":)" + byte_list(33) + "}", false, not_challenge},
        {R"({"nonce":[256)" + byte_list(31).substr(1) + "}", false, not_challenge},
        {R"({"nonce":[-1)" + byte_list(31).substr(1) + "}", false, not_challenge},
        {R"({"nonce":[1.5)" + byte_list(31).substr(1) + "}", false, not_challenge},
        {R"({"nonce":)" + kNonce + R"(,"nonce":)" + kNonce + "}", false, not_challenge},
        {kChallenge + "x", false, not_challenge},
        {"", false, not_challenge},
        {R"({"outcome":"rejected","detail":{"reason":"unknown daemon \"x\""}})", false,
         "handshake rejected: unknown daemon \"x\""},
        {R"(["rejected",{"reason":"bad key"}])", false, "handshake rejected: bad key"},
        {accepted(kId), false, "wsproto error: relay accepted before challenge/response"},
    };
    for (const auto& c : cases) {
        // The second frame is always a valid acceptance, so only the first frame decides the
        // result.
        Result r = handshake({frame(c.first), frame(accepted(kId))});
        EXPECT_EQ(r.ok, c.ok) << c.first;
        EXPECT_EQ(r.text, c.text) << c.first;
    }
}

TEST(SessionHandshake, AnswersToTheProof) {
    const std::string ok = "org=org-1";
    struct Case { std::string outcome; bool ok; std::string text; };
    // Parse errors carry a line and column. E.g. for an empty org the column is 106, the org's
    // closing quote; two spaces move it to 108, so a blank org is refused like an empty one.
    const Case cases[] = {
        {accepted(kId), true, ok},
        {R"({"detail":{"assigned":{"daemon_id":")" + std::string(kId) + R"(","org_id":"org-1"}},"outcome":"accepted"})", true, ok},
        {R"(["accepted",{"assigned":[")" + std::string(kId) + R"(","org-1"]}])", true, ok},
        {R"({"outcome":{"accepted":null},"x":1,"detail":{"assigned":{"daemon_id":")" + std::string(kId) + R"(","org_id":"org-1"}}})", true, ok},
        // The ids are compared as 16 bytes, not as text.
        {accepted("5F0C1A52-7D43-4A8E-9B61-2C3D4E5F6A7B"), true, ok},
        {accepted("5f0c1a527d434a8e9b612c3d4e5f6a7b"), true, ok},
        {accepted("{5f0c1a52-7d43-4a8e-9b61-2c3d4e5f6a7b}"), true, ok},
        {accepted("00000000-0000-4000-8000-000000000001"), false,
         "auth/signature error: relay assigned a different daemon id: claimed " + std::string(kId) +
             ", got 00000000-0000-4000-8000-000000000001"},
        {R"({"outcome":"rejected","detail":{"reason":"signature mismatch"}})", false,
         "handshake rejected: signature mismatch"},
        {R"({"outcome":"accepted","detail":[{"daemon_id":")" + std::string(kId) + R"(","org_id":"o"}]})", false,
         "wsproto error: invalid type: sequence, expected struct variant HandshakeOutcome::Accepted at line 1 column 32"},
        {accepted(kId, "  "), false, "wsproto error: invalid identifier: empty org id at line 1 column 108"},
        {accepted(kId, ""), false, "wsproto error: invalid identifier: empty org id at line 1 column 106"},
        // A detail held until the tag is known reports its errors after the object.
        {R"({"detail":[1],"outcome":"accepted"})", false,
         "wsproto error: invalid type: sequence, expected struct variant HandshakeOutcome::Accepted at line 1 column 35"},
        {R"({"detail":{"reason":"x"}})", false, "wsproto error: missing field `outcome` at line 1 column 25"},
        {R"({"outcome":"rejected"})", false, "wsproto error: missing field `detail` at line 1 column 22"},
        {R"({"outcome":"rejected","outcome":"rejected","detail":{"reason":"x"}})", false,
         "wsproto error: duplicate field `outcome` at line 1 column 32"},
        {R"({"outcome":"maybe","detail":{}})", false,
         "wsproto error: unknown variant `maybe`, expected `accepted` or `rejected` at line 1 column 18"},
        {"", false, "wsproto error: EOF while parsing a value at line 1 column 1"},
        {kChallenge, false, "wsproto error: missing field `outcome` at line 1 column 75"},
    };
    for (const auto& c : cases) {
        // The first frame is always the valid challenge, so each case reaches the outcome read.
        Result r = handshake({frame(kChallenge), frame(c.outcome)});
        EXPECT_EQ(r.ok, c.ok) << c.outcome;
        EXPECT_EQ(r.text, c.text) << c.outcome;
    }
}

TEST(SessionHandshake, FramesAreReadAcrossAndWithinMessages) {
    const std::string challenge = frame(kChallenge);
    const std::string outcome = frame(accepted(kId));
    // Each layout carries the same two frames, so all three must give the same accepted result.
    const std::deque<std::string> layouts[] = {
        // the challenge split over three messages
        {challenge.substr(0, 2), challenge.substr(2, 10), challenge.substr(12), outcome},
        // length and body in one message, each frame on its own
        {challenge, outcome},
        // both frames in one message
        {challenge + outcome},
    };
    for (const auto& chunks : layouts) {
        Result r = handshake(chunks);
        EXPECT_TRUE(r.ok) << r.text;
    }
    // The stream ends inside a frame, or before one.
    EXPECT_EQ(handshake({challenge.substr(0, 3)}).text, "io error: early eof");
    EXPECT_EQ(handshake({challenge.substr(0, 20)}).text, "io error: early eof");
    EXPECT_EQ(handshake({challenge}).text, "io error: early eof");
    EXPECT_EQ(handshake({}).text, "io error: early eof");
}

TEST(SessionHandshake, DataAfterTheOutcomeStaysInTheStream) {
    asio::io_context io;
    ScriptedStream stream(io);
    // The outcome frame and "yamux!" share one chunk, so the reader must take exactly the frame's
    // declared length and no more.
    stream.chunks = {frame(kChallenge), frame(accepted(kId)) + "yamux!", "more"};
    Identity identity = test_identity();
    auto r = run(io, session_handshake(stream, id_of(kId), identity));
    ASSERT_TRUE(r.has_value());
    // What remains is the unread tail of the second chunk plus the untouched "more".
    ASSERT_EQ(stream.chunks.size(), 2u);
    EXPECT_EQ(stream.chunks[0], "yamux!");
}

TEST(SessionFrame, CapIsCheckedBeforeAnyBodyByte) {
    asio::io_context io;
    ScriptedStream stream(io);
    // 65536 bytes is the largest body the cap lets through.
    std::string body(65536, 'a');
    stream.chunks = {frame(body)};
    auto whole = run(io, read_session_frame(stream));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 65536u);

    std::string over = frame(std::string(65537, 'a'));
    // The length and the body are in separate chunks, so bytes_read can show that the refusal came
    // before any body byte was taken.
    stream.chunks = {over.substr(0, 4), over.substr(4)};
    stream.bytes_read = 0;
    auto refused = run(io, read_session_frame(stream));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "wsproto error: handshake frame exceeds cap");
    // Exactly 4 means only the length prefix was read.
    EXPECT_EQ(stream.bytes_read, 4u);

    std::vector<std::uint8_t> big(65537);
    auto w = run(io, write_session_frame(stream, big));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), "wsproto error: handshake frame exceeds cap");
    // An over-cap frame is refused before anything is written, so no length prefix goes out alone.
    EXPECT_TRUE(stream.writes.empty());
    big.resize(65536);
    EXPECT_TRUE(run(io, write_session_frame(stream, big)).has_value());
    ASSERT_EQ(stream.writes.size(), 2u);
    // 65536 as a big-endian 32-bit length is 00 01 00 00.
    EXPECT_EQ(stream.writes[0], std::string("\x00\x01\x00\x00", 4));
}

TEST(ChallengeTranscript, LayoutAndBinding) {
    Nonce n1{}, n2{};
    for (std::size_t i = 0; i < 32; ++i) {
        n1[i] = static_cast<std::uint8_t>(i);
        n2[i] = static_cast<std::uint8_t>(255 - i);
    }
    auto a = build_challenge_transcript(id_of(kId), n1);
    auto b = build_challenge_transcript(id_of(kId), n2);
    auto c = build_challenge_transcript(id_of("00000000-0000-4000-8000-000000000001"), n1);
    // The transcript starts with a 28-byte tag that ends in a NUL and is the same for every id and
    // nonce; the 16 id bytes follow at offset 28 and the 32 nonce bytes at offset 44.
    EXPECT_EQ(std::string(a.begin(), a.begin() + 28), std::string("corvane-relay-session-proof") + '\0');
    EXPECT_EQ(std::string(a.begin(), a.begin() + 28), std::string(b.begin(), b.begin() + 28));
    EXPECT_EQ(std::string(a.begin(), a.begin() + 28), std::string(c.begin(), c.begin() + 28));
    // Changing either the nonce or the id changes the transcript, so a signature is bound to both.
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    const std::uint8_t id_bytes[] = {0x5f, 0x0c, 0x1a, 0x52, 0x7d, 0x43, 0x4a, 0x8e,
                                     0x9b, 0x61, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
    // The id's bytes appear in the order its hex digits spell them.
    EXPECT_TRUE(std::equal(std::begin(id_bytes), std::end(id_bytes), a.begin() + 28));
    EXPECT_TRUE(std::equal(n1.begin(), n1.end(), a.begin() + 44));
}

}  // namespace
