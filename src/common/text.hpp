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

// Every text that a command prints or logs goes through these, whatever its source (a peer, a
// file, the operator's own configuration or command line):
// - a value put into a line of a report or a message: escape_control (a path: display_path_text);
// - a value among others on one line, where a space or a quote could fake the next one (a log
//   field value): quote_if_needed;
// - a whole text of several lines as it reaches the terminal: escape_control_lines, the last
//   guard.

// Text made safe for a terminal or one log line: control characters (C0, DEL, C1) and the format
// and separator characters of is_format_or_separator become \u{..} escapes, bad UTF-8 becomes
// \x.. escapes; everything else is kept. Its result is left as it is by a second pass.
std::string escape_control(std::string_view s);

// escape_control for a text made of lines (a report, or an error with a hint on lines of its
// own): each line feed stays a line feed. A value inside such a text must have gone through
// escape_control already, or it could begin a line of its own.
std::string escape_control_lines(std::string_view s);

// A path as a terminal or a message shows it: its display form (bytes that are not UTF-8 become
// U+FFFD), with escape_control.
std::string display_path_text(std::string_view native_path);

// A value among others on one line (a log field value). A plain value is written as it is; every
// other value in its debug form (debug_quote). Plain means: no white space (any Unicode
// White_Space), no double quote, no backslash, and nothing that escape_control would change. So a
// reader splits the line at the spaces outside double quotes and gets each value back exactly: a
// bare one byte for byte, a quoted one by undoing debug_quote's escapes. No value can hold what
// reads as a separator and another value. The empty text is plain. A text that holds
// escape_control's escapes already (an error that shows a value from outside) is such a value
// too: its backslashes are doubled.
std::string quote_if_needed(std::string_view s);

// The operating system's text for an errno value, as it is shown after "io error: " and in
// every other place an OS error is printed: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace ostrad
