// One frame on a multiplexed stream: a small JSON header (stream number, kind) and opaque
// payload bytes, encoded as a 4-byte little-endian header length, the header text, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace ostrad::wsproto {

enum class FrameKind : std::uint8_t { Open, Data, Event, Close, Ping };

// "open", "data", "event", "close", "ping".
std::string_view frame_kind_wire_name(FrameKind kind) noexcept;
// Log form: Open, Data, Event, Close, Ping.
std::string_view frame_kind_name(FrameKind kind) noexcept;

struct FrameHeader {
    std::uint32_t stream = 0;
    FrameKind kind = FrameKind::Data;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct MuxFrame {
    FrameHeader header;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

// The frame codec's error.
class WsprotoError {
public:
    enum class Kind { Serialization, Truncated, UnknownKind };

    static WsprotoError serialization(std::string message);
    static WsprotoError truncated(std::uint64_t need, std::uint64_t have);
    static WsprotoError unknown_kind(std::uint8_t kind);

    Kind kind() const noexcept { return kind_; }
    // The JSON reader's message (with its position) of a Serialization error.
    const std::string& message() const noexcept { return message_; }
    std::uint64_t need() const noexcept { return need_; }
    std::uint64_t have() const noexcept { return have_; }
    std::uint8_t unknown() const noexcept { return unknown_; }

    // "serialization error: {}", "truncated frame: need {} bytes, have {}", "unknown frame kind: {}"
    std::string to_string() const;
    // Serialization("..."), Truncated { need: N, have: M }, UnknownKind(K)
    std::string debug_form() const;

private:
    explicit WsprotoError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string message_;
    std::uint64_t need_ = 0;
    std::uint64_t have_ = 0;
    std::uint8_t unknown_ = 0;
};

// A decoded frame whose payload still lies in the bytes it was decoded from.
struct FrameView {
    FrameHeader header;
    std::span<const std::uint8_t> payload;
};

// The most bytes an encoded frame has in front of its payload: the 4-byte header length and
// {"stream":4294967295,"kind":"event"}.
inline constexpr std::size_t MAX_ENCODED_HEADER = 4 + 36;

// Writes the part of an encoded frame that comes before its payload (header length, header text)
// to the front of `out` and returns its size; the payload follows directly. The size depends on
// the header alone.
std::size_t encode_frame_header(const FrameHeader& header, std::span<std::uint8_t, MAX_ENCODED_HEADER> out) noexcept;

// Encodes a frame into one buffer of exactly its final size. Cannot fail.
std::vector<std::uint8_t> encode_frame(const MuxFrame& frame);

// Decodes one complete encoded frame without copying: the payload is the rest of `bytes`.
expected<FrameView, WsprotoError> decode_frame_view(std::span<const std::uint8_t> bytes);

// Decodes one complete encoded frame; the result owns a copy of the payload.
expected<MuxFrame, WsprotoError> decode_frame(std::span<const std::uint8_t> bytes);

// Wire JSON hooks: the header as the reader takes it, and the kind as a plain-string choice.
bool read_value(json::Reader& r, FrameHeader& out);
bool read_value(json::Reader& r, FrameKind& out);

}  // namespace ostrad::wsproto
