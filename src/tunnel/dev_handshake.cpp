/*
 * Implements the dev handshake messages and both ends of the exchange. A Handshake is written as a
 * JSON object tagged by "t" (encode_handshake) and read back through read_handshake
 * (parse_handshake). write_handshake_frame and read_handshake_frame each carry one such text as
 * the body of one session frame. The client reads a challenge, signs the context tag, a zero byte
 * and the nonce, sends the proof and waits for accepted or rejected. mock_relay_accept sends the
 * challenge, checks the proof with verify_dev_proof and answers; it then starts a server
 * multiplexer and takes the daemon's first stream, whose first byte must be the priming byte.
 */
#include "tunnel/dev_handshake.hpp"

#include "common/text.hpp"

#include <ostrad/deploy_settings.hpp>

#include <boost/asio/error.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ostrad::tunnel {

namespace {

// Indexed by Handshake::Kind in both directions: encode_handshake looks up kTags[kind], and
// read_handshake casts the matched index back to Kind, so the order here must match the enum's
// order.
constexpr std::string_view kTags[] = {"challenge", "proof", "accepted", "rejected"};

// Renders bytes as a decimal list for debug texts, e.g. {1, 2, 255} gives "[1, 2, 255]" and an
// empty vector gives "[]".
std::string bytes_debug(const std::vector<std::uint8_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
    }
    return out + "]";
}

// The bytes that get signed and verified: the context tag, one 0 byte, then the nonce. Signer and
// verifier both build the message here, so any change applies to both sides at once.
std::vector<std::uint8_t> dev_message(std::span<const std::uint8_t> nonce) {
    std::vector<std::uint8_t> msg(deploy::kDevContextTag.begin(), deploy::kDevContextTag.end());
    msg.push_back(0);
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    return msg;
}

// RFC 8032 5.1.3: does the encoding decode to a point of edwards25519?
bool is_edwards_point(std::span<const std::uint8_t, 32> enc) {
    using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    // Each call makes a fresh BIGNUM owned by a unique_ptr, so every early return frees everything
    // allocated so far.
    auto bn = [] { return BnPtr(BN_new(), &BN_free); };
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    if (!ctx) return false;
    std::uint8_t le[32];
    std::copy(enc.begin(), enc.end(), le);
    // The encoding is y in little-endian order with the sign of x in the top bit of the last byte.
    // x0 keeps that bit, and the mask clears it so that y is read as 255 bits.
    const bool x0 = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;
    auto p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), x = bn(), e = bn(), one = bn(), i = bn();
    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // le is read little-endian, matching the encoding.
    BN_lebin2bn(le, 32, y.get());
    // A y equal to p or above is not a canonical field element, and the encoding is refused.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666 mod p
    auto num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 is -121665 reduced mod p, which keeps the numerator non-negative.
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    // Computed in place: den becomes the inverse of 121666 mod p, so the next line yields d.
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    BN_one(one.get());
    auto y2 = bn();
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());           // u = y^2 - 1
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());            // v = d y^2 + 1
    // x = u v^3 (u v^7)^((p-5)/8)
    auto v3 = bn(), v7 = bn(), uv7 = bn();
    // Builds v^2, then v^3, then v^6, then v^7, reusing t as scratch for the squares.
    BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
    BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
    BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(uv7.get(), u.get(), v7.get(), p.get(), ctx.get());
    // e = (p - 5) / 8, found by shifting right three bits; p is 5 mod 8, so the shift drops no
    // bits.
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 5);
    BN_rshift(e.get(), e.get(), 3);
    BN_mod_exp(t.get(), uv7.get(), e.get(), p.get(), ctx.get());
    // The candidate x = u v^3 (u v^7)^e is a square root of u/v exactly when one exists; the
    // comparisons below tell which case holds.
    BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());
    // v x^2 against u and -u
    auto vx2 = bn(), neg_u = bn();
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get());
    // -u mod p, so v x^2 can be compared with both signs.
    BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
    if (BN_cmp(vx2.get(), u.get()) == 0) {
        // x is a root
    } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
        // x * sqrt(-1), sqrt(-1) = 2^((p-1)/4)
        BN_copy(e.get(), p.get());
        BN_sub_word(e.get(), 1);
        BN_rshift(e.get(), e.get(), 2);
        auto two = bn();
        BN_set_word(two.get(), 2);
        BN_mod_exp(i.get(), two.get(), e.get(), p.get(), ctx.get());
        // Multiplying by sqrt(-1) turns a root of -u/v into a root of u/v.
        BN_mod_mul(x.get(), x.get(), i.get(), p.get(), ctx.get());
    } else {
        // v x^2 is neither u nor -u, so u/v has no square root and no point has this y.
        return false;
    }
    // When x is 0 it has no negative form, so an encoding with the sign bit set is invalid. y = 1
    // and y = p - 1 give u = 0 and reach this case.
    if (BN_is_zero(x.get()) && x0) return false;
    // Only decodability is decided here; the decoded x is not returned.
    return true;
}

// Matches "t" against kTags and then reads the rest as the chosen variant's record. Resetting out
// first leaves every field outside that variant at its default.
bool read_handshake(json::Reader& r, Handshake& out) {
    return r.read_tagged("t", "internally tagged enum Handshake", kTags, [&](std::size_t index, json::Content& c) {
        out = Handshake{};
        out.kind = static_cast<Handshake::Kind>(index);
        switch (out.kind) {
        case Handshake::Kind::Challenge:
            return c.read_record({"struct variant Handshake::Challenge"}, {json::field("nonce", out.nonce)});
        case Handshake::Kind::Proof:
            return c.read_record({"struct variant Handshake::Proof"},
                                 {json::field("pubkey", out.pubkey), json::field("signature", out.signature)});
        case Handshake::Kind::Accepted:
            return c.read_record({"struct variant Handshake::Accepted"}, {json::field("daemon", out.daemon)});
        case Handshake::Kind::Rejected:
            return c.read_record({"struct variant Handshake::Rejected"}, {json::field("reason", out.reason)});
        }
        // Reached only for an index outside the four kinds.
        return false;
    });
}

}  // namespace

// Each factory sets kind and only that variant's fields. encode_handshake and fmt_handshake read
// nothing else.
Handshake Handshake::challenge(std::vector<std::uint8_t> nonce) {
    Handshake h;
    h.kind = Kind::Challenge;
    h.nonce = std::move(nonce);
    return h;
}
Handshake Handshake::proof(std::vector<std::uint8_t> pubkey, std::vector<std::uint8_t> signature) {
    Handshake h;
    h.kind = Kind::Proof;
    h.pubkey = std::move(pubkey);
    h.signature = std::move(signature);
    return h;
}
Handshake Handshake::accepted(wsproto::DaemonId daemon) {
    Handshake h;
    h.kind = Kind::Accepted;
    h.daemon = daemon;
    return h;
}
Handshake Handshake::rejected(std::string reason) {
    Handshake h;
    h.kind = Kind::Rejected;
    h.reason = std::move(reason);
    return h;
}

// Writes "t" first and then only the fields of h.kind. For example, a Rejected with reason "x"
// becomes {"t":"rejected","reason":"x"}.
std::string encode_handshake(const Handshake& h) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.field("t", kTags[static_cast<std::size_t>(h.kind)]);
    switch (h.kind) {
    case Handshake::Kind::Challenge: w.field("nonce", h.nonce); break;
    case Handshake::Kind::Proof:
        w.field("pubkey", h.pubkey);
        w.field("signature", h.signature);
        break;
    case Handshake::Kind::Accepted: w.field("daemon", h.daemon); break;
    case Handshake::Kind::Rejected: w.field("reason", h.reason); break;
    }
    w.end_object();
    return out;
}

// Reader errors are passed back as they are. out is returned only after read_with succeeded.
expected<Handshake, json::Error> parse_handshake(std::span<const std::uint8_t> bytes) {
    Handshake out;
    auto r = json::read_with(json::as_text(bytes), [&](json::Reader& rd) { return read_handshake(rd, out); });
    if (!r) return unexpected(std::move(r).error());
    return out;
}

// Used in error texts that name an unexpected message. The empty result is reached only for a kind
// outside the enum.
std::string fmt_handshake(const Handshake& h) {
    switch (h.kind) {
    case Handshake::Kind::Challenge: return "Challenge { nonce: " + bytes_debug(h.nonce) + " }";
    case Handshake::Kind::Proof:
        return "Proof { pubkey: " + bytes_debug(h.pubkey) + ", signature: " + bytes_debug(h.signature) + " }";
    case Handshake::Kind::Accepted: return "Accepted { daemon: " + h.daemon.debug_form() + " }";
    case Handshake::Kind::Rejected: return "Rejected { reason: " + debug_quote(h.reason) + " }";
    }
    return {};
}

asio::awaitable<expected<void, TunnelError>> write_handshake_frame(ByteStream& s, const Handshake& h) {
    const std::string text = encode_handshake(h);
    // The span aliases text. text lives in the coroutine frame until the awaited write returns, so
    // the span stays valid for the whole write.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    co_return co_await write_session_frame(s, bytes);
}

// Frame errors from read_session_frame pass through unchanged. A body that does not parse becomes
// a Proto error that carries the JSON error's text.
asio::awaitable<expected<Handshake, TunnelError>> read_handshake_frame(ByteStream& s) {
    auto body = co_await read_session_frame(s);
    if (!body) co_return unexpected(std::move(body).error());
    auto h = parse_handshake(*body);
    if (!h) co_return unexpected(TunnelError::proto(h.error().to_string()));
    co_return std::move(*h);
}

asio::awaitable<expected<void, TunnelError>> send_rejected(ByteStream& s, std::string_view reason) {
    // The reason is copied into the message, so the caller's string_view only needs to live until
    // this call starts.
    const Handshake h = Handshake::rejected(std::string(reason));
    co_return co_await write_handshake_frame(s, h);
}

// The proof carries the identity's public key next to the signature, so the relay can compare it
// with the key it expects.
DevProof sign_dev_challenge(const Identity& identity, std::span<const std::uint8_t> nonce) {
    const auto msg = dev_message(nonce);
    const Signature sig = identity.sign(std::span<const std::uint8_t>(msg));
    const PublicKey& pk = identity.public_key();
    return DevProof{{pk.begin(), pk.end()}, {sig.begin(), sig.end()}};
}

expected<void, TunnelError> verify_dev_proof(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
                                             std::span<const std::uint8_t> signature,
                                             const std::optional<PublicKey>& expected_key) {
    // Length is checked first, so pubkey.first<32>() below never reaches past a shorter key.
    if (pubkey.size() != ED25519_PUBLIC_KEY_LEN) return unexpected(TunnelError::auth("pubkey must be 32 bytes"));
    if (!is_edwards_point(pubkey.first<32>()))
        return unexpected(TunnelError::auth("bad pubkey: cannot decompress Edwards point"));
    // CRYPTO_memcmp takes time independent of where the bytes differ. With no expected_key, any
    // well-formed key that verifies is accepted.
    if (expected_key && CRYPTO_memcmp(expected_key->data(), pubkey.data(), ED25519_PUBLIC_KEY_LEN) != 0)
        return unexpected(TunnelError::auth("unexpected pubkey"));
    if (signature.size() != ED25519_SIGNATURE_LEN) return unexpected(TunnelError::auth("signature must be 64 bytes"));
    // The same message that sign_dev_challenge builds, so the signature only verifies against the
    // nonce this relay sent.
    const auto msg = dev_message(nonce);
    if (!Identity::verify(pubkey, msg, signature)) return unexpected(TunnelError::auth("signature verify failed"));
    return {};
}

asio::awaitable<expected<void, TunnelError>> dev_handshake_client(ByteStream& s, const Identity& identity) {
    auto first = co_await read_handshake_frame(s);
    if (!first) co_return unexpected(std::move(first).error());
    // A Rejected arriving instead of a challenge carries the relay's reason through
    // TunnelError::rejected rather than an Auth error.
    if (first->kind == Handshake::Kind::Rejected) co_return unexpected(TunnelError::rejected(first->reason));
    if (first->kind != Handshake::Kind::Challenge)
        co_return unexpected(TunnelError::auth("expected challenge, got " + fmt_handshake(*first)));
    // Short nonces are refused before anything is signed. For example, a 16-byte nonce gives
    // "challenge nonce too short: 16 < 32".
    if (first->nonce.size() < DEV_NONCE_MIN)
        co_return unexpected(TunnelError::auth("challenge nonce too short: " + std::to_string(first->nonce.size()) +
                                               " < " + std::to_string(DEV_NONCE_MIN)));
    DevProof proof = sign_dev_challenge(identity, first->nonce);
    const Handshake answer = Handshake::proof(std::move(proof.pubkey), std::move(proof.signature));
    if (auto w = co_await write_handshake_frame(s, answer); !w) co_return unexpected(std::move(w).error());
    auto outcome = co_await read_handshake_frame(s);
    if (!outcome) co_return unexpected(std::move(outcome).error());
    // Accepted ends the exchange; the daemon id it carries is not kept here.
    if (outcome->kind == Handshake::Kind::Accepted) co_return expected<void, TunnelError>{};
    if (outcome->kind == Handshake::Kind::Rejected) co_return unexpected(TunnelError::rejected(outcome->reason));
    // Any other kind at this step is an Auth error that names the message that arrived.
    co_return unexpected(TunnelError::auth("expected accepted/rejected, got " + fmt_handshake(*outcome)));
}

// relay and io are taken by value: relay.nonce stays alive across every await, and io moves into
// the multiplexer once the handshake is done.
asio::awaitable<expected<MockRelayConnection, TunnelError>> mock_relay_accept(MockRelay relay, ByteStreamPtr io) {
    const Handshake challenge = Handshake::challenge(relay.nonce);
    if (auto w = co_await write_handshake_frame(*io, challenge); !w) co_return unexpected(std::move(w).error());
    auto msg = co_await read_handshake_frame(*io);
    if (!msg) co_return unexpected(std::move(msg).error());
    if (msg->kind == Handshake::Kind::Proof) {
        // On a failed check, the reason is sent to the daemon as Rejected before returning. A
        // failure to send that message is ignored, so the caller sees the verification error.
        auto ok = verify_dev_proof(relay.nonce, msg->pubkey, msg->signature, relay.expected_pubkey);
        if (!ok) {
            const std::string reason = ok.error().to_string();
            auto ignored = co_await send_rejected(*io, reason);
            (void)ignored;
            co_return unexpected(std::move(ok).error());
        }
        const Handshake accepted = Handshake::accepted(relay.daemon);
        if (auto w = co_await write_handshake_frame(*io, accepted); !w) co_return unexpected(std::move(w).error());
    } else {
        // The same text goes to the daemon in Rejected and to the caller as an Auth error.
        const std::string text = "expected proof, got " + fmt_handshake(*msg);
        auto ignored = co_await send_rejected(*io, text);
        (void)ignored;
        co_return unexpected(TunnelError::auth(text));
    }
    // The byte stream passes to the multiplexer only after Accepted is written. Server mode means
    // this side accepts the streams the daemon opens.
    StreamMux mux = start_mux(std::move(io), MuxMode::Server);
    auto first = co_await mux.accept_stream();
    if (!first) co_return unexpected(std::move(first).error());
    std::uint8_t byte = 0;
    std::size_t got = 0;
    // Runs once in practice: a read that gives zero bytes without an error returns early_eof, so
    // the daemon's stream ending before its first byte is an error.
    while (got == 0) {
        error_code ec;
        got = co_await first->read_some(asio::buffer(&byte, 1), ec);
        if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
        if (got == 0) co_return unexpected(TunnelError(IoError::early_eof()));
    }
    // The first byte is consumed whatever its value. The control stream returned here therefore
    // starts just after the priming byte.
    if (byte != STREAM_PRIMING_BYTE) co_return unexpected(TunnelError::mux("unexpected stream priming byte"));
    co_return MockRelayConnection{std::move(mux), std::move(*first)};
}

}  // namespace ostrad::tunnel
