// The dev handshake between the daemon and the in-process relay, and the in-process relay
// (`MockRelay`) itself. Messages are compact JSON objects tagged by "t", each behind a 4-byte
// big-endian length (at most HANDSHAKE_FRAME_CAP bytes): the framing of the session handshake with
// a real relay (read_session_frame / write_session_frame).
#pragma once

#include "common/byte_stream.hpp"
#include "common/expected.hpp"
#include "common/identity.hpp"
#include "common/json.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/session_handshake.hpp"
#include "tunnel/tunnel_error.hpp"
#include "wsproto/ids.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrad::tunnel {

// The byte the daemon writes first on the control stream it opens to the in-process relay.
inline constexpr std::uint8_t STREAM_PRIMING_BYTE = 0xA5;
// The shortest challenge nonce the daemon signs.
inline constexpr std::size_t DEV_NONCE_MIN = 32;

struct Handshake {
    enum class Kind { Challenge, Proof, Accepted, Rejected };
    Kind kind = Kind::Challenge;
    std::vector<std::uint8_t> nonce;      // Challenge
    std::vector<std::uint8_t> pubkey;     // Proof
    std::vector<std::uint8_t> signature;  // Proof
    wsproto::DaemonId daemon;             // Accepted
    std::string reason;                   // Rejected

    static Handshake challenge(std::vector<std::uint8_t> nonce);
    static Handshake proof(std::vector<std::uint8_t> pubkey, std::vector<std::uint8_t> signature);
    static Handshake accepted(wsproto::DaemonId daemon);
    static Handshake rejected(std::string reason);
};

// Compact JSON, "t" first: {"t":"challenge","nonce":[1,2,3]}.
std::string encode_handshake(const Handshake& h);
// The JSON reader's rules; the array form (tag first) is accepted too.
expected<Handshake, json::Error> parse_handshake(std::span<const std::uint8_t> json);
// Debug form: `Challenge { nonce: [1, 2, 3] }`, `Rejected { reason: "..." }`.
std::string fmt_handshake(const Handshake& h);

boost::asio::awaitable<expected<void, TunnelError>> write_handshake_frame(ByteStream& s, const Handshake& h);
boost::asio::awaitable<expected<Handshake, TunnelError>> read_handshake_frame(ByteStream& s);
boost::asio::awaitable<expected<void, TunnelError>> send_rejected(ByteStream& s, std::string_view reason);

struct DevProof {
    std::vector<std::uint8_t> pubkey;     // 32 bytes
    std::vector<std::uint8_t> signature;  // 64 bytes
};
// Signs the dev message (context tag, 0x00, nonce) with the identity's key.
DevProof sign_dev_challenge(const Identity& identity, std::span<const std::uint8_t> nonce);
// The relay's checks, in order, each failing with Auth: "pubkey must be 32 bytes", "bad pubkey:
// {}", "unexpected pubkey", "signature must be 64 bytes", "signature verify failed".
expected<void, TunnelError> verify_dev_proof(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
                                             std::span<const std::uint8_t> signature,
                                             const std::optional<PublicKey>& expected_key);

// The daemon's side of the dev handshake on its end of the pipe: challenge, proof, answer.
// (Starting the client multiplexer and writing the priming byte are the session's next steps.)
boost::asio::awaitable<expected<void, TunnelError>> dev_handshake_client(ByteStream& s, const Identity& identity);

struct MockRelay {
    std::optional<PublicKey> expected_pubkey;
    std::vector<std::uint8_t> nonce;
    wsproto::DaemonId daemon;
};

struct MockRelayConnection {
    StreamMux mux;       // server mode; its driver keeps serving the connection
    MuxStream control;   // the relay's end of the daemon's first stream, priming byte consumed
};

// The relay side of one connection: challenge, proof check, answer, then the server-mode
// multiplexer and the daemon's first stream with its priming byte checked.
boost::asio::awaitable<expected<MockRelayConnection, TunnelError>> mock_relay_accept(MockRelay relay, ByteStreamPtr io);

}  // namespace ostrad::tunnel
