// Writing to the terminal. Everything the program prints to standard output goes straight to
// file descriptor 1 (no stdio buffer), like the log lines, so output and log lines stay in order.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad::console {

// True when output must use the ASCII glyph set: NO_COLOR is present (with any value, even
// empty), or standard output is not a terminal.
bool plain_output();

// Writes `buffer` to standard output now and empties it. A failed write (a closed pipe, say)
// drops the text: the buffer is emptied either way.
void print_flush(std::string& buffer);

// Writes all of `text` to standard output / standard error, resuming interrupted and partial
// writes.
expected<void, OsError> write_stdout(std::string_view text);
expected<void, OsError> write_stderr(std::string_view text);

}  // namespace ostrad::console
