/*
 * Writes text straight to descriptors 1 and 2 with no stdio buffer, looping until every byte is
 * written, and decides whether output uses the plain glyph set.
 */
#include "console/terminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace ostrad::console {
namespace {

expected<void, OsError> write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // An interrupted write is retried. A partial write moves past the bytes written, and the
        // loop sends the rest.
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(OsError::last());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

bool plain_output() { return std::getenv("NO_COLOR") != nullptr || ::isatty(STDOUT_FILENO) != 1; }

void print_flush(std::string& buffer) {
    (void)write_fd(STDOUT_FILENO, buffer);
    buffer.clear();
}

expected<void, OsError> write_stdout(std::string_view text) { return write_fd(STDOUT_FILENO, text); }

expected<void, OsError> write_stderr(std::string_view text) { return write_fd(STDERR_FILENO, text); }

}  // namespace ostrad::console
