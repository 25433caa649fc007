// ostrad's process entry: the runtime's worker threads, main_async run on them to completion.
#include "common/text.hpp"
#include "cli/dispatch.hpp"
#include "cli/entry.hpp"

#include "common/memory.hpp"
#include "common/run_blocking.hpp"
#include "common/runtime.hpp"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv) {
    // A closed pipe or socket must be an error from write(), not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ostrad::tune_allocator();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::optional<std::string> env_threads;
    if (const char* v = std::getenv(ostrad::deploy::kWorkerThreadsEnv)) env_threads = v;
    const auto threads = ostrad::worker_thread_count(env_threads, ::sysconf(_SC_NPROCESSORS_ONLN));
    if (!threads) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", threads.error().c_str());
        return 1;
    }

    {
        ostrad::Runtime runtime(*threads);
        try {
            runtime.start();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "Failed building the Runtime: %s\n", ostrad::os_error_text(e.code().value()).c_str());
            ostrad::exit_now(1);
        }
        // The command runs on a strand: the branches of every `a || b` race it starts (co-spawned
        // on the awaiting coroutine's executor) must not run at the same time, or one branch's
        // completion emits cancellation into the other while that one is still installing its
        // cancellation handler. Tasks it spawns get strands of their own. An exception escaping
        // it is a bug: rethrown here, it ends the process loudly.
        ostrad::block_on(runtime, boost::asio::make_strand(runtime.executor(0)), ostrad::main_async(std::move(args)));
    }
    // The runtime is gone: whatever still waited on a blocking call was dropped with it, and the
    // calls that can be cut short (an HTTP transfer) were told to stop. The process's exit
    // handlers and static destructors (OpenSSL's clean-up among them) run only once no thread of
    // a blocking call is left; otherwise the process ends at once without them, and takes the
    // calls still running with it.
    if (!ostrad::wait_for_blocking_calls(std::chrono::seconds(1))) ostrad::exit_now(0);
    return 0;
}
