// The yamux frame header: 12 bytes, integers big-endian (version, type, flags, stream id,
// length). The one place that knows the layout; the multiplexer, its tests and its fuzz seeds
// encode and decode headers through it.
#pragma once

#include "common/byte_order.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrad::tunnel::yamux {

inline constexpr std::uint8_t VERSION = 0;
inline constexpr std::size_t HEADER_SIZE = 12;

// Frame types.
inline constexpr std::uint8_t TYPE_DATA = 0;           // `length` bytes of payload follow
inline constexpr std::uint8_t TYPE_WINDOW_UPDATE = 1;  // `length` is credit added to the window
inline constexpr std::uint8_t TYPE_PING = 2;           // stream 0; `length` is an opaque value
inline constexpr std::uint8_t TYPE_GO_AWAY = 3;        // stream 0; `length` is a GO_AWAY_* code

// Flags of data and window-update frames (and SYN/ACK of pings).
inline constexpr std::uint16_t FLAG_SYN = 1;
inline constexpr std::uint16_t FLAG_ACK = 2;
inline constexpr std::uint16_t FLAG_FIN = 4;
inline constexpr std::uint16_t FLAG_RST = 8;

// Go-away codes.
inline constexpr std::uint32_t GO_AWAY_NORMAL = 0;
inline constexpr std::uint32_t GO_AWAY_PROTOCOL_ERROR = 1;
inline constexpr std::uint32_t GO_AWAY_INTERNAL_ERROR = 2;

// Built with designated initialisers, e.g. {.type = TYPE_PING, .flags = FLAG_SYN, .length = value}.
struct Header {
    std::uint8_t version = VERSION;
    std::uint8_t type = TYPE_DATA;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;

    friend constexpr bool operator==(const Header&, const Header&) = default;
};

constexpr std::array<std::uint8_t, HEADER_SIZE> encode_header(const Header& h) noexcept {
    std::array<std::uint8_t, HEADER_SIZE> out{};
    out[0] = h.version;
    out[1] = h.type;
    store_be<std::uint16_t>(out.data() + 2, h.flags);
    store_be<std::uint32_t>(out.data() + 4, h.stream_id);
    store_be<std::uint32_t>(out.data() + 8, h.length);
    return out;
}

// Decodes the HEADER_SIZE bytes at `p`; the caller checks version and type.
template <ByteType B>
constexpr Header decode_header(const B* p) noexcept {
    return Header{static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), load_be<std::uint16_t>(p + 2),
                  load_be<std::uint32_t>(p + 4), load_be<std::uint32_t>(p + 8)};
}

}  // namespace ostrad::tunnel::yamux
