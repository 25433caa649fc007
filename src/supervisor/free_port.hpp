// The loopback port that a workspace's server is given.
#pragma once

#include <cstdint>

#include "common/errors.hpp"
#include "common/expected.hpp"

namespace ostrad {

// A port on 127.0.0.1 that was free a moment ago: a socket is bound to port 0, listened on, asked
// for its port and closed. Nothing reserves the port afterwards.
expected<std::uint16_t, OsError> pick_free_port();

}  // namespace ostrad
