/*
 * Parses UUID text in four shapes. It picks the shape by length, strips braces or the urn prefix,
 * and hands the rest to one digit reader. Its error reasons give the 1-based position and show the
 * offending character. The file also makes random version-4 UUIDs, formats the lower-case
 * hyphenated form, and builds the ids' log forms. Its JSON read hooks pass strings through
 * Uuid::parse and OrgId::make, so wire errors carry those same reasons. A std::hash specialisation
 * lets Uuid serve as an unordered key.
 */
#include "wsproto/ids.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "common/text.hpp"

namespace ostrad::wsproto {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Accepts both letter cases. It returns -1 for anything else so the caller can name the bad
// character.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// How a character that the parser did not expect is named in its reason.
std::string shown_char(char c) {
    // Printable ASCII is shown in backticks and anything else as a hex byte. For example, a tab
    // becomes "byte 0x09".
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) return std::string("`") + c + "`";
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
    return buf;
}

// Example: bad_char("`-`", 'x', 9) gives "invalid character: expected `-`, found `x` at 9".
std::string bad_char(std::string_view expected, char found, std::size_t pos) {
    return "invalid character: expected " + std::string(expected) + ", found " + shown_char(found) +
           " at " + std::to_string(pos);
}

// Reads 32 hex digits from `text`, which holds either 32 bare digits or the 36-character
// hyphenated form; `offset` is the 1-based position of text[0] in the caller's input.
expected<Uuid, std::string> parse_digits(std::string_view text, std::size_t offset) {
    // Callers pass only 32 or 36 characters, so size 36 is the one case where hyphen positions are
    // enforced.
    const bool hyphenated = text.size() == 36;
    Uuid::Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 8, 13, 18 and 23 separate the 8-4-4-4-12 groups. A hex digit in one of those
        // positions is refused.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return unexpected(bad_char("`-`", c, offset + i));
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return unexpected(bad_char("a hexadecimal digit", c, offset + i));
        // Even nibble counts fill a byte's high half and odd counts its low half. Since bytes
        // starts zeroed, OR builds each byte. For example, "ab" gives 0xa0 and then 0xab.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    return Uuid(bytes);
}

}  // namespace

expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    switch (text.size()) {
    case 32:
    case 36:
        return parse_digits(text, 1);
    case 38:
        // For the braced form the braces are checked first. Then the inner 36 characters are
        // parsed with offset 2, so positions still count from the brace.
        if (text.front() != '{') return unexpected(bad_char("`{`", text.front(), 1));
        if (text.back() != '}') return unexpected(bad_char("`}`", text.back(), 38));
        return parse_digits(text.substr(1, 36), 2);
    case 45:
        // The prefix is compared exactly, with case mattering, one character at a time so the
        // first mismatch is reported. For example, "URN:uuid:..." fails at position 1 with found
        // `U`.
        for (std::size_t i = 0; i < kUrnPrefix.size(); ++i) {
            if (text[i] != kUrnPrefix[i]) {
                return unexpected(bad_char("the prefix `urn:uuid:`", text[i], i + 1));
            }
        }
        return parse_digits(text.substr(kUrnPrefix.size()), kUrnPrefix.size() + 1);
    default:
        // Any other length fails before a single character is examined. For example, 35 characters
        // give "found 35".
        return unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                          std::to_string(text.size()));
    }
}

Uuid Uuid::new_v4() {
    Bytes b{};
    // RAND_bytes returns 1 on success. Any other result means no random bytes are available.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::fputs("ostrad: the random source failed\n", stderr);
        std::abort();
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(b);
}

bool Uuid::is_nil() const noexcept {
    for (auto b : bytes_) {
        if (b != 0) return false;
    }
    return true;
}

// A hyphen goes before bytes 4, 6, 8 and 10, so 32 digits plus 4 hyphens fill all 36 slots
// exactly.
void Uuid::write_to(char (&out)[36]) const noexcept {
    std::size_t o = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHex[bytes_[i] >> 4];
        out[o++] = kHex[bytes_[i] & 0x0F];
    }
}

std::string Uuid::to_string() const {
    char buf[36];
    write_to(buf);
    return std::string(buf, sizeof buf);
}

std::string DaemonId::debug_form() const {
    return "DaemonId(" + uuid_.to_string() + ")";
}

std::string DaemonId::debug_form_alt() const {
    return "DaemonId(\n    " + uuid_.to_string() + ",\n)";
}

std::string IdError::to_string() const {
    return "invalid identifier: " + message_;
}

std::string IdError::debug_form() const {
    return "InvalidIdentifier(" + debug_quote(message_) + ")";
}

expected<OrgId, IdError> OrgId::make(std::string text) {
    if (trim_unicode_space(text).empty()) {
        return unexpected(IdError::invalid_identifier("empty org id"));
    }
    return OrgId(std::move(text));
}

std::string OrgId::debug_form() const {
    return "OrgId(" + debug_quote(text_) + ")";
}

std::string debug_form(const std::optional<OrgId>& org) {
    if (!org) return "None";
    return "Some(" + org->debug_form() + ")";
}

bool read_value(json::Reader& r, Uuid& out) {
    // The token type is checked before reading, so a number or object gets the invalid-type
    // message rather than a string-read error.
    if (r.peek() != json::Token::String) return r.fail_invalid_type("a formatted UUID string");
    std::string scratch;
    std::string_view text;
    if (!r.read_string_view(text, scratch)) return false;
    auto parsed = Uuid::parse(text);
    if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
    out = *parsed;
    return true;
}

bool read_value(json::Reader& r, DaemonId& out) {
    Uuid u;
    // out is left unchanged when the UUID fails to read.
    if (!read_value(r, u)) return false;
    out = DaemonId(u);
    return true;
}

bool read_org_id(json::Reader& r, std::optional<OrgId>& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    auto org = OrgId::make(std::move(text));
    // An empty or blank string fails here with "invalid identifier: empty org id".
    if (!org) return r.fail(org.error().to_string());
    out = std::move(*org);
    return true;
}

bool read_value(json::Reader& r, std::optional<OrgId>& out) {
    // JSON null clears the optional. Any other value must be a non-blank string.
    if (r.consume_null()) {
        out.reset();
        return true;
    }
    return read_org_id(r, out);
}

}  // namespace ostrad::wsproto

std::size_t std::hash<ostrad::wsproto::Uuid>::operator()(const ostrad::wsproto::Uuid& u) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    // The two 8-byte halves, taken in native byte order, are folded by multiplying the second by a
    // fixed constant before the XOR.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
