#include "supervisor/free_port.hpp"

#include "common/platform.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrad {

expected<std::uint16_t, OsError> pick_free_port() {
    UniqueFd sock(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    if (!sock) return unexpected(OsError::last());
    const int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return unexpected(OsError::last());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return unexpected(OsError::last());
    if (::listen(sock.get(), 128) != 0) return unexpected(OsError::last());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return unexpected(OsError::last());
    // sin_port is in network byte order, and ntohs turns it into the host-order number.
    return ntohs(bound.sin_port);
}

}  // namespace ostrad
