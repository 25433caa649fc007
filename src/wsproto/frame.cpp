/*
 * Encodes and decodes multiplexed frames. Kind names come from index tables that follow
 * FrameKind's order. The encoder writes a fixed JSON header template after a 4-byte length slot,
 * which it fills in last. The decoder reads that length, parses exactly that many bytes as the
 * header with the JSON reader, and takes every byte after them as the payload. encode_frame first
 * builds the header in a stack buffer so it can allocate the output once at its final size.
 * decode_frame runs decode_frame_view and then copies the borrowed payload.
 */
#include "wsproto/frame.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "common/byte_order.hpp"
#include "common/text.hpp"

namespace ostrad::wsproto {
namespace {

// Both tables are indexed by FrameKind's underlying value, so their order must match the enum's
// declaration order. read_value also casts a matched index straight back to FrameKind.
constexpr std::string_view kKindWireNames[] = {"open", "data", "event", "close", "ping"};
constexpr std::string_view kKindNames[] = {"Open", "Data", "Event", "Close", "Ping"};

}  // namespace

std::string_view frame_kind_wire_name(FrameKind kind) noexcept {
    return kKindWireNames[static_cast<std::size_t>(kind)];
}

std::string_view frame_kind_name(FrameKind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

WsprotoError WsprotoError::serialization(std::string message) {
    WsprotoError e(Kind::Serialization);
    e.message_ = std::move(message);
    return e;
}

WsprotoError WsprotoError::truncated(std::uint64_t need, std::uint64_t have) {
    WsprotoError e(Kind::Truncated);
    e.need_ = need;
    e.have_ = have;
    return e;
}

WsprotoError WsprotoError::unknown_kind(std::uint8_t kind) {
    WsprotoError e(Kind::UnknownKind);
    e.unknown_ = kind;
    return e;
}

std::string WsprotoError::to_string() const {
    switch (kind_) {
    case Kind::Serialization:
        return "serialization error: " + message_;
    case Kind::Truncated:
        return "truncated frame: need " + std::to_string(need_) + " bytes, have " + std::to_string(have_);
    case Kind::UnknownKind:
        // UnknownKind breaks out of the switch so the return after it handles that case and any
        // other value.
        break;
    }
    return "unknown frame kind: " + std::to_string(unknown_);
}

std::string WsprotoError::debug_form() const {
    switch (kind_) {
    case Kind::Serialization:
        return "Serialization(" + debug_quote(message_) + ")";
    case Kind::Truncated:
        return "Truncated { need: " + std::to_string(need_) + ", have: " + std::to_string(have_) + " }";
    case Kind::UnknownKind:
        break;
    }
    return "UnknownKind(" + std::to_string(unknown_) + ")";
}

bool read_value(json::Reader& r, FrameKind& out) {
    std::size_t index = 0;
    // A kind string that is not in kKindWireNames fails here, and decode_frame_view reports it as
    // a Serialization error.
    if (!r.read_unit_choice(kKindWireNames, index)) return false;
    out = static_cast<FrameKind>(index);
    return true;
}

bool read_value(json::Reader& r, FrameHeader& out) {
    return r.read_record({"struct FrameHeader"}, {
        json::field("stream", out.stream),
        json::field("kind", out.kind),
    });
}

std::size_t encode_frame_header(const FrameHeader& header, std::span<std::uint8_t, MAX_ENCODED_HEADER> out) noexcept {
    // The header comes from a fixed template: nothing in it needs escaping.
    constexpr std::string_view kStreamKey = "{\"stream\":";
    constexpr std::string_view kKindKey = ",\"kind\":\"";
    constexpr std::string_view kEnd = "\"}";
    // Writing starts at offset 4 because the length prefix can only be stored once the header
    // text's size is known.
    std::uint8_t* p = out.data() + 4;
    auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    // Ten characters hold the longest uint32 in decimal, 4294967295.
    char number[10];
    const char* number_end = std::to_chars(number, number + sizeof number, header.stream).ptr;
    put(kStreamKey);
    put({number, static_cast<std::size_t>(number_end - number)});
    put(kKindKey);
    put(frame_kind_wire_name(header.kind));
    put(kEnd);
    // Example: stream 3, kind Data gives {"stream":3,"kind":"data"}, which is 26 bytes. The prefix
    // stores 26 and the function returns 30.
    const auto size = static_cast<std::size_t>(p - out.data());
    store_le<std::uint32_t>(out.data(), size - 4);
    return size;
}

std::vector<std::uint8_t> encode_frame(const MuxFrame& frame) {
    std::array<std::uint8_t, MAX_ENCODED_HEADER> header;
    const std::size_t header_size = encode_frame_header(frame.header, header);
    std::vector<std::uint8_t> out(header_size + frame.payload.size());
    std::memcpy(out.data(), header.data(), header_size);
    // memcpy needs valid pointers even for a zero size, and an empty vector's data() may be null,
    // so an empty payload skips the copy.
    if (!frame.payload.empty()) std::memcpy(out.data() + header_size, frame.payload.data(), frame.payload.size());
    return out;
}

expected<FrameView, WsprotoError> decode_frame_view(std::span<const std::uint8_t> bytes) {
    const std::uint64_t have = bytes.size();
    // Fewer than 4 bytes cannot hold the length prefix, so this reports need 4.
    if (have < 4) return unexpected(WsprotoError::truncated(4, have));
    const std::uint64_t h = load_le<std::uint32_t>(bytes.data());
    // 64-bit arithmetic: a header length near 4 GiB must not wrap around.
    const std::uint64_t need = 4 + h;
    if (have < need) return unexpected(WsprotoError::truncated(need, have));

    FrameView frame;
    // The reader sees only the h header bytes, so it cannot run into the payload. finish() must
    // also succeed before the header is accepted.
    json::Reader reader(json::as_text(bytes.subspan(4, static_cast<std::size_t>(h))));
    if (!read_value(reader, frame.header) || !reader.finish()) {
        return unexpected(WsprotoError::serialization(reader.error().to_string()));
    }
    // The payload is every byte after the header and may be empty. It borrows `bytes`, so the
    // caller must keep them alive while the view is used.
    frame.payload = bytes.subspan(static_cast<std::size_t>(need));
    return frame;
}

expected<MuxFrame, WsprotoError> decode_frame(std::span<const std::uint8_t> bytes) {
    auto view = decode_frame_view(bytes);
    if (!view) return unexpected(std::move(view).error());
    return MuxFrame{view->header, {view->payload.begin(), view->payload.end()}};
}

}  // namespace ostrad::wsproto
