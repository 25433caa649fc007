// Relay sessions are not built on this branch yet; until they are, every session fails with this
// error and the run command retries it after its back-off. Removed when the supervisor lands.
#include "ostrad/supervisor.hpp"

namespace ostrad {

boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_session(SupervisorContext&) {
    co_return unexpected(DaemonError::other("relay sessions are not built yet"));
}

}  // namespace ostrad
