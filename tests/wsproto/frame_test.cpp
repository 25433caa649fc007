/*
 * Checks the multiplexed frame codec. encode_frame writes a four-byte little-endian header length,
 * then the header as JSON text, then the raw payload, and decode_frame reverses this or returns a
 * WsprotoError. The tests fix the exact header text and round-trip every kind with edge stream
 * numbers. They also cover truncation reports, the header forms and errors the reader gives, and
 * the two text forms of an error.
 */
#include "wsproto/frame.hpp"

#include "common/byte_order.hpp"

#include <gtest/gtest.h>

namespace ostrad::wsproto {
namespace {

// Copies the characters byte for byte, so payloads and headers can be written as string literals.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// A frame whose header text is given verbatim.
std::vector<std::uint8_t> with_header(std::string_view header, std::string_view payload = "") {
    // The four zeroed bytes reserve the length prefix, which store_le then fills with the header
    // size in little-endian order. The payload follows the header with no separator, so its length
    // is whatever bytes remain.
    std::vector<std::uint8_t> out(4);
    ostrad::store_le<std::uint32_t>(out.data(), header.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(Frame, EncodesHeaderTemplate) {
    const MuxFrame frame{{0, FrameKind::Event}, bytes_of("0123456789")};
    const auto enc = encode_frame(frame);
    // 41 is 4 prefix bytes, 27 header characters and 10 payload bytes, so enc[0] through enc[3]
    // hold 27 in little-endian.
    ASSERT_EQ(enc.size(), 41u);
    EXPECT_EQ(enc[0], 27);
    EXPECT_EQ(enc[1], 0);
    EXPECT_EQ(enc[2], 0);
    EXPECT_EQ(enc[3], 0);
    EXPECT_EQ(std::string(enc.begin() + 4, enc.begin() + 31), R"({"stream":0,"kind":"event"})");
    EXPECT_EQ(std::string(enc.begin() + 31, enc.end()), "0123456789");

    // Uses the largest u32 stream id with no payload. The encoded frame is prefix and header only,
    // and decoding gives back an empty payload instead of failing.
    const MuxFrame empty{{4294967295u, FrameKind::Close}, {}};
    const auto enc2 = encode_frame(empty);
    const std::string header = R"({"stream":4294967295,"kind":"close"})";
    EXPECT_EQ(enc2.size(), 4 + header.size());
    auto back = decode_frame(enc2);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, empty);
    EXPECT_TRUE(back->payload.empty());
}

TEST(Frame, RoundTripsEveryKind) {
    for (auto kind : {FrameKind::Open, FrameKind::Data, FrameKind::Event, FrameKind::Close, FrameKind::Ping}) {
        for (std::uint32_t stream : {0u, 1u, 7u, 4294967295u}) {
            // The explicit length keeps the leading NUL byte. The payload mixes NUL, 0xff and
            // braces to show that payload bytes are never read as JSON.
            const MuxFrame f{{stream, kind}, bytes_of(std::string("\0\xff{}", 4))};
            auto back = decode_frame(encode_frame(f));
            ASSERT_TRUE(back.has_value()) << back.error().to_string();
            EXPECT_EQ(*back, f);
        }
    }
}

TEST(Frame, Truncation) {
    // Three bytes cannot hold the length prefix, so the report asks for 4.
    auto three = decode_frame(bytes_of("abc"));
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error().kind(), WsprotoError::Kind::Truncated);
    EXPECT_EQ(three.error().to_string(), "truncated frame: need 4 bytes, have 3");
    EXPECT_EQ(three.error().debug_form(), "Truncated { need: 4, have: 3 }");

    // A prefix of 100 makes the frame need 4 + 100 = 104 bytes, more than the 50 present.
    std::vector<std::uint8_t> short_frame(50, ' ');
    short_frame[0] = 100;
    short_frame[1] = short_frame[2] = short_frame[3] = 0;
    EXPECT_EQ(decode_frame(short_frame).error().to_string(), "truncated frame: need 104 bytes, have 50");

    // A header length near 4 GiB does not wrap around.
    std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, '{', '}'};
    // 0xffffffff is 4294967295, and adding the 4 prefix bytes gives 4294967299, which is only
    // right if the sum is formed wider than 32 bits.
    EXPECT_EQ(decode_frame(huge).error().to_string(), "truncated frame: need 4294967299 bytes, have 6");
    huge = {0xfd, 0xff, 0xff, 0xff, '{', '}'};
    // 0xfffffffd is 4294967293, and adding 4 gives 4294967297, one past 2^32.
    EXPECT_EQ(decode_frame(huge).error().to_string(), "truncated frame: need 4294967297 bytes, have 6");
}

TEST(Frame, HeaderReading) {
    const struct {
        std::string_view header;
        std::string_view expected;  // "ok:<stream>:<kind>" or the error's display text
    } cases[] = {
        {R"({"stream":3,"kind":"data"})", "ok:3:Data"},
        {R"({"kind":"open","stream":9})", "ok:9:Open"},
        {R"({"stream":1,"extra":{"a":[1,2]},"kind":"ping"})", "ok:1:Ping"},
        {R"([5,"close"])", "ok:5:Close"},
        {R"({"stream":0,"kind":{"event":null}})", "ok:0:Event"},
        {" {\"stream\":4294967295,\"kind\":\"data\"} \n\r\t", "ok:4294967295:Data"},
        {"", "serialization error: EOF while parsing a value at line 1 column 1"},
        {"   ", "serialization error: EOF while parsing a value at line 1 column 4"},
        {R"({"stream":0,"kind":"data"}x)", "serialization error: trailing characters at line 1 column 27"},
        {R"({"stream":4294967296,"kind":"data"})",
         "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {R"({"stream":-1,"kind":"data"})", "serialization error: invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {R"({"stream":1.0,"kind":"data"})",
         "serialization error: invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        {R"({"stream":"1","kind":"data"})", "serialization error: invalid type: string \"1\", expected u32 at line 1 column 13"},
        {R"({"stream":0,"kind":"bogus"})",
         "serialization error: unknown variant `bogus`, expected one of `open`, `data`, `event`, `close`, `ping` at line 1 column 26"},
        {R"({"stream":0,"kind":5})", "serialization error: expected value at line 1 column 20"},
        {R"({"stream":0,"kind":{"event":1}})", "serialization error: invalid type: integer `1`, expected unit at line 1 column 29"},
        {R"({"stream":0,"stream":1,"kind":"data"})", "serialization error: duplicate field `stream` at line 1 column 20"},
        {R"({"kind":"data","kind":"data"})", "serialization error: duplicate field `kind` at line 1 column 21"},
        {R"({})", "serialization error: missing field `stream` at line 1 column 2"},
        {R"({"stream":0})", "serialization error: missing field `kind` at line 1 column 12"},
        {R"([])", "serialization error: invalid length 0, expected struct FrameHeader with 2 elements at line 1 column 2"},
        {R"([1])", "serialization error: invalid length 1, expected struct FrameHeader with 2 elements at line 1 column 3"},
        {R"([1,"data",2])", "serialization error: trailing characters at line 1 column 11"},
        {R"([1,"data",])", "serialization error: trailing comma at line 1 column 11"},
        {R"("data")", "serialization error: invalid type: string \"data\", expected struct FrameHeader at line 1 column 6"},
        {R"(7)", "serialization error: invalid type: integer `7`, expected struct FrameHeader at line 1 column 1"},
    };
    // Each header is framed with the payload "pay". An accepted header must leave that payload
    // intact. A refused one must give a Serialization error whose text, line and column included,
    // matches exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto got = decode_frame(with_header(c.header, "pay"));
        if (got) {
            EXPECT_EQ(got->payload, bytes_of("pay"));
            EXPECT_EQ("ok:" + std::to_string(got->header.stream) + ":" + std::string(frame_kind_name(got->header.kind)),
                      c.expected);
        } else {
            EXPECT_EQ(got.error().kind(), WsprotoError::Kind::Serialization);
            EXPECT_EQ(got.error().to_string(), c.expected);
        }
    }
}

// to_string gives the display text and debug_form the structured form, checked here for a
// serialization error with a message and for an unknown-kind error with a number.
TEST(Frame, ErrorForms) {
    const auto s = WsprotoError::serialization("trailing characters at line 1 column 3");
    EXPECT_EQ(s.to_string(), "serialization error: trailing characters at line 1 column 3");
    EXPECT_EQ(s.debug_form(), "Serialization(\"trailing characters at line 1 column 3\")");
    const auto k = WsprotoError::unknown_kind(9);
    EXPECT_EQ(k.to_string(), "unknown frame kind: 9");
    EXPECT_EQ(k.debug_form(), "UnknownKind(9)");
}

}  // namespace
}  // namespace ostrad::wsproto
