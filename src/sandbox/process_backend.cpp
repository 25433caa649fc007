#include "sandbox/process_backend.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "common/platform.hpp"
#include "common/run_blocking.hpp"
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

// What an exec's standard streams came to.
struct ExecStreams {
    Bytes out, err;
    boost::system::error_code stdin_ec;  // writing the input failed (not: the command closed it)
    boost::system::error_code out_ec, err_ec;
    bool out_done = false, err_done = false;  // read to the end of the stream
};

// Writes all of the input and closes the stream (nothing to do without input). A command may
// stop reading its input whenever it likes, by closing it (EPIPE here) or by ending: that is its
// own business, and its status and output say what came of it.
asio::awaitable<void> feed(std::optional<asio::posix::stream_descriptor>& in, const std::optional<Bytes>& data,
                           ExecStreams& io) {
    if (!in) co_return;
    try {
        auto [ec, n] = co_await asio::async_write(*in, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::broken_pipe) {
            // cut short: the command has closed its input or ended (or the time is up)
        } else if (ec) {
            io.stdin_ec = ec;
        }
    } catch (const boost::system::system_error&) {
        // cancelled before it began
    }
    boost::system::error_code ignored;
    in->close(ignored);
}

// Reads a stream to its end, appending to `buf`; `done` once the end is reached. A cancelled read
// takes nothing away: what the command wrote is still in the pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor& stream, Bytes& buf, bool& done,
                            boost::system::error_code& error) {
    constexpr std::size_t kChunk = 16384;
    for (;;) {
        const std::size_t used = buf.size();
        buf.resize(used + kChunk);
        boost::system::error_code ec;
        std::size_t n = 0;
        try {
            std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(buf.data() + used, kChunk),
                                                              asio::as_tuple(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            ec = asio::error::operation_aborted;  // cancelled before the read began
        }
        buf.resize(used + n);
        if (ec == asio::error::eof) {
            done = true;
            co_return;
        }
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            error = ec;
            co_return;
        }
    }
}

// Takes what is in the pipe right now (its count asked first, so that a writer that goes on
// writing cannot keep this going) without waiting for more.
void take_pending(asio::posix::stream_descriptor& stream, Bytes& buf, boost::system::error_code& error) {
    int pending = 0;
    if (::ioctl(stream.native_handle(), FIONREAD, &pending) != 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        return;
    }
    std::size_t left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
        const std::size_t used = buf.size();
        buf.resize(used + left);
        const ssize_t n = ::read(stream.native_handle(), buf.data() + used, left);
        buf.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                error = boost::system::error_code(errno, boost::system::system_category());
            }
            return;
        }
    }
}

// Feeds the command its input and reads its outputs until the command ends: the outputs to
// their end when nothing else holds them, else what the command wrote until it ended (a process
// it left in the background may hold them open for ever). The command's wait status, or an errno.
asio::awaitable<expected<int, int>> run_exec(ChildProcess& child, std::optional<asio::posix::stream_descriptor>& in,
                                             const std::optional<Bytes>& input, asio::posix::stream_descriptor& out,
                                             asio::posix::stream_descriptor& err, ExecStreams& io) {
    using namespace asio::experimental::awaitable_operators;
    // Input is written while the outputs are read, so a command that answers before it has read
    // all of its input cannot dead-lock against us on full pipes.
    auto streams = feed(in, input, io) && drain(out, io.out, io.out_done, io.out_ec) &&
                   drain(err, io.err, io.err_done, io.err_ec);
    auto race = std::move(streams) || child.wait();
    auto first = co_await std::move(race);
    if (auto* status = std::get_if<1>(&first)) {
        if (!io.out_done && !io.out_ec) take_pending(out, io.out, io.out_ec);
        if (!io.err_done && !io.err_ec) take_pending(err, io.err, io.err_ec);
        co_return *status;
    }
    co_return co_await child.wait();
}

// Waits until `deadline`.
asio::awaitable<void> until(asio::steady_timer::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Kills every group given and waits until each of their guardians has ended (the killing has then
// reached the whole group); then the command, when there is one, has been reaped too.
asio::awaitable<void> end_all(std::unique_ptr<ChildProcess> child,
                              std::vector<std::shared_ptr<ProcessGroup>> groups) {
    for (const auto& g : groups) g->kill();
    if (child) {
        (void)child->kill();
        (void)co_await child->wait();
        groups.push_back(child->group());
    }
    for (const auto& g : groups) (void)co_await g->until_guardian_ended();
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
    ProcessEntry entry{spec, SandboxState::Created, nullptr, {}};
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
    cmd->workspace = entry.spec.workspace.to_string();
    auto child = ChildProcess::spawn(*cmd);
    if (!child) co_return unexpected(SandboxError::spawn("spawn entrypoint: " + os_error_text(child.error())));
    // An earlier child still attached is killed and reaped as it is replaced.
    entry.child = std::move(*child);
    entry.state = SandboxState::Running;
    co_return expected<void, SandboxError>{};
}

SandboxResult<void> ProcessBackend::stop(const SandboxHandle& handle) {
    std::unique_ptr<ChildProcess> child;
    std::vector<std::shared_ptr<ProcessGroup>> groups;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        found->entry().state = SandboxState::Stopped;
        child = std::move(found->entry().child);
        groups = std::move(found->entry().exec_groups);
        found->entry().exec_groups.clear();
    }
    auto ending = end_all(std::move(child), std::move(groups));
    co_await std::move(ending);
    co_return expected<void, SandboxError>{};
}

SandboxResult<void> ProcessBackend::freeze(const SandboxHandle& handle) {
    if (auto found = lookup(handle); !found) co_return unexpected(std::move(found).error());
    co_return unexpected(SandboxError::unsupported(std::string(kFreezeUnsupported)));
}

SandboxResult<void> ProcessBackend::destroy(const SandboxHandle& handle) {
    std::unique_ptr<ChildProcess> child;
    std::vector<std::shared_ptr<ProcessGroup>> groups;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        child = std::move(found->entry().child);
        groups = std::move(found->entry().exec_groups);
        (*found->table).erase(found->it);
    }
    auto ending = end_all(std::move(child), std::move(groups));
    co_await std::move(ending);
    co_return expected<void, SandboxError>{};
}

void ProcessBackend::forget_exec_group(const SandboxHandle& handle, const ProcessGroup* group) {
    auto table = lock_table();
    if (!table) return;
    auto it = (*table)->find(handle.id);
    if (it == (*table)->end()) return;
    std::erase_if(it->second.exec_groups, [group](const auto& g) { return g.get() == group; });
}

asio::awaitable<void> ProcessBackend::prune_exec_groups(const SandboxHandle& handle) {
    // Held here while they are looked at, so that each group's id stays its own.
    std::vector<std::shared_ptr<ProcessGroup>> groups;
    {
        auto found = lookup(handle);
        if (!found) co_return;
        groups = found->entry().exec_groups;
    }
    if (groups.empty()) co_return;
    std::vector<pid_t> ids;
    ids.reserve(groups.size());
    for (const auto& g : groups) ids.push_back(g->id());
    // One look at every process of the system answers for all of them, on a thread of its own:
    // it reads a file per process.
    expected<std::vector<pid_t>, int> busy;
    try {
        auto looking = run_blocking([ids = std::move(ids)] { return platform::groups_with_members(ids); });
        busy = co_await std::move(looking);
    } catch (const std::exception&) {
        co_return;  // cancelled, or no thread: the next exec looks again
    }
    if (!busy) co_return;
    std::sort(busy->begin(), busy->end());
    std::vector<const ProcessGroup*> empty;
    for (const auto& g : groups) {
        if (!std::binary_search(busy->begin(), busy->end(), g->id())) empty.push_back(g.get());
    }
    if (empty.empty()) co_return;
    {
        auto found = lookup(handle);
        if (!found) co_return;
        std::erase_if(found->entry().exec_groups, [&empty](const auto& g) {
            return std::find(empty.begin(), empty.end(), g.get()) != empty.end();
        });
    }
    // The last holders release them here: each guardian is killed and reaped.
}

SandboxResult<ExecOutput> ProcessBackend::exec(const SandboxHandle& handle, const ExecRequest& request) {
    using namespace asio::experimental::awaitable_operators;

    std::filesystem::path work_dir;
    std::string workspace;
    {
        auto found = lookup(handle);
        if (!found) co_return unexpected(std::move(found).error());
        const ProcessEntry& entry = found->entry();
        if (entry.state != SandboxState::Running) {
            co_return unexpected(SandboxError::spawn("exec on non-running sandbox (state " +
                                                     std::string(sandbox_state_name(entry.state)) + ")"));
        }
        work_dir = entry.spec.work_dir;
        workspace = entry.spec.workspace.to_string();
    }

    auto cmd = build_command(request.argv, request.env, work_dir, request.stdin_data.has_value());
    if (!cmd) co_return unexpected(std::move(cmd).error());
    cmd->workspace = workspace;
    auto spawned = ChildProcess::spawn(*cmd);
    if (!spawned) co_return unexpected(SandboxError::spawn("spawn exec: " + os_error_text(spawned.error())));
    // The time limit covers everything from here on, writing the input included.
    const auto deadline = request.timeout_secs ? deadline_after(*request.timeout_secs)
                                               : asio::steady_timer::time_point::max();
    // Every early return below releases the child, which kills it with its group.
    std::unique_ptr<ChildProcess> child = std::move(*spawned);
    const std::shared_ptr<ProcessGroup> group = child->group();

    // The sandbox holds the group from now on, so that stopping or destroying it kills the group.
    // Stopped or destroyed meanwhile: the group gets what it would have got then.
    {
        auto table = lock_table();
        if (!table) co_return unexpected(std::move(table).error());
        auto it = (*table)->find(handle.id);
        if (it != (*table)->end() && it->second.state == SandboxState::Running) {
            it->second.exec_groups.push_back(group);
        } else {
            group->kill();
        }
    }

    auto ex = co_await asio::this_coro::executor;
    ExecStreams io;
    std::variant<expected<int, int>, std::monostate> outcome;
    try {
        asio::posix::stream_descriptor out(ex, child->take_stdout().release());
        asio::posix::stream_descriptor err(ex, child->take_stderr().release());
        std::optional<asio::posix::stream_descriptor> in;
        if (request.stdin_data) in.emplace(ex, child->take_stdin().release());
        if (request.timeout_secs) {
            auto race = run_exec(*child, in, request.stdin_data, out, err, io) || until(deadline);
            outcome = co_await std::move(race);
        } else {
            auto running = run_exec(*child, in, request.stdin_data, out, err, io);
            outcome = co_await std::move(running);
        }
    } catch (const boost::system::system_error& e) {
        forget_exec_group(handle, group.get());
        co_return unexpected(SandboxError::spawn("collect exec output: " + error_code_text(e.code())));
    }

    auto* status = std::get_if<0>(&outcome);
    if (!status) {
        // The deadline passed first: the whole group is killed, the command with it, and the
        // command is released (reaped in the background).
        group->kill();
        forget_exec_group(handle, group.get());
        co_return ExecOutput{137, {}, {}, true};
    }
    auto fail = [&](std::string text) {
        forget_exec_group(handle, group.get());
        return unexpected(SandboxError::spawn(std::move(text)));
    };
    if (io.stdin_ec) co_return fail("write exec stdin: " + error_code_text(io.stdin_ec));
    if (io.out_ec) co_return fail("collect exec output: " + error_code_text(io.out_ec));
    if (io.err_ec) co_return fail("collect exec output: " + error_code_text(io.err_ec));
    if (!*status) co_return fail("collect exec output: " + os_error_text(status->error()));

    // What the command left running stays with the sandbox; a group left empty goes at once.
    child.reset();
    auto pruning = prune_exec_groups(handle);
    co_await std::move(pruning);
    co_return ExecOutput{exit_code_of(**status), std::move(io.out), std::move(io.err), false};
}

SandboxResult<SandboxStatus> ProcessBackend::status(const SandboxHandle& handle) {
    auto found = lookup(handle);
    if (!found) co_return unexpected(std::move(found).error());
    ProcessEntry& entry = found->entry();
    if (entry.state == SandboxState::Running && entry.child) {
        // Released once it has ended: what it left in its group is killed with the group.
        auto ended = entry.child->try_wait();
        if (ended && ended->has_value()) {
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
