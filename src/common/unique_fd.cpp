/*
 * Moves ownership of a descriptor and closes the old one when it is replaced.
 */
#include "common/unique_fd.hpp"

#include <unistd.h>

namespace ostrad {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without the self-check, x = std::move(x) would release the descriptor and then close it.
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace ostrad
