#include "wsproto/frame.hpp"

#include <charconv>
#include <cstring>

#include "common/byte_order.hpp"
#include "common/text.hpp"

namespace ostrad::wsproto {
namespace {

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

std::vector<std::uint8_t> encode_frame(const MuxFrame& frame) {
    // The header comes from a fixed template: nothing in it needs escaping.
    constexpr std::string_view kStreamKey = "{\"stream\":";
    constexpr std::string_view kKindKey = ",\"kind\":\"";
    constexpr std::string_view kEnd = "\"}";
    char number[10];
    const auto conv = std::to_chars(number, number + sizeof number, frame.header.stream);
    const std::size_t number_len = static_cast<std::size_t>(conv.ptr - number);
    const std::string_view kind = frame_kind_wire_name(frame.header.kind);
    const std::size_t header_len = kStreamKey.size() + number_len + kKindKey.size() + kind.size() + kEnd.size();

    std::vector<std::uint8_t> out(4 + header_len + frame.payload.size());
    std::uint8_t* p = out.data();
    store_le<std::uint32_t>(p, header_len);
    p += 4;
    auto put = [&p](const void* src, std::size_t n) {
        if (n == 0) return;
        std::memcpy(p, src, n);
        p += n;
    };
    put(kStreamKey.data(), kStreamKey.size());
    put(number, number_len);
    put(kKindKey.data(), kKindKey.size());
    put(kind.data(), kind.size());
    put(kEnd.data(), kEnd.size());
    put(frame.payload.data(), frame.payload.size());
    return out;
}

expected<MuxFrame, WsprotoError> decode_frame(std::span<const std::uint8_t> bytes) {
    const std::uint64_t have = bytes.size();
    if (have < 4) return unexpected(WsprotoError::truncated(4, have));
    const std::uint64_t h = load_le<std::uint32_t>(bytes.data());
    // 64-bit arithmetic: a header length near 4 GiB must not wrap around.
    const std::uint64_t need = 4 + h;
    if (have < need) return unexpected(WsprotoError::truncated(need, have));

    MuxFrame frame;
    const auto header = bytes.subspan(4, static_cast<std::size_t>(h));
    json::Reader reader(json::as_text(header));
    if (!read_value(reader, frame.header) || !reader.finish()) {
        return unexpected(WsprotoError::serialization(reader.error().to_string()));
    }
    const auto payload = bytes.subspan(static_cast<std::size_t>(need));
    frame.payload.assign(payload.begin(), payload.end());
    return frame;
}

}  // namespace ostrad::wsproto
