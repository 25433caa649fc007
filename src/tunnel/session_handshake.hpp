// The session handshake with a real relay: the daemon proves that it holds the private key of its
// identity by signing the relay's challenge, and the relay answers whether it accepts the claimed
// daemon id and which organisation owns it.
//
//   daemon -> relay  SessionHello        {"daemon_id":"<uuid>","pubkey_bytes":[32 numbers]}
//   relay  -> daemon HandshakeChallenge  {"nonce":[32 numbers]}
//   daemon -> relay  SessionProof        {"signature_bytes":[64 numbers]}
//   relay  -> daemon HandshakeOutcome    {"outcome":"accepted","detail":{"assigned":{...}}}
//                                        {"outcome":"rejected","detail":{"reason":"..."}}
//
// Each message travels in a frame: a 4-byte big-endian body length (at most 65536), then the
// compact JSON body.
#pragma once

#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "common/identity.hpp"
#include "common/json.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/ids.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrad::tunnel {

// The largest handshake frame body that is written or accepted.
inline constexpr std::size_t HANDSHAKE_FRAME_CAP = 65536;
inline constexpr std::size_t NONCE_LEN = 32;
// Tag (27) + 0x00 + daemon id (16) + nonce (32).
inline constexpr std::size_t CHALLENGE_TRANSCRIPT_LEN = 76;

using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using ChallengeTranscript = std::array<std::uint8_t, CHALLENGE_TRANSCRIPT_LEN>;

// What the relay assigned: always the claimed daemon id (checked) and the owning organisation.
struct Assigned {
    wsproto::DaemonId daemon_id;
    wsproto::OrgId org_id;
};

struct HandshakeOutcome {
    struct Accepted {
        Assigned assigned;
    };
    struct Rejected {
        std::string reason;
    };
    std::variant<Accepted, Rejected> value;
};

// The compact JSON bodies the daemon writes.
std::string encode_session_hello(const wsproto::DaemonId& daemon_id, const PublicKey& pubkey);
std::string encode_session_proof(const Signature& signature);

// Reads a challenge: an object with "nonce" (unknown keys ignored) or an array of one element;
// the nonce is exactly 32 integers from 0 to 255.
expected<Nonce, json::Error> parse_handshake_challenge(std::string_view body);

// Reads an outcome: the object {"outcome": tag, "detail": {...}} (keys in either order, others
// ignored; the tag also as {"accepted": null}) or the array [tag, detail].
expected<HandshakeOutcome, json::Error> parse_handshake_outcome(std::string_view body);

// The 76-byte message the daemon signs: the session context tag, 0x00, the daemon id's 16 bytes
// and the nonce.
ChallengeTranscript build_challenge_transcript(const wsproto::DaemonId& daemon_id,
                                               std::span<const std::uint8_t, NONCE_LEN> nonce);

// The record unchanged when the relay assigned the claimed id; `Auth` otherwise.
expected<Assigned, TunnelError> check_assigned_daemon_id(const wsproto::DaemonId& claimed, Assigned assigned);

// Writes one frame (the length, then the body as a separate write). `Proto` "handshake frame
// too large" / "handshake frame exceeds cap" before anything is written; `Io` on stream errors.
boost::asio::awaitable<expected<void, TunnelError>> write_session_frame(ByteStream& stream,
                                                                       std::span<const std::uint8_t> body);

// Reads one frame's body, regardless of how the bytes were split into messages; what follows
// the frame stays in the stream. `Proto` "handshake frame exceeds cap" before any body byte is
// read; `Io` "early eof" when the stream ends inside the frame.
boost::asio::awaitable<expected<std::vector<std::uint8_t>, TunnelError>> read_session_frame(ByteStream& stream);

// The whole exchange: hello, challenge, proof, outcome, id check. Sends nothing after a failure.
boost::asio::awaitable<expected<Assigned, TunnelError>> session_handshake(ByteStream& stream,
                                                                         const wsproto::DaemonId& daemon_id,
                                                                         const Identity& identity);

}  // namespace ostrad::tunnel
