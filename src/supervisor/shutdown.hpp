// The one place where the daemon learns that it is asked to stop: SIGINT or SIGTERM.
//
// The first call installs a process-wide listener for both signals that stays for the life of
// the process (from then on neither signal ends the process by its default action). A delivered
// signal latches a process-wide "shutdown requested" state:
//   - every shutdown_signal() that is waiting completes;
//   - every shutdown_signal() awaited later completes at once.
// So a signal that arrives between two races (while the reconnect loop is between a session and
// its delay, say) is never lost: the next fresh shutdown_signal() sees it. A request to stop is
// never withdrawn.
//
// A waiting shutdown_signal() is cancellable: when the other side of a `||` race wins, the wait
// ends at once with boost::asio::error::operation_aborted (thrown, as any cancelled awaitable
// operation), and the latch is left as it was.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ostrad {

// Completes when SIGINT or SIGTERM has been received since the listener was installed (by the
// first call). If the listener cannot be installed it completes at once (after logging an ERROR
// for SIGTERM), so that the caller shuts down.
boost::asio::awaitable<void> shutdown_signal();

// True once SIGINT or SIGTERM has been received (the latch above). Never blocks; for code that
// must let a pending shutdown win over other events that are ready at the same moment.
bool shutdown_requested() noexcept;

// Installs the listener now (it is otherwise installed by the first shutdown_signal()); for the
// run command, which must not lose a signal that arrives before its first race. Idempotent.
void install_shutdown_listener();

// Test-only: act as if a signal had arrived, and clear the latch again.
void trigger_shutdown_for_test();
void reset_shutdown_for_test();

}  // namespace ostrad
