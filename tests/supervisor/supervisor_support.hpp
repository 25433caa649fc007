// Fixtures for the supervisor tests: a runtime runner, a recording sandbox
// backend, a session context in a temporary directory, and a relay side joined to the daemon
// side by an in-memory pipe and two multiplexers.
#pragma once

#include "common/async.hpp"
#include "supervisor/context.hpp"
#include "supervisor/control_loop.hpp"
#include "supervisor/control_writer.hpp"
#include "supervisor/data_streams.hpp"
#include "supervisor/heartbeat.hpp"
#include "supervisor/session.hpp"
#include "supervisor/unix_time.hpp"
#include "supervisor/workspace_table.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/process_backend.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"
#include "tunnel/pipe.hpp"
#include "wsproto/control.hpp"
#include "wsproto/frame.hpp"
#include "support/log_capture.hpp"
#include "support/run_await.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrad::test {

namespace asio = boost::asio;
using ostrad::testing::TempDir;

// Runs one coroutine to completion the way the daemon runs (support/run_on_runtime.hpp): on a
// fresh runtime, on a strand of worker 0, then stops the runtime: multiplexer drivers whose peers
// live in the same process never end on their own.
template <class Task>
auto run(Task&& task, std::size_t workers = 2) {
    return run_on_runtime(std::forward<Task>(task), workers);
}

// A backend that records every call and fails the operations it is told to fail.
class FakeBackend final : public sandbox::SandboxBackend {
public:
    std::optional<sandbox::SandboxError> fail_create, fail_start, fail_stop, fail_destroy;
    std::uint8_t tier_value = 0;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<sandbox::SandboxSpec> specs() const {
        std::lock_guard lock(mutex_);
        return specs_;
    }
    std::size_t count(std::string_view op) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c.rfind(op, 0) == 0 ? 1 : 0;
        return n;
    }

    sandbox::SandboxResult<sandbox::SandboxHandle> create(const sandbox::SandboxSpec& spec) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("create " + spec.workspace.to_string());
        specs_.push_back(spec);
        if (fail_create) co_return unexpected(*fail_create);
        co_return sandbox::SandboxHandle{"fake-" + std::to_string(++next_), spec.workspace};
    }
    sandbox::SandboxResult<void> start(const sandbox::SandboxHandle& h) override { co_return record("start", h, fail_start); }
    sandbox::SandboxResult<void> stop(const sandbox::SandboxHandle& h) override { co_return record("stop", h, fail_stop); }
    sandbox::SandboxResult<void> freeze(const sandbox::SandboxHandle& h) override { co_return record("freeze", h, {}); }
    sandbox::SandboxResult<void> destroy(const sandbox::SandboxHandle& h) override {
        co_return record("destroy", h, fail_destroy);
    }
    sandbox::SandboxResult<sandbox::ExecOutput> exec(const sandbox::SandboxHandle&, const sandbox::ExecRequest&) override {
        co_return unexpected(sandbox::SandboxError::unsupported("exec"));
    }
    sandbox::SandboxResult<sandbox::SandboxStatus> status(const sandbox::SandboxHandle& h) override {
        co_return sandbox::SandboxStatus{h, sandbox::SandboxState::Running, std::nullopt};
    }
    std::uint8_t tier() const noexcept override { return tier_value; }

private:
    expected<void, sandbox::SandboxError> record(const char* op, const sandbox::SandboxHandle& h,
                                                 const std::optional<sandbox::SandboxError>& fail) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(op) + " " + h.id);
        if (fail) return unexpected(*fail);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<sandbox::SandboxSpec> specs_;
    int next_ = 0;
};

// The real process backend, every workspace of which runs `argv` instead of the default server.
class CommandBackend final : public sandbox::SandboxBackend {
public:
    explicit CommandBackend(std::vector<std::string> argv) : argv_(std::move(argv)) {}

    sandbox::SandboxResult<sandbox::SandboxHandle> create(const sandbox::SandboxSpec& spec) override {
        sandbox::SandboxSpec changed = spec;
        changed.argv = argv_;
        co_return co_await inner_->create(changed);
    }
    sandbox::SandboxResult<void> start(const sandbox::SandboxHandle& h) override { return inner_->start(h); }
    sandbox::SandboxResult<void> stop(const sandbox::SandboxHandle& h) override { return inner_->stop(h); }
    sandbox::SandboxResult<void> freeze(const sandbox::SandboxHandle& h) override { return inner_->freeze(h); }
    sandbox::SandboxResult<void> destroy(const sandbox::SandboxHandle& h) override { return inner_->destroy(h); }
    sandbox::SandboxResult<sandbox::ExecOutput> exec(const sandbox::SandboxHandle& h,
                                                     const sandbox::ExecRequest& r) override {
        return inner_->exec(h, r);
    }
    sandbox::SandboxResult<sandbox::SandboxStatus> status(const sandbox::SandboxHandle& h) override {
        return inner_->status(h);
    }
    std::uint8_t tier() const noexcept override { return inner_->tier(); }

private:
    std::vector<std::string> argv_;
    std::shared_ptr<sandbox::ProcessBackend> inner_ = sandbox::new_process_backend();
};

// A session context whose data directory and audit log live in a temporary directory.
struct ContextFixture {
    TempDir dir;
    std::unique_ptr<SupervisorContext> ctx;

    explicit ContextFixture(std::shared_ptr<sandbox::SandboxBackend> backend) {
        Config config;
        config.data_dir = dir.path() / "data";
        config.identity_path = dir.path() / "identity.pem";
        config.audit_log_path = dir.path() / "audit.log";
        config.max_workspaces = 4;
        config.per_ws_cpus = 2;
        config.per_ws_mem_bytes = 4294967296;
        config.heartbeat_interval_secs = 3600;
        std::filesystem::create_directories(config.data_dir);
        auto audit = AuditLog::open(config.audit_log_path);
        auto identity = Identity::generate();
        ctx.reset(new SupervisorContext{std::move(config), std::move(backend), std::move(*identity), std::move(*audit)});
    }

    // Every record of the audit log, parsed.
    std::vector<nlohmann::json> audit() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(ctx->config.audit_log_path);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

inline wsproto::MuxFrame event_frame(const wsproto::ControlMessage& m) { return *wsproto::encode_control(m); }

inline wsproto::MuxFrame raw_frame(std::uint32_t stream, wsproto::FrameKind kind, std::string_view payload) {
    return wsproto::MuxFrame{{stream, kind}, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// Two multiplexers joined by an in-memory pipe: the daemon's (client) and the relay's (server).
struct MuxPair {
    tunnel::StreamMux daemon;
    tunnel::StreamMux relay;

    static MuxPair make(asio::any_io_executor ex) {
        auto [a, b] = tunnel::duplex_pipe(ex, tunnel::PIPE_CAPACITY);
        return MuxPair{tunnel::start_mux(std::move(a), tunnel::MuxMode::Client),
                       tunnel::start_mux(std::move(b), tunnel::MuxMode::Server)};
    }
};

// Reads control messages from the relay's end, counting and skipping the daemon's heartbeats.
struct RelayReader {
    ByteStream& stream;
    std::vector<wsproto::Heartbeat> heartbeats;

    // The next message that is not a heartbeat; nullopt at the end of the stream.
    asio::awaitable<std::optional<wsproto::ControlMessage>> next() {
        for (;;) {
            auto frame = co_await tunnel::read_frame(stream);
            if (!frame || !*frame) co_return std::nullopt;
            auto message = wsproto::decode_control((*frame)->payload);
            if (!message) throw std::runtime_error("undecodable message from the daemon");
            if (auto* hb = std::get_if<wsproto::Heartbeat>(&*message)) {
                heartbeats.push_back(*hb);
                continue;
            }
            co_return std::move(*message);
        }
    }

    asio::awaitable<wsproto::WorkspaceOpened> ack() {
        auto m = co_await next();
        if (!m) throw std::runtime_error("control stream ended before an answer");
        co_return std::get<wsproto::WorkspaceOpened>(*m);
    }
};

}  // namespace ostrad::test
