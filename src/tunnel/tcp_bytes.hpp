// A TCP socket as a ByteStream (TCP_NODELAY on; the clean end of the peer's data reads as 0).
#pragma once

#include "common/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace ostrad::tunnel {

ByteStreamPtr make_tcp_bytes(boost::asio::ip::tcp::socket socket);

}  // namespace ostrad::tunnel
