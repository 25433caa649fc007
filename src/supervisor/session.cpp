// One relay session: the choice between the relay path and the dev path.
#include "supervisor/session.hpp"

#include "supervisor/detail/session_paths.hpp"

#include <string_view>

namespace ostrad {

std::string_view session_end_name(SessionEnd end) noexcept {
    return end == SessionEnd::Shutdown ? "Shutdown" : "TunnelDown";
}

boost::asio::awaitable<expected<SessionEnd, DaemonError>> run_session(SupervisorContext& ctx) {
    if (ctx.config.uses_dev_relay()) co_return co_await run_dev_session(ctx);
    co_return co_await run_relay_session(ctx);
}

}  // namespace ostrad
