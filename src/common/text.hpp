// Small text helpers shared by every component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrad {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal bad subpart.
std::string utf8_lossy(std::string_view s);

// The first stretch of `s` as `utf8_lossy` sees it: `valid` well-formed bytes, then `bad` bytes
// of one maximal ill-formed subpart (0 when the well-formed stretch runs to the end). Lets a
// caller replace bad sequences while copying into a buffer of its own (a wiped one for secrets)
// without a temporary copy of the text.
struct Utf8Stretch {
    std::size_t valid = 0;
    std::size_t bad = 0;
};
Utf8Stretch utf8_stretch(std::string_view s) noexcept;

// True for the code points that Unicode calls White_Space.
bool is_unicode_space(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// True for the characters of the Unicode general categories Cf (format: bidi overrides and
// isolates, zero-width characters, ...), Zl and Zp (U+2028, U+2029), from a table generated from
// the Unicode Character Database (common/detail/unicode_format.hpp).
bool is_format_or_separator(char32_t c) noexcept;

// The debug form of a text: between double quotes, with backslash escapes for the quote, the
// backslash, \t \r \n \0, and \u{..} for every other control character and for every
// character of is_format_or_separator. Bytes that are not UTF-8 are shown as \x.. escapes.
std::string debug_quote(std::string_view s);

// The debug form of one character: between single quotes, escaping the single quote instead of
// the double quote.
std::string debug_quote_char(char32_t c);

// Text from outside made safe for a terminal or one log line: control characters (C0, DEL, C1)
// and the format and separator characters of is_format_or_separator become \u{..} escapes, bad
// UTF-8 becomes \x.. escapes; everything else is kept.
std::string escape_control(std::string_view s);

// The operating system's text for an errno value, as it is shown after "io error: " and in
// every other place an OS error is printed: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace ostrad
