// An in-memory duplex pipe: two connected ByteStreams, each direction buffering up to
// `capacity` bytes (a writer waits while the buffer is full). Dropping one end (or shutting down
// its write direction) makes the other end read the end of the stream once it has read what was
// written before; writing towards a dropped end fails with broken_pipe.
#pragma once

#include "common/byte_stream.hpp"

#include <cstddef>
#include <utility>

namespace ostrad::tunnel {

inline constexpr std::size_t PIPE_CAPACITY = 65536;

std::pair<ByteStreamPtr, ByteStreamPtr> duplex_pipe(boost::asio::any_io_executor ex,
                                                    std::size_t capacity = PIPE_CAPACITY);

}  // namespace ostrad::tunnel
