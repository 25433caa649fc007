// Commands that are not built yet. Each answers with an error saying so; the branch that builds a
// command removes its function from this file and defines it in its own.
#include "ostrad/commands.hpp"

namespace ostrad {

boost::asio::awaitable<CommandDone> run_supervisor(std::filesystem::path, RunArgs) {
    co_return unexpected(DaemonError::other("the run command is not built yet"));
}

}  // namespace ostrad
