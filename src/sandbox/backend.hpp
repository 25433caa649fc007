// The sandbox backend interface: what the supervisor uses to bring a workspace's sandbox up and
// down, and the values that travel through it.
//
// Every operation but `tier` is an Asio coroutine (awaitable) and runs on the awaiting
// coroutine's executor. Operations never block a runtime thread on a process: waiting for a child
// to end is an asynchronous wait, and an exec with a timeout is bounded by a timer. Reference
// arguments must stay alive until the awaited operation completes (the usual rule for
// `co_await backend.op(arg)`). A backend is shared by many tasks at once; every implementation is
// safe to call concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "sandbox/error.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::sandbox {

struct CompiledPolicy;  // sandbox/policy.hpp

// The state of a sandbox; the names are also the texts that messages print.
enum class SandboxState : std::uint8_t { Created = 0, Running = 1, Frozen = 2, Stopped = 3, Gone = 4 };

// "Created", "Running", "Frozen", "Stopped", "Gone".
std::string_view sandbox_state_name(SandboxState state) noexcept;

using Bytes = std::vector<std::uint8_t>;
// An environment, ordered by key: the whole environment a command sees.
using EnvMap = std::map<std::string, std::string>;

// What a caller assembles for one workspace; the backend copies every field.
struct SandboxSpec {
    std::string image;                      // the image label ("scratch" or the resolved image)
    std::vector<std::string> argv;          // the command; element 0 is the program
    std::filesystem::path work_dir;         // data_dir/workspaces/<workspace uuid>
    EnvMap env;                             // the command's whole environment
    // The compiled workspace policy, or null when there is none. Kept with the sandbox (shared,
    // never changed once compiled); the process backend enforces nothing of it.
    std::shared_ptr<const CompiledPolicy> policy;
    wsproto::Uuid workspace;                // the workspace this sandbox serves
    std::uint32_t cpus = 0;                 // kept, not enforced
    std::uint64_t mem_bytes = 0;            // kept, not enforced
};

// A backend's key of one sandbox. Plain value: copies name the same sandbox.
struct SandboxHandle {
    std::string id;
    wsproto::Uuid workspace;
    friend bool operator==(const SandboxHandle&, const SandboxHandle&) = default;
};

struct SandboxStatus {
    SandboxHandle handle;
    SandboxState state = SandboxState::Created;
    std::optional<std::uint32_t> pid;  // while a child process is attached and not yet reaped
};

// The argument of `exec`. (The standard streams are named *_data because stdin/stdout/stderr are
// macros of the C library.)
struct ExecRequest {
    std::vector<std::string> argv;
    EnvMap env;
    std::optional<Bytes> stdin_data;            // written to the command, then end of input
    std::optional<std::uint64_t> timeout_secs;  // whole seconds; no bound when absent
};

struct ExecOutput {
    std::int32_t exit_code = 0;  // exit status 0-255, or 137 when a signal ended the command
    Bytes stdout_data;
    Bytes stderr_data;
    bool timed_out = false;      // the deadline passed: exit_code 137, both outputs empty
};

template <class T>
using SandboxResult = boost::asio::awaitable<expected<T, SandboxError>>;

class SandboxBackend {
public:
    virtual ~SandboxBackend() = default;

    virtual SandboxResult<SandboxHandle> create(const SandboxSpec& spec) = 0;
    virtual SandboxResult<void> start(const SandboxHandle& handle) = 0;
    virtual SandboxResult<void> stop(const SandboxHandle& handle) = 0;
    virtual SandboxResult<void> freeze(const SandboxHandle& handle) = 0;
    virtual SandboxResult<void> destroy(const SandboxHandle& handle) = 0;
    virtual SandboxResult<ExecOutput> exec(const SandboxHandle& handle, const ExecRequest& request) = 0;
    virtual SandboxResult<SandboxStatus> status(const SandboxHandle& handle) = 0;
    // The isolation strength: 0 process, 1 container, 2 microVM. The wire's IsolationTier is
    // 2 minus this value.
    virtual std::uint8_t tier() const noexcept = 0;
};

}  // namespace ostrad::sandbox
