/*
 * Checks the stream records. decode_open_stream reads an OpenStream from JSON bytes, either as an
 * object with workspace and channel keys or as a two-element array in that order, and its errors
 * are json::Error text with line and column. encode_health_response writes a compact JSON object.
 */
#include "wsproto/stream_records.hpp"

#include <gtest/gtest.h>

namespace ostrad::wsproto {
namespace {

constexpr std::string_view kWs = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Views the text's bytes as the span decode_open_stream takes without copying, so the text only
// has to live for the call.
expected<OpenStream, json::Error> decode(std::string_view text) {
    return decode_open_stream(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(OpenStreamRecord, Decodes) {
    const std::string ws(kWs);
    const OpenStream health{*Uuid::parse(kWs), "health"};
    // Key order does not matter, unknown keys and their nested values are skipped, and whitespace
    // around the array form is allowed.
    for (const std::string& text : {
             R"({"workspace":")" + ws + R"(","channel":"health"})",
             R"({"channel":"health","workspace":")" + ws + R"("})",
             R"({"x":[{}],"channel":"health","workspace":")" + ws + R"("})",
             R"([")" + ws + R"(","health"])",
             " [\"" + ws + "\" , \"health\" ]\n",
         }) {
        SCOPED_TRACE(text);
        auto got = decode(text);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, health);
    }
    // The channel is kept verbatim, with no case folding or trimming.
    EXPECT_EQ(decode(R"({"workspace":")" + ws + R"(","channel":"Health"})")->channel, "Health");
    EXPECT_EQ(decode(R"({"workspace":")" + ws + R"(","channel":" http "})")->channel, " http ");
}

TEST(OpenStreamRecord, Errors) {
    const std::string ws(kWs);
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {R"({})", "missing field `workspace` at line 1 column 2"},
        {R"({"workspace":")" + ws + R"("})", "missing field `channel` at line 1 column 52"},
        {R"({"channel":"http"})", "missing field `workspace` at line 1 column 18"},
        {R"([")" + ws + R"("])", "invalid length 1, expected struct OpenStream with 2 elements at line 1 column 40"},
        {R"([])", "invalid length 0, expected struct OpenStream with 2 elements at line 1 column 2"},
        {R"([")" + ws + R"(","a","b"])", "trailing characters at line 1 column 45"},
        {R"([")" + ws + R"(","a",])", "trailing comma at line 1 column 45"},
        {R"("health")", "invalid type: string \"health\", expected struct OpenStream at line 1 column 8"},
        {R"({"workspace":"nope","channel":"http"})",
         "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4 at line 1 column 19"},
        {R"({"workspace":")" + ws + R"(","channel":5})", "invalid type: integer `5`, expected a string at line 1 column 63"},
        {R"({"workspace":")" + ws + R"(","channel":"a","channel":"b"})", "duplicate field `channel` at line 1 column 75"},
        {R"({"workspace":")" + ws + R"(","channel":"a"}!)", "trailing characters at line 1 column 67"},
    };
    // These messages carry no "serialization error:" prefix, unlike the frame header reports,
    // because they come straight from json::Error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = decode(c.input);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), c.expected);
    }
}

TEST(HealthResponseRecord, Encodes) {
    // Fields come out as ok, version, uptime_secs with no spaces. The second case escapes the
    // quote in version and writes the full u64 range.
    const auto out = encode_health_response({true, "0.1.0", 42});
    EXPECT_EQ(std::string(out.begin(), out.end()), R"({"ok":true,"version":"0.1.0","uptime_secs":42})");
    const auto max = encode_health_response({false, "v\"1", UINT64_MAX});
    EXPECT_EQ(std::string(max.begin(), max.end()), R"({"ok":false,"version":"v\"1","uptime_secs":18446744073709551615})");
}

}  // namespace
}  // namespace ostrad::wsproto
