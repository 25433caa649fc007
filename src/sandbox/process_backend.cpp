#include "sandbox/process_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/text.hpp"

namespace ostrad::sandbox {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPoisoned = "process table lock poisoned";
constexpr std::string_view kFreezeUnsupported =
    "freeze: process backend has no cgroup freezer (dev backend, PLAN §8.1)";
// A timeout so large that the deadline would overflow the clock is cut to 30 years.
constexpr std::uint64_t kMaxTimeoutSecs = 946080000;

std::string error_code_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

asio::steady_timer::time_point deadline_after(std::uint64_t secs) {
    using clock = asio::steady_timer::clock_type;
    const auto now = clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
    const std::uint64_t limit = room.count() > 0 ? static_cast<std::uint64_t>(room.count()) : 0;
    if (secs > limit) secs = kMaxTimeoutSecs;
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// Reads a stream to its end, appending to `buf`.
asio::awaitable<boost::system::error_code> drain(asio::posix::stream_descriptor& stream, Bytes& buf) {
    constexpr std::size_t kChunk = 16384;
    for (;;) {
        const std::size_t used = buf.size();
        buf.resize(used + kChunk);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data() + used, kChunk),
                                                       asio::as_tuple(asio::use_awaitable));
        buf.resize(used + n);
        if (ec == asio::error::eof) co_return boost::system::error_code{};
        if (ec) co_return ec;
    }
}

asio::awaitable<expected<int, int>> wait_child(ChildProcess& child) { return child.wait(); }

struct FeedResult {
    boost::system::error_code stdin_error;
    bool deadline_passed = false;
};

// Writes all of standard input and closes it, then waits for the deadline (forever without one).
// Finishing this branch first means: the stdin write failed, or the deadline passed.
asio::awaitable<FeedResult> feed_then_deadline(std::optional<asio::posix::stream_descriptor>& in,
                                               const std::optional<Bytes>& data,
                                               std::optional<std::uint64_t> timeout_secs,
                                               bool& stdin_done) {
    if (in) {
        auto [ec, n] = co_await asio::async_write(*in, asio::buffer(*data),
                                                  asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        in->close(ignored);
        if (ec) co_return FeedResult{ec, false};
    }
    stdin_done = true;
    // The time limit starts once the input is written; writing it has none.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (timeout_secs) {
        timer.expires_at(deadline_after(*timeout_secs));
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return FeedResult{{}, !ec};
}

}  // namespace

std::string_view sandbox_state_name(SandboxState state) noexcept {
    switch (state) {
        case SandboxState::Created: return "Created";
        case SandboxState::Running: return "Running";
        case SandboxState::Frozen: return "Frozen";
        case SandboxState::Stopped: return "Stopped";
        case SandboxState::Gone: return "Gone";
    }
    return "Unknown";
}

ProcessBackend::TableGuard::TableGuard(ProcessBackend& backend)
    : backend_(&backend), lock_(backend.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

ProcessBackend::TableGuard::~TableGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        backend_->poisoned_ = true;
    }
}

expected<ProcessBackend::TableGuard, SandboxError> ProcessBackend::lock_table() {
    TableGuard guard(*this);
    if (poisoned_) return unexpected(SandboxError::spawn(std::string(kPoisoned)));
    return guard;
}

expected<ProcessBackend::Found, SandboxError> ProcessBackend::lookup(const SandboxHandle& handle) {
    auto table = lock_table();
    if (!table) return unexpected(std::move(table).error());
    auto it = (*table)->find(handle.id);
    if (it == (*table)->end()) return unexpected(SandboxError::not_found(handle.id));
    return Found{std::move(*table), it};
}

expected<ChildCommand, SandboxError> ProcessBackend::build_command(
    const std::vector<std::string>& argv, const EnvMap& env, const std::filesystem::path& work_dir,
    bool stdin_piped) {
    if (argv.empty()) return unexpected(SandboxError::spawn("empty command"));
    std::error_code ec;
    std::filesystem::create_directories(work_dir, ec);  // 0777 before the umask
    if (ec) {
        return unexpected(SandboxError::spawn("create work_dir " + utf8_lossy(work_dir.native()) +
                                              ": " + os_error_text(ec.value())));
    }
    ChildCommand cmd;
    cmd.argv = argv;
    cmd.envp.reserve(env.size());
    for (const auto& [key, value] : env) cmd.envp.push_back(key + "=" + value);
    cmd.work_dir = work_dir;
    cmd.stdin_mode = stdin_piped ? StdioMode::Pipe : StdioMode::Null;
    cmd.stdout_mode = StdioMode::Pipe;
    cmd.stderr_mode = StdioMode::Pipe;
    return cmd;
}

void ProcessBackend::force_process_backend() noexcept {
    (void)std::getenv("DAEMON_FORCE_PROCESS_BACKEND");
}

SandboxResult<SandboxHandle> ProcessBackend::create(const SandboxSpec& spec) {
    const std::uint64_t n = next_id_.fetch_add(1, std::memory_order_relaxed);
    SandboxHandle handle{"proc-" + std::to_string(n), spec.workspace};
    ProcessEntry entry{spec, SandboxState::Created, nullptr};
    {
        auto table = lock_table();
        if (!table) co_return unexpected(std::move(table).error());
        (**table).insert_or_assign(handle.id, std::move(entry));
    }
    co_return handle;
}

SandboxResult<void> ProcessBackend::start(const SandboxHandle& handle) {
    auto found = lookup(handle);
    if (!found) co_return unexpected(std::move(found).error());
    ProcessEntry& entry = found->entry();
    if (entry.state == SandboxState::Running && entry.child) co_return expected<void, SandboxError>{};

    auto cmd = build_command(entry.spec.argv, entry.spec.env, entry.spec.work_dir, false);
    if (!cmd) co_return unexpected(std::move(cmd).error());
    cmd->stdout_mode = StdioMode::Null;
    cmd->stderr_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(*cmd);
    if (!child) co_return unexpected(SandboxError::spawn("spawn entrypoint: " + os_error_text(child.error())));
    // An earlier child still attached is killed and reaped as it is replaced.
    entry.child = std::move(*child);
    entry.state = SandboxState::Running;
    co_return expected<void, SandboxError>{};
}

SandboxResult<void> ProcessBackend::stop(const SandboxHandle& handle) {
    std::unique_ptr<ChildProcess> child;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        found->entry().state = SandboxState::Stopped;
        child = std::move(found->entry().child);
    }
    if (child) {
        (void)child->kill();
        (void)co_await wait_child(*child);
    }
    co_return expected<void, SandboxError>{};
}

SandboxResult<void> ProcessBackend::freeze(const SandboxHandle& handle) {
    if (auto found = lookup(handle); !found) co_return unexpected(std::move(found).error());
    co_return unexpected(SandboxError::unsupported(std::string(kFreezeUnsupported)));
}

SandboxResult<void> ProcessBackend::destroy(const SandboxHandle& handle) {
    std::unique_ptr<ChildProcess> child;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        child = std::move(found->entry().child);
        (*found->table).erase(found->it);
    }
    if (child) {
        (void)child->kill();
        (void)co_await wait_child(*child);
    }
    co_return expected<void, SandboxError>{};
}

SandboxResult<ExecOutput> ProcessBackend::exec(const SandboxHandle& handle, const ExecRequest& request) {
    using namespace asio::experimental::awaitable_operators;

    std::filesystem::path work_dir;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        const ProcessEntry& entry = found->entry();
        if (entry.state != SandboxState::Running) {
            co_return unexpected(SandboxError::spawn("exec on non-running sandbox (state " +
                                                     std::string(sandbox_state_name(entry.state)) + ")"));
        }
        work_dir = entry.spec.work_dir;
    }

    auto cmd = build_command(request.argv, request.env, work_dir, request.stdin_data.has_value());
    if (!cmd) co_return unexpected(std::move(cmd).error());
    auto spawned = ChildProcess::spawn(*cmd);
    if (!spawned) co_return unexpected(SandboxError::spawn("spawn exec: " + os_error_text(spawned.error())));
    // Every early return below releases the child, which kills it.
    std::unique_ptr<ChildProcess> child = std::move(*spawned);

    auto ex = co_await asio::this_coro::executor;
    ExecOutput output;
    bool stdin_done = false;
    std::variant<std::tuple<boost::system::error_code, boost::system::error_code, expected<int, int>>,
                 FeedResult>
        outcome;
    try {
        asio::posix::stream_descriptor out(ex, child->take_stdout().release());
        asio::posix::stream_descriptor err(ex, child->take_stderr().release());
        std::optional<asio::posix::stream_descriptor> in;
        if (request.stdin_data) in.emplace(ex, child->take_stdin().release());
        // Input is written while the outputs are read, so a command that answers before it has
        // read all of its input cannot dead-lock against us on full pipes.
        outcome = co_await ((drain(out, output.stdout_data) && drain(err, output.stderr_data) &&
                             wait_child(*child)) ||
                            feed_then_deadline(in, request.stdin_data, request.timeout_secs, stdin_done));
    } catch (const boost::system::system_error& e) {
        co_return unexpected(SandboxError::spawn("collect exec output: " + error_code_text(e.code())));
    }

    if (auto* fed = std::get_if<FeedResult>(&outcome)) {
        if (fed->stdin_error) {
            co_return unexpected(SandboxError::spawn("write exec stdin: " + error_code_text(fed->stdin_error)));
        }
        // The deadline passed first: the wait is abandoned and the child killed on release.
        child.reset();
        co_return ExecOutput{137, {}, {}, true};
    }
    auto& [out_ec, err_ec, status] = std::get<0>(outcome);
    if (!stdin_done) {
        // The command ended without taking all of its input.
        co_return unexpected(SandboxError::spawn("write exec stdin: " + os_error_text(EPIPE)));
    }
    if (out_ec) co_return unexpected(SandboxError::spawn("collect exec output: " + error_code_text(out_ec)));
    if (err_ec) co_return unexpected(SandboxError::spawn("collect exec output: " + error_code_text(err_ec)));
    if (!status) co_return unexpected(SandboxError::spawn("collect exec output: " + os_error_text(status.error())));
    output.exit_code = exit_code_of(*status);
    output.timed_out = false;
    co_return output;
}

SandboxResult<SandboxStatus> ProcessBackend::status(const SandboxHandle& handle) {
    auto found = lookup(handle);
    if (!found) co_return unexpected(std::move(found).error());
    ProcessEntry& entry = found->entry();
    if (entry.state == SandboxState::Running && entry.child) {
        // Looked at without reaping: releasing the child kills what is left of its group (a
        // background process of the command) while the group's id is still safe to signal.
        auto ended = entry.child->has_ended();
        if (ended && *ended) {
            entry.state = SandboxState::Stopped;
            entry.child.reset();
        }
    }
    SandboxStatus st{handle, entry.state, std::nullopt};
    if (entry.child) st.pid = static_cast<std::uint32_t>(entry.child->pid());
    co_return st;
}

std::shared_ptr<ProcessBackend> new_process_backend() { return std::make_shared<ProcessBackend>(); }

}  // namespace ostrad::sandbox
