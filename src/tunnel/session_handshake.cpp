/*
 * Implements the relay session handshake: encoders for the daemon's hello and proof bodies,
 * parsers for the relay's challenge and outcome bodies, the signed transcript, and length-prefixed
 * framing over a ByteStream. session_handshake drives these steps in a fixed order: write the
 * hello frame, read one frame and parse it as a challenge (or as an early outcome), sign the
 * transcript built from the daemon id and nonce, write the proof frame, then read the outcome
 * frame and check the assigned id. Parsers are json::Reader callbacks that fill an out-parameter
 * and return false on failure, which json::read_with turns into a json::Error. Every failure
 * returns at once, so nothing more is written after it.
 */
#include "tunnel/session_handshake.hpp"

#include "common/byte_order.hpp"

#include <ostrad/deploy_settings.hpp>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace ostrad::tunnel {

namespace asio = boost::asio;
using wsproto::DaemonId;

namespace {

// The "expecting" texts go into parse error messages, so a malformed outcome names the form that
// was wanted.
constexpr std::string_view kOutcomeExpecting = "adjacently tagged enum HandshakeOutcome";
constexpr std::string_view kAcceptedExpecting = "struct variant HandshakeOutcome::Accepted";
constexpr std::string_view kRejectedExpecting = "struct variant HandshakeOutcome::Rejected";
// The order matters: read_unit_choice yields the index into this list, and read_detail treats
// index 0 as Accepted and any other index as Rejected.
constexpr std::string_view kOutcomeNames[] = {"accepted", "rejected"};

// The transcript length of 76 is 27 + 1 + 16 + 32, so build_challenge_transcript fills the array
// exactly only while the tag keeps this size.
static_assert(deploy::kSessionContextTag.size() == 27, "the session context tag is 27 characters");

// Writes each byte as its own JSON integer, so a 32-byte key becomes an array of 32 numbers rather
// than a string.
template <class B, std::size_t N>
void write_byte_list(json::BasicWriter<B>& w, std::string_view key, const std::array<std::uint8_t, N>& bytes) {
    w.key(key);
    w.begin_array();
    for (std::uint8_t b : bytes) w.uinteger(b);
    w.end_array();
}

// ---- challenge -------------------------------------------------------------------------------

bool read_nonce(json::Reader& r, Nonce& out) {
    // Reads an array of any length first, so that a wrong length gets its own message naming the
    // count, e.g. "invalid length 31, expected an array of length 32".
    std::vector<std::uint8_t> bytes;
    if (!read_value(r, bytes)) return false;
    if (bytes.size() != NONCE_LEN) {
        return r.fail("invalid length " + std::to_string(bytes.size()) + ", expected an array of length 32");
    }
    // Runs only after the length check, so the copy always fills the 32-byte nonce exactly.
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// ---- outcome ---------------------------------------------------------------------------------

bool read_assigned(json::Reader& r, std::optional<Assigned>& out) {
    DaemonId id;
    std::optional<wsproto::OrgId> org;
    // The second text is passed alongside the record name, and both fields are needed to build the
    // record.
    if (!r.read_record({"struct Assigned", "struct Assigned with 2 elements"},
                       {json::field("daemon_id", id),
                        json::field_with<wsproto::read_org_id>("org_id", json::Presence::Required, org)})) {
        return false;
    }
    // Presence::Required means a successful read_record has set org, so dereferencing it here is
    // sound.
    out.emplace(Assigned{id, std::move(*org)});
    return true;
}

// The detail of a variant: always an object holding the variant's one field.
bool read_detail(json::Reader& r, std::size_t tag, std::optional<HandshakeOutcome>& out) {
    // Tag 0 is "accepted"; any other tag is read as the rejected variant.
    const std::string_view expecting = tag == 0 ? kAcceptedExpecting : kRejectedExpecting;
    // Both the object and the array forms require an object here; a string, number or array fails
    // with the variant's own expecting text.
    if (r.peek() != json::Token::Object) return r.fail_invalid_type(expecting);
    if (tag == 0) {
        std::optional<Assigned> assigned;
        if (!r.read_record({expecting},
                           {json::field_with<read_assigned>("assigned", json::Presence::Required, assigned)})) {
            return false;
        }
        // The required "assigned" field guarantees the optional is engaged once read_record
        // succeeds.
        out.emplace(HandshakeOutcome{HandshakeOutcome::Accepted{std::move(*assigned)}});
        return true;
    }
    std::string reason;
    if (!r.read_record({expecting}, {json::field("reason", reason)})) return false;
    out.emplace(HandshakeOutcome{HandshakeOutcome::Rejected{std::move(reason)}});
    return true;
}

// The array form's first element must be a string, so the {"accepted": null} spelling accepted by
// read_unit_choice is refused here.
bool read_tag_text(json::Reader& r, std::size_t& tag) {
    if (r.peek() != json::Token::String) return r.fail_invalid_type("variant identifier");
    return r.read_unit_choice(kOutcomeNames, tag);
}

// Accepts the object form, where the keys may come in either order, and the array form [tag,
// detail]; any other token fails.
bool read_outcome(json::Reader& r, std::optional<HandshakeOutcome>& out) {
    const json::Token next = r.peek();
    if (next == json::Token::Object) {
        std::optional<std::size_t> tag;
        std::optional<json::Span> detail;
        bool ok = r.read_object(kOutcomeExpecting, [&](std::string_view key, json::Reader& vr) {
            if (key == "outcome") {
                // A second "outcome" key is an error rather than a silent overwrite.
                if (tag) return vr.fail("duplicate field `outcome`");
                std::size_t index = 0;
                if (!vr.read_unit_choice(kOutcomeNames, index)) return false;
                tag = index;
                return true;
            }
            if (key == "detail") {
                // The check covers both a detail held for later and one already read, so a second
                // "detail" fails either way.
                if (detail || out) return vr.fail("duplicate field `detail`");
                // With the tag known the detail is read where it stands; before the tag it is
                // held and read once the object has ended.
                if (tag) return read_detail(vr, *tag, out);
                // A raw span of the detail is captured here; it is decoded after the loop, once
                // the tag is known.
                json::Span span;
                if (!vr.capture(span)) return false;
                detail = span;
                return true;
            }
            // Unknown keys are skipped, so the relay may add fields without breaking this parser.
            return vr.skip();
        });
        if (!ok) return false;
        // After the object closes: with no tag it fails; with out already set, the detail was read
        // in place; otherwise the held detail is read now. For example,
        // {"detail":{"reason":"x"},"outcome":"rejected"} captures the detail, sets tag 1, and then
        // read_held yields Rejected{"x"}.
        if (!tag) return r.fail("missing field `outcome`");
        if (out) return true;
        if (!detail) return r.fail("missing field `detail`");
        return r.read_held(*detail, [&](json::Reader& dr) { return read_detail(dr, *tag, out); });
    }
    if (next == json::Token::Array) {
        std::size_t count = 0;
        std::size_t tag = 0;
        bool ok = r.read_array(kOutcomeExpecting, [&](json::Reader& er) {
            // count++ yields the old value for the switch and leaves the new one for the message.
            // A third element reaches default with count at 3, which gives "invalid length 3".
            switch (count++) {
                case 0: return read_tag_text(er, tag);
                case 1: return read_detail(er, tag, out);
                default: return er.fail("invalid length " + std::to_string(count) +
                                        ", expected fewer elements in array");
            }
        });
        if (!ok) return false;
        // A short array such as ["accepted"] fails with "invalid length 1, expected adjacently
        // tagged enum HandshakeOutcome".
        if (count < 2) {
            return r.fail("invalid length " + std::to_string(count) + ", expected " + std::string(kOutcomeExpecting));
        }
        return true;
    }
    return r.fail_invalid_type(kOutcomeExpecting);
}

// ---- framing ---------------------------------------------------------------------------------

// Fills `buf` completely; false with `eof` set when the stream ends first.
asio::awaitable<expected<void, TunnelError>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf) {
    // Loops because one read_some may deliver only part of the buffer; bytes accumulate until the
    // buffer is full.
    std::size_t have = 0;
    while (have < buf.size()) {
        boost::system::error_code ec;
        std::size_t n = co_await stream.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
        // Stream errors are mapped through IoError::from_error_code, so a cancelled read stays
        // recognisable as a cancellation.
        if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
        // A zero-byte read is how a stream such as TcpBytes reports the peer's clean end; here it
        // becomes Io "early eof", because the frame is incomplete.
        if (n == 0) co_return unexpected(TunnelError(IoError::early_eof()));
        have += n;
    }
    co_return expected<void, TunnelError>{};
}

// A view over the string's own bytes, with no copy; it is valid only while the source string
// lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A view over the vector's bytes, used to hand frame bodies to the JSON parsers; the vector must
// outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::string encode_session_hello(const DaemonId& daemon_id, const PublicKey& pubkey) {
    std::string out;
    // Up to four characters per byte ("255,") plus room for the keys and id; this only sets
    // capacity and does not limit the output.
    out.reserve(64 + 4 * pubkey.size());
    json::Writer w(out);
    w.begin_object();
    w.field("daemon_id", daemon_id);
    write_byte_list(w, "pubkey_bytes", pubkey);
    w.end_object();
    return out;
}

std::string encode_session_proof(const Signature& signature) {
    std::string out;
    // The same estimate as the hello, with a smaller fixed part because the only key is
    // "signature_bytes".
    out.reserve(24 + 4 * signature.size());
    json::Writer w(out);
    w.begin_object();
    write_byte_list(w, "signature_bytes", signature);
    w.end_object();
    return out;
}

expected<Nonce, json::Error> parse_handshake_challenge(std::string_view body) {
    // Zero-initialised so a value always exists; it is returned only when the read succeeded.
    Nonce nonce{};
    auto r = json::read_with(body, [&](json::Reader& reader) {
        return reader.read_record({"struct HandshakeChallenge"},
                                  {json::field_with<read_nonce>("nonce", json::Presence::Required, nonce)});
    });
    if (!r) return unexpected(std::move(r).error());
    return nonce;
}

expected<HandshakeOutcome, json::Error> parse_handshake_outcome(std::string_view body) {
    std::optional<HandshakeOutcome> out;
    auto r = json::read_with(body, [&](json::Reader& reader) { return read_outcome(reader, out); });
    if (!r) return unexpected(std::move(r).error());
    // Every successful path of read_outcome has set out, whether the detail was read in place,
    // from the held span, or as the second array element, so the dereference is sound.
    return std::move(*out);
}

ChallengeTranscript build_challenge_transcript(const DaemonId& daemon_id,
                                               std::span<const std::uint8_t, NONCE_LEN> nonce) {
    ChallengeTranscript msg{};
    constexpr std::size_t tag_len = deploy::kSessionContextTag.size();
    // Layout: bytes 0–26 hold the tag, 27 is the 0x00 separator, 28–43 are the daemon id's UUID
    // bytes, and 44–75 are the nonce.
    std::memcpy(msg.data(), deploy::kSessionContextTag.data(), tag_len);
    msg[tag_len] = 0x00;
    const auto& id = daemon_id.uuid().bytes();
    std::memcpy(msg.data() + tag_len + 1, id.data(), id.size());
    std::memcpy(msg.data() + tag_len + 1 + id.size(), nonce.data(), NONCE_LEN);
    return msg;
}

expected<Assigned, TunnelError> check_assigned_daemon_id(const DaemonId& claimed, Assigned assigned) {
    // Only the daemon id is compared; the org id is passed through untouched in the returned
    // record.
    if (assigned.daemon_id == claimed) return assigned;
    return unexpected(TunnelError::auth("relay assigned a different daemon id: claimed " + claimed.to_string() +
                                        ", got " + assigned.daemon_id.to_string()));
}

asio::awaitable<expected<void, TunnelError>> write_session_frame(ByteStream& stream,
                                                                std::span<const std::uint8_t> body) {
    // Both size checks run before any write, so an oversize body leaves the stream untouched; a
    // 65537-byte body fails with "exceeds cap".
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return unexpected(TunnelError::proto("handshake frame too large"));
    }
    if (body.size() > HANDSHAKE_FRAME_CAP) co_return unexpected(TunnelError::proto("handshake frame exceeds cap"));
    std::uint8_t len[4];
    // The length prefix is big-endian: a 300-byte body is preceded by 00 00 01 2C.
    store_be<std::uint32_t>(len, body.size());
    boost::system::error_code ec;
    co_await stream.write_all(asio::buffer(len), ec);
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    // The body goes out as a second write; a failure here leaves the peer with a length prefix but
    // no complete body.
    co_await stream.write_all(asio::buffer(body.data(), body.size()), ec);
    if (ec) co_return unexpected(TunnelError(IoError::from_error_code(ec)));
    co_return expected<void, TunnelError>{};
}

asio::awaitable<expected<std::vector<std::uint8_t>, TunnelError>> read_session_frame(ByteStream& stream) {
    std::uint8_t len[4];
    if (auto r = co_await read_exact(stream, len); !r) co_return unexpected(std::move(r).error());
    const std::uint32_t n = load_be<std::uint32_t>(len);
    // The cap is checked before allocating, so a prefix like FF FF FF FF never causes a 4 GiB
    // allocation; a length of 0 gives an empty body, and the loop in read_exact does not run.
    if (n > HANDSHAKE_FRAME_CAP) co_return unexpected(TunnelError::proto("handshake frame exceeds cap"));
    std::vector<std::uint8_t> body(n);
    if (auto r = co_await read_exact(stream, body); !r) co_return unexpected(std::move(r).error());
    co_return body;
}

asio::awaitable<expected<Assigned, TunnelError>> session_handshake(ByteStream& stream, const DaemonId& daemon_id,
                                                                  const Identity& identity) {
    const std::string hello = encode_session_hello(daemon_id, identity.public_key());
    if (auto w = co_await write_session_frame(stream, as_bytes(hello)); !w) co_return unexpected(std::move(w).error());

    auto first = co_await read_session_frame(stream);
    if (!first) co_return unexpected(std::move(first).error());
    // The challenge is tried first; only a body that is not a challenge is parsed again as an
    // outcome.
    auto challenge = parse_handshake_challenge(as_text(*first));
    if (!challenge) {
        // Not a challenge: a relay that refuses the hello answers with an outcome instead.
        auto outcome = parse_handshake_outcome(as_text(*first));
        // A body that is neither a challenge nor an outcome loses both parse errors and reports
        // only this fixed text.
        if (!outcome) co_return unexpected(TunnelError::proto("expected challenge or rejection after hello"));
        if (auto* rejected = std::get_if<HandshakeOutcome::Rejected>(&outcome->value)) {
            co_return unexpected(TunnelError::rejected(std::move(rejected->reason)));
        }
        // An acceptance before any proof is treated as a protocol breach rather than a success.
        co_return unexpected(TunnelError::proto("relay accepted before challenge/response"));
    }

    const ChallengeTranscript transcript = build_challenge_transcript(daemon_id, *challenge);
    // The signature covers the tag, the claimed id and the relay's nonce, so it answers only this
    // challenge for this id.
    const std::string proof = encode_session_proof(identity.sign(transcript));
    if (auto w = co_await write_session_frame(stream, as_bytes(proof)); !w) co_return unexpected(std::move(w).error());

    auto second = co_await read_session_frame(stream);
    if (!second) co_return unexpected(std::move(second).error());
    auto outcome = parse_handshake_outcome(as_text(*second));
    // Here the parse error's own text is carried in the Proto error.
    if (!outcome) co_return unexpected(TunnelError::proto(outcome.error().to_string()));
    if (auto* rejected = std::get_if<HandshakeOutcome::Rejected>(&outcome->value)) {
        co_return unexpected(TunnelError::rejected(std::move(rejected->reason)));
    }
    // std::get cannot throw here, because the Rejected case has already returned above.
    co_return check_assigned_daemon_id(daemon_id,
                                       std::move(std::get<HandshakeOutcome::Accepted>(outcome->value).assigned));
}

}  // namespace ostrad::tunnel
