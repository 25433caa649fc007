#include "common/errors.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace ostrad {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    struct Case { std::string_view in; std::string_view out; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {std::string_view("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    EXPECT_EQ(debug_quote_char('x'), "'x'");
    EXPECT_EQ(debug_quote_char('\''), "'\\''");
}

TEST(Utf8, ValidationAndLossyReplacement) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");  // one replacement for the subpart
    EXPECT_EQ(utf8_lossy("\xc0\xaf\xf0\x9f\x98"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    const Utf8Stretch st = utf8_stretch("h\xc3\xa9\xe2\x82z");
    EXPECT_EQ(st.valid, 3u);
    EXPECT_EQ(st.bad, 2u);
    EXPECT_EQ(utf8_stretch("plain").bad, 0u);
}

TEST(UnicodeSpace, TrimsAllWhiteSpace) {
    EXPECT_EQ(trim_unicode_space(" \t\xe3\x80\x80x y\xc2\xa0\n"), "x y");
    EXPECT_EQ(trim_unicode_space("\xc2\xa0"), "");
    EXPECT_EQ(trim_unicode_space("abc"), "abc");
}

TEST(EscapeControl, KeepsPrintableText) {
    EXPECT_EQ(escape_control("line1\nline2"), "line1\\u{a}line2");
    EXPECT_EQ(escape_control("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(escape_control("\xc2\x9b"), "\\u{9b}");
}

// The format characters and separators (Unicode categories Cf, Zl, Zp) are escaped wherever
// control characters are: each class at the ends of its ranges, and the neighbours that stay.
// Bytes that are not UTF-8 keep their \x escapes, a truncated U+202E among them.
TEST(EscapeControl, FormatCharactersAndSeparators) {
    struct Case {
        const char* what;
        std::string_view in;
        std::string_view escaped;  // escape_control; debug_quote gives the same between quotes
    };
    const Case cases[] = {
        {"right-to-left override", "X\u202Egnp.exe", "X\\u{202e}gnp.exe"},
        {"left-to-right embedding", "\u202A", "\\u{202a}"},
        {"isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"right-to-left mark", "\u200F", "\\u{200f}"},
        {"zero-width space and joiner", "a\u200Bb\u200Dc", "a\\u{200b}b\\u{200d}c"},
        {"line separator", "a\u2028b", "a\\u{2028}b"},
        {"paragraph separator", "a\u2029b", "a\\u{2029}b"},
        {"soft hyphen", "\u00AD", "\\u{ad}"},
        {"byte order mark", "\uFEFF", "\\u{feff}"},
        {"Arabic number sign", "\u0600", "\\u{600}"},
        {"musical format (four bytes)", "\U0001D173", "\\u{1d173}"},
        {"language tags", "\U000E0001\U000E007F", "\\u{e0001}\\u{e007f}"},
        {"hair space (Zs) stays", "\u200A", "\u200A"},
        {"per mille stays", "\u2030", "\u2030"},
        {"unassigned U+2065 stays", "\u2065", "\u2065"},
        {"emoji stays", "\U0001F600", "\U0001F600"},
        {"after the tags stays", "\U000E0080", "\U000E0080"},
        {"truncated U+202E", "a\xe2\x80", "a\\xe2\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_control(c.in), c.escaped);
        EXPECT_EQ(debug_quote(c.in), "\"" + std::string(c.escaped) + "\"");
    }
    EXPECT_EQ(debug_quote_char(U'\u202E'), "'\\u{202e}'");
}

// A whole text of lines keeps its line feeds and nothing else; a path shows replacement
// characters for bytes that are not UTF-8 and escapes the rest; a second pass changes nothing.
TEST(EscapeControl, LinesPathsAndASecondPass) {
    EXPECT_EQ(escape_control_lines("ostrad: a\x1b[2J\n  hint\r\u202e\n"), "ostrad: a\\u{1b}[2J\n  hint\\u{d}\\u{202e}\n");
    EXPECT_EQ(escape_control_lines(""), "");
    EXPECT_EQ(escape_control_lines("\n\n"), "\n\n");
    EXPECT_EQ(display_path_text("/tmp/a\xff\nb\u202e"), "/tmp/a\xef\xbf\xbd\\u{a}b\\u{202e}");
    for (const std::string_view s : {"a\x1b\u202e\xff\n", "\\u{1b} \\x41"}) {
        EXPECT_EQ(escape_control(escape_control(s)), escape_control(s)) << s;
        EXPECT_EQ(escape_control_lines(escape_control(s)), escape_control(s)) << s;
    }
}

// What a log field value is written as: bare when plain, else its debug form.
TEST(QuoteIfNeeded, OnlyPlainValuesStayBare) {
    struct Case { std::string_view in; std::string_view out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"k=v&x=y", "k=v&x=y"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a b", "\"a b\""},
        {"a, b", "\"a, b\""},
        {"x\xc2\xa0y", "\"x\xc2\xa0y\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\u2028", "\"\\u{2028}\""},
        {"\xff", "\"\\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_if_needed(c.in), c.out) << c.in;
}

TEST(OsErrorText, NamesTheErrno) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrad
