/*
 * Decodes, checks, trims and escapes UTF-8 text for terminals and log lines. decode_utf8 is the
 * strict decoder behind every function here. utf8_stretch scans ASCII byte by byte and asks
 * bad_subpart_len how many bytes one replacement character covers; utf8_lossy loops over those
 * stretches, and trim_unicode_space decodes inward from both ends. The escaping functions share
 * needs_escape, which joins the controls with the format and separator table. append_escaped adds
 * the backslash escapes of the quoted forms, and is_plain decides whether quote_if_needed may
 * leave a value bare.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/detail/unicode_format.hpp"
#include "common/platform.hpp"

namespace ostrad {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5
    // and above would go past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected as a whole; bad_subpart_len then
    // measures how much of it counts as one bad subpart.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The min check rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Length of the maximal ill-formed subpart at s[i] (at least 1), as the Unicode standard counts
// replacement characters.
std::size_t bad_subpart_len(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // lo and hi bound only the second byte. For E0, ED, F0 and F4 they exclude the values that
    // would give an overlong, surrogate or too-large code point, so ED A0 returns 1 because A0 is
    // above 0x9F.
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t need;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else return 1;
    std::size_t n = 1;
    // Counts the lead byte plus each following byte that still fits a well-formed prefix: E2 82 41
    // gives 2, so one U+FFFD replaces E2 82 and 41 is kept.
    for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + n]);
        if (b < lo || b > hi) break;
        // From the third byte on, any continuation byte is accepted.
        lo = 0x80; hi = 0xBF;
        ++n;
    }
    return n;
}

// Encodes c without checking it. A surrogate passed to debug_quote_char is encoded here and then
// shown by append_escaped as three \x escapes, because decode_utf8 rejects it.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What may not reach a terminal or a log line as it stands: control characters, and the format
// characters and separators that reorder, hide or break the text around them (bidi overrides and
// isolates, zero-width characters, U+2028 and U+2029).
bool needs_escape(char32_t c) noexcept { return is_control(c) || is_format_or_separator(c); }

void append_unicode_escape(std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

void append_hex_escape(std::string& out, unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
}

// Shared body of the quoting functions: `quote` is the delimiter that gets a backslash.
void append_escaped(std::string& out, std::string_view s, char quote) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        // Only one byte is consumed per failure, so each byte of a bad sequence gets its own
        // escape: E2 82 41 gives \xe2\x82A.
        if (n == 0) {
            append_hex_escape(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case '\\': out += "\\\\"; break;
            default:
                // Only the delimiter in use is escaped: debug_quote leaves ' bare and
                // debug_quote_char leaves " bare.
                if (c == static_cast<char32_t>(quote)) {
                    out += '\\';
                    out += quote;
                } else if (needs_escape(c)) {
                    append_unicode_escape(out, c);
                } else {
                    // Copies the original bytes of the code point; they are not re-encoded.
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
}

}  // namespace

// At the first bad byte, returns the count of good bytes before it and the length of its bad
// subpart: "ab\xFFc" gives {2, 1}.
Utf8Stretch utf8_stretch(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        if (n == 0) return {i, bad_subpart_len(s, i)};
        i += n;
    }
    return {i, 0};
}

bool is_valid_utf8(std::string_view s) noexcept { return utf8_stretch(s).bad == 0; }

// Each pass copies one good stretch and, when a bad subpart follows it, one U+FFFD (EF BF BD),
// then drops both from s. bad is 0 only when the stretch reaches the end, so the loop always ends.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const Utf8Stretch st = utf8_stretch(s);
        out.append(s.substr(0, st.valid));
        if (st.bad != 0) out += "\xEF\xBF\xBD";
        s.remove_prefix(st.valid + st.bad);
    }
    return out;
}

bool is_format_or_separator(char32_t c) noexcept {
    // lower_bound needs the table sorted, with ranges that do not overlap, to find the only range
    // that could hold c.
    const auto& table = detail::kFormatAndSeparatorRanges;
    // The first range that ends at or after c.
    const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                      [](const detail::CodePointRange& r, char32_t v) { return r.last < v; });
    // The range found ends at or after c, but c lies in it only if it also starts at or before c;
    // otherwise c falls in a gap.
    return it != std::end(table) && it->first <= c;
}

bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Only complete, well-formed space characters are trimmed: a bad byte stops the trim on its side
// and stays in the result.
std::string_view trim_unicode_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        const std::size_t n = decode_utf8(s, begin, c);
        if (n == 0 || !is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t c;
        const std::size_t n = decode_utf8(s, start, c);
        // The check start + n != end rejects continuation bytes that do not belong to the decoded
        // code point, such as a stray 0x80 after a space, and the trim stops there.
        if (n == 0 || start + n != end || !is_unicode_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    append_escaped(out, s, '"');
    out += '"';
    return out;
}

std::string debug_quote_char(char32_t c) {
    std::string utf8;
    append_utf8(utf8, c);
    std::string out = "'";
    append_escaped(out, utf8, '\'');
    out += '\'';
    return out;
}

// Unlike append_escaped, this adds no named escapes and leaves a backslash single. Every escape it
// writes is printable ASCII, so a second pass returns the same text.
std::string escape_control(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        if (n == 0) {
            append_hex_escape(out, b);
            ++i;
        } else {
            if (needs_escape(c)) append_unicode_escape(out, c);
            else out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string escape_control_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        out += escape_control(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        out += '\n';
        s.remove_prefix(nl + 1);
    }
    return out;
}

// Bad bytes become U+FFFD before escaping, so a path never shows \x escapes.
std::string display_path_text(std::string_view native_path) { return escape_control(utf8_lossy(native_path)); }

namespace {

// Printable ASCII other than space is checked byte by byte. A space, any other character and any
// bad byte go through the decoder, where Unicode spaces, controls and bad UTF-8 all make the value
// need quoting. The empty string skips the loop.
bool is_plain(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b > 0x20 && b < 0x7F) {
            if (b == '"' || b == '\\') return false;
            ++i;
            continue;
        }
        char32_t c;
        const std::size_t n = decode_utf8(s, i, c);
        if (n == 0 || needs_escape(c) || is_unicode_space(c)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string quote_if_needed(std::string_view s) { return is_plain(s) ? std::string(s) : debug_quote(s); }

// For err 2 this gives the platform's description followed by " (os error 2)".
std::string os_error_text(int err) {
    std::string out = platform::error_description(err);
    out += " (os error ";
    out += std::to_string(err);
    out += ')';
    return out;
}

}  // namespace ostrad
