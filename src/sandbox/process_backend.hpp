// The process backend (tier 0): a workspace's command runs as a plain child process of the daemon,
// with exactly the environment it is given and its own working directory, and no isolation at all
// (no namespaces, no resource limits, no freezer). State lives in memory only.
//
// Children are spawned as child_process.hpp describes (fds 0-2 only, default signals, empty mask,
// a process group of their own led by a guardian that kills the group when the daemon ends,
// however it ends) and killed with SIGKILL, their whole group with them, when stopped, destroyed,
// released with the backend, or (for `exec`) past their time limit. A guardian that ends while
// its group is held has its group killed at once, with a WARN line that names the workspace: a
// workspace's command then ends as if it had exited, an exec's with 137.
//
// `exec` returns when its command exits, with the command's own status and what it wrote until
// then, even while something it started in the background still holds its output, and whether or
// not it read all of its input (a command that closes its input early has not failed the exec).
// What an exec leaves running in its group belongs to the sandbox from then on: the entry keeps
// the group, and `stop`, `destroy` and the backend's release kill it with the rest. A kept group
// whose processes have all ended is let go (its guardian with it) at the end of the next exec on
// the sandbox.
//
// A workspace command's standard output and error (`start`) go to the null device: nothing reads
// them in this design, and discarding them at the source means a chatty command can never block
// on a full pipe. `exec` collects both streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sandbox/backend.hpp"
#include "sandbox/child_process.hpp"

namespace ostrad::sandbox {

// One sandbox of the process backend.
struct ProcessEntry {
    SandboxSpec spec;                     // a copy of every field of the spec
    SandboxState state = SandboxState::Created;
    std::unique_ptr<ChildProcess> child;  // killed with SIGKILL when released
    // The groups of execs: running ones, and ended ones that left processes behind.
    std::vector<std::shared_ptr<ProcessGroup>> exec_groups;
};

class ProcessBackend final : public SandboxBackend {
public:
    using Table = std::unordered_map<std::string, ProcessEntry>;

    // Exclusive access to the table. A guard released while an exception unwinds through its scope
    // poisons the table: every later lock_table fails, as the table may be half-changed.
    class TableGuard {
    public:
        TableGuard(TableGuard&&) noexcept = default;
        TableGuard& operator=(TableGuard&&) = delete;
        ~TableGuard();
        Table& operator*() const noexcept { return backend_->table_; }
        Table* operator->() const noexcept { return &backend_->table_; }

    private:
        friend class ProcessBackend;
        explicit TableGuard(ProcessBackend& backend);
        ProcessBackend* backend_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    ProcessBackend() = default;
    ProcessBackend(const ProcessBackend&) = delete;
    ProcessBackend& operator=(const ProcessBackend&) = delete;
    // Releases every remaining entry; each live child is killed with SIGKILL and reaped.
    ~ProcessBackend() override = default;

    SandboxResult<SandboxHandle> create(const SandboxSpec& spec) override;
    SandboxResult<void> start(const SandboxHandle& handle) override;
    SandboxResult<void> stop(const SandboxHandle& handle) override;
    SandboxResult<void> freeze(const SandboxHandle& handle) override;
    SandboxResult<void> destroy(const SandboxHandle& handle) override;
    SandboxResult<ExecOutput> exec(const SandboxHandle& handle, const ExecRequest& request) override;
    SandboxResult<SandboxStatus> status(const SandboxHandle& handle) override;
    std::uint8_t tier() const noexcept override { return 0; }

    // Locks the table; Spawn "process table lock poisoned" once a holder failed mid-change.
    expected<TableGuard, SandboxError> lock_table();

    // The locked table and the entry of one sandbox in it.
    struct Found {
        TableGuard table;
        Table::iterator it;
        ProcessEntry& entry() const noexcept { return it->second; }
    };
    // Locks the table and finds the entry under the handle's id: NotFound with that id (the lock
    // released) when there is none.
    expected<Found, SandboxError> lookup(const SandboxHandle& handle);

    // Prepares a child command: Spawn "empty command" for an empty list; creates the working
    // directory with its missing parents (Spawn "create work_dir {}: {}" on failure); the
    // environment is exactly `env`, in key order; standard input a pipe or the null device;
    // standard output and error pipes; the child is killed when its handle is released.
    static expected<ChildCommand, SandboxError> build_command(const std::vector<std::string>& argv,
                                                              const EnvMap& env,
                                                              const std::filesystem::path& work_dir,
                                                              bool stdin_piped);

    // Reads DAEMON_FORCE_PROCESS_BACKEND and discards the answer: the process backend is the only
    // backend, whether or not it is set.
    static void force_process_backend() noexcept;

private:
    // Takes `group` out of the sandbox's exec groups (a sandbox that is gone holds none).
    void forget_exec_group(const SandboxHandle& handle, const ProcessGroup* group);
    // Lets go of the sandbox's exec groups whose processes have all ended: one look at every
    // process, off the runtime's threads, however many groups the sandbox keeps.
    boost::asio::awaitable<void> prune_exec_groups(const SandboxHandle& handle);

    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    Table table_;            // guarded by mutex_
    std::atomic<std::uint64_t> next_id_{1};
};

// An empty process backend whose first sandbox is "proc-1".
std::shared_ptr<ProcessBackend> new_process_backend();

}  // namespace ostrad::sandbox
