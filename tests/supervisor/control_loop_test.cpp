// The control loop against a scripted relay: workspace requests, their answers, logs and audit
// records, and every way a session ends.
#include "supervisor/supervisor_support.hpp"

#include "supervisor/shutdown.hpp"
#include "supervisor/workspace_spec.hpp"
#include "common/text.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace ostrad::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using wsproto::CloseWorkspace;
using wsproto::OpenWorkspace;
using wsproto::Uuid;

// Drives the supervisor's control loop from the relay's side and checks what it answers, what it
// asks of the sandbox backend, what it logs and what it audits. LoopRun starts the loop on a
// stream of an in-memory multiplexer pair and hands the test the relay's end; tests write event
// frames to it, read answers through RelayReader, then close that end so the loop ends with
// TunnelDown and its result can be collected. Other tests call run_control_loop_halves with custom
// write halves that always fail, fail after one frame or hang, to force heartbeat failures and
// cancelled sessions. GatedBackend holds a create open so a test can change conditions while the
// loop is busy, and the shutdown tests clear the shutdown request they raise before returning.
const wsproto::DaemonId kDaemon(*Uuid::parse("11111111-2222-4333-8444-555555555555"));

// Builds a repeatable workspace id from n: bytes 6 and 8 are fixed and only the last byte varies,
// so equal n give equal ids and n from 0 to 255 give distinct ones; n is cut to one byte, so
// ws(257) equals ws(1).
Uuid ws(int n) {
    Uuid::Bytes b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// One control loop served by the daemon side of a MuxPair, with the relay's end of the control
// stream handed to the test's script.
struct LoopRun {
    // Shared with the loop so the test can lock it and see which workspaces the loop still holds.
    std::shared_ptr<WorkspaceTable> table = std::make_shared<WorkspaceTable>();
    // Filled by the spawned task with the loop's result; held by shared pointer so the slot stays
    // valid when LoopRun is moved out of start.
    std::shared_ptr<std::optional<SessionEnd>> end = std::make_shared<std::optional<SessionEnd>>();
    // The running loop; finish waits on it before reading the result.
    TaskHandle task;
    // Resetting this is how the tests close the relay's end of the stream, which ends the loop
    // with TunnelDown.
    std::optional<tunnel::MuxStream> relay_control;

    // Opens the control stream, starts the loop on it and accepts the relay's end.
    static asio::awaitable<LoopRun> start(SupervisorContext& ctx, MuxPair& mux) {
        LoopRun r;
        // The daemon side opens the stream, so the relay side learns of it through accept_stream
        // below.
        auto control = co_await mux.daemon.open_stream();
        auto ex = co_await asio::this_coro::executor;
        // The loop runs as its own task so start can return while it serves; the lambda is called
        // at once with the stream, table and result slot as by-value parameters, which live in the
        // coroutine frame, while the context is by reference and must outlive the task.
        r.task = spawn_task(ex,
                            [](SupervisorContext& c, tunnel::MuxStream s, std::shared_ptr<WorkspaceTable> t,
                               std::shared_ptr<std::optional<SessionEnd>> out) -> asio::awaitable<void> {
                                // Awaiting the loop stores its SessionEnd in the shared slot that
                                // finish reads.
                                auto control_loop = run_control_loop(c, std::move(s), std::move(t), kDaemon);
                                *out = co_await std::move(control_loop);
                            }(ctx, std::move(*control), r.table, r.end),
                            "control loop");
        // Takes the stream the daemon side opened above; the test talks to the loop through this
        // end only.
        auto accepted = co_await mux.relay.accept_stream();
        r.relay_control.emplace(std::move(*accepted));
        co_return r;
    }

    // Writes one frame on the relay end and throws on a failed write, so the test coroutine fails
    // instead of going on with a request the loop never got.
    asio::awaitable<void> send(const wsproto::MuxFrame& f) {
        auto w = co_await tunnel::write_frame(*relay_control, f);
        if (!w) throw std::runtime_error("relay write failed");
    }
    // Waits for the loop task to end, then returns its result; value() throws
    // std::bad_optional_access if the task ended without storing one.
    asio::awaitable<SessionEnd> finish() {
        co_await task.wait();
        co_return end->value();
    }
};

// Opens ws(1), repeats that open with an image, closes ws(1) and the never-opened ws(9), then
// opens ws(2) and lets the relay drop the stream with ws(2) still open.
TEST(ControlLoop, OpenDuplicateCloseAndUnknownClose) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    SessionEnd end = run([&]() -> asio::awaitable<SessionEnd> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};

        { const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        // A successful open is answered with the same id, ok true and no reason.
        auto ack = co_await relay.ack();
        EXPECT_EQ(ack, (wsproto::WorkspaceOpened{ws(1), true, std::nullopt}));
        // The first heartbeat goes out before the first message is handled.
        EXPECT_EQ(relay.heartbeats.size(), 1u);

        { const auto f_ = event_frame(OpenWorkspace{ws(1), std::string("ignored:tag"), std::nullopt}); co_await loop.send(f_); }
        { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(1), true, std::nullopt})); }
        {
            // The repeated open left one entry and, as the backend's call list shows, created no
            // second sandbox; it is answered ok like the first.
            auto t = co_await loop.table->lock();
            EXPECT_EQ(t->size(), 1u);
        }

        { const auto f_ = event_frame(CloseWorkspace{ws(1)}); co_await loop.send(f_); }
        { const auto f_ = event_frame(CloseWorkspace{ws(9)}); co_await loop.send(f_); }
        // Closes are not answered: the next answer is the one for this open.
        { const auto f_ = event_frame(OpenWorkspace{ws(2), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(2), true, std::nullopt})); }

        // ws(2) is still open here, so ending the session must stop and destroy it.
        loop.relay_control.reset();  // the relay closes the control stream
        co_return co_await loop.finish();
    }());

    // Closing the relay's end of the control stream ends the session as TunnelDown.
    EXPECT_EQ(end, SessionEnd::TunnelDown);
    // An open is create then start, a close is stop then destroy; fake-1 and fake-2 are the fake
    // backend's handles in creation order, and ws(2)'s stop and destroy come from the session
    // ending, not from a close request.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"create " + ws(1).to_string(), "start fake-1",
                                                          "stop fake-1", "destroy fake-1",
                                                          "create " + ws(2).to_string(), "start fake-2",
                                                          "stop fake-2", "destroy fake-2"}));

    // A request with no image and no policy gets the default image, no policy, the default server
    // command run through /bin/sh -c, and exactly one environment variable, PORT.
    const auto spec = backend->specs().at(0);
    EXPECT_EQ(spec.image, "scratch");
    EXPECT_EQ(spec.policy, nullptr);
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/bin/sh", "-c", std::string(DEFAULT_SERVER_COMMAND)}));
    ASSERT_EQ(spec.env.size(), 1u);
    // The port is picked by the supervisor, so only its range is checked here; the same value must
    // show up in the open log line below.
    const int port = std::stoi(spec.env.at("PORT"));
    EXPECT_GE(port, 1);
    EXPECT_LE(port, 65535);
    // Each workspace works in data_dir/workspaces/<workspace id>; the process test below builds
    // the same path to find its processes.
    EXPECT_EQ(spec.work_dir, fx.ctx->config.data_dir / "workspaces" / ws(1).to_string());
    EXPECT_EQ(spec.workspace, ws(1));
    EXPECT_EQ(spec.cpus, 2u);
    // 4294967296 bytes is 4 × 1024³, that is 4 GiB.
    EXPECT_EQ(spec.mem_bytes, 4294967296u);

    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: workspace opened on relay request workspace=" + ws(1).to_string() +
                         " port=" + std::to_string(port) + " tier=Process"));
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: workspace closed on relay request workspace=" + ws(1).to_string()));
    // A close for an id not in the table is logged at DEBUG only and changes nothing.
    EXPECT_TRUE(logs.has("DEBUG ostrad::supervisor: close for unknown/closed workspace; no-op workspace=" +
                         ws(9).to_string()));
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: relay closed the control stream\n"));

    // The two opens and the close of ws(1) are recorded; the repeated open, the unknown close and
    // the teardown at session end write no records.
    const auto records = fx.audit();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["action"], "workspace.open");
    EXPECT_EQ(records[0]["workspace"], ws(1).to_string());
    EXPECT_EQ(records[0]["ok"], true);
    // A successful open still carries a detail object whose reason is null.
    EXPECT_EQ(records[0]["detail"].dump(), R"({"reason":null})");
    EXPECT_EQ(records[1]["action"], "workspace.close");
    EXPECT_EQ(records[1]["ok"], true);
    EXPECT_EQ(records[2]["action"], "workspace.open");
    EXPECT_EQ(records[2]["workspace"], ws(2).to_string());
}

// Requests that are refused before any sandbox exists, and the answers they get.
TEST(ControlLoop, RefusedOpens) {
    // name labels the case in SCOPED_TRACE; reason is the exact text expected in the answer, the
    // log line and the audit record.
    struct Case {
        const char* name;
        std::optional<std::string> image;
        std::string reason;
        bool audited;
    };
    // Both images fail reference parsing, so the open is refused before the backend is asked for
    // anything.
    const std::vector<Case> cases = {
        {"empty image", std::string(""),
         "invalid workspace image ref: invalid image reference: empty reference", true},
        {"upper-case repository", std::string("registry.example:5000/Team/app:v1"),
         "invalid workspace image ref: invalid image reference: illegal character in repository segment \"Team\"",
         true},
    };
    // Each case gets its own log capture, backend and context, so counts and records don't carry
    // from one case into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto backend = std::make_shared<FakeBackend>();
        ContextFixture fx(backend);
        run([&]() -> asio::awaitable<void> {
            auto mux = MuxPair::make(co_await asio::this_coro::executor);
            LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
            RelayReader relay{*loop.relay_control};
            { const auto f_ = event_frame(OpenWorkspace{ws(1), c.image, std::nullopt}); co_await loop.send(f_); }
            { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(1), false, c.reason})); }
            loop.relay_control.reset();
            co_await loop.finish();
        }());
        // No create call: the refusal comes from building the spec, not from the backend.
        EXPECT_EQ(backend->count("create"), 0u);
        // The log carries the same reason text, quoted by debug_quote.
        EXPECT_TRUE(logs.has("WARN ostrad::supervisor: could not assemble workspace spec workspace=" +
                             ws(1).to_string() + " error=" + ostrad::debug_quote(c.reason)));
        // A refused open is still audited once, with ok false and the reason in detail.
        const auto records = fx.audit();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["ok"], false);
        EXPECT_EQ(records[0]["detail"]["reason"], c.reason);
    }
}

// Checks that a full image reference is passed to the backend unchanged, that a policy is dropped
// on the Process tier, and that opens past max_workspaces are refused.
TEST(ControlLoop, CapImageTextAndIgnoredPolicyOnProcessTier) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    // With a cap of one, the open of ws(2) is refused while ws(1) is running.
    fx.ctx->config.max_workspaces = 1;
    // The same path is listed read-only and read-write; the open still succeeds because on this
    // tier the spec carries no policy.
    wsproto::WorkspacePolicy conflicting;
    conflicting.ro_paths = {"/srv/x"};
    conflicting.rw_paths = {"/srv/x"};
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};
        const std::string image = "registry.example:5000/team/app:v1";
        { const auto f_ = event_frame(OpenWorkspace{ws(1), image, conflicting}); co_await loop.send(f_); }
        { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(1), true, std::nullopt})); }
        { const auto f_ = event_frame(OpenWorkspace{ws(2), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(2), false, std::string("workspace cap reached")})); }
        loop.relay_control.reset();
        co_await loop.finish();
    }());
    // A single spec: the open refused at the cap never reached the backend.
    ASSERT_EQ(backend->specs().size(), 1u);
    EXPECT_EQ(backend->specs()[0].image, "registry.example:5000/team/app:v1");
    EXPECT_EQ(backend->specs()[0].policy, nullptr);
    EXPECT_TRUE(logs.has("WARN ostrad::supervisor: workspace cap reached; refusing open workspace=" +
                         ws(2).to_string() + " cap=1"));
    // Only the successful open is audited; the first workspace ran until the session ended.
    const auto records = fx.audit();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["workspace"], ws(1).to_string());
    // ws(1) is only torn down when the relay drops the stream at the end.
    EXPECT_EQ(backend->calls().back(), "destroy fake-1");
}

TEST(ControlLoop, BackendFailures) {
    struct Case {
        const char* name;
        bool fail_create;
        bool fail_start;
        std::vector<std::string> calls;
    };
    const std::string create = "create " + ws(1).to_string();
    // A failed create leaves nothing to undo; a failed start is followed by a destroy of the
    // created handle and no stop.
    const std::vector<Case> cases = {
        {"create fails", true, false, {create}},
        {"start fails", false, true, {create, "start fake-1", "destroy fake-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto backend = std::make_shared<FakeBackend>();
        // The fail_ members inject an error into the matching backend call.
        if (c.fail_create) backend->fail_create = sandbox::SandboxError::spawn("no fork");
        if (c.fail_start) backend->fail_start = sandbox::SandboxError::spawn("no exec");
        // The destroy after a failed start is silent even when it fails too.
        backend->fail_destroy = sandbox::SandboxError::not_found("fake-1");
        // reason is the injected error's text, which the answer, the log line and the audit record
        // must all carry unchanged.
        const std::string reason = (c.fail_create ? backend->fail_create : backend->fail_start)->to_string();
        ContextFixture fx(backend);
        run([&]() -> asio::awaitable<void> {
            auto mux = MuxPair::make(co_await asio::this_coro::executor);
            LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
            RelayReader relay{*loop.relay_control};
            { const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt}); co_await loop.send(f_); }
            { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(1), false, reason})); }
            loop.relay_control.reset();
            co_await loop.finish();
        }());
        EXPECT_EQ(backend->calls(), c.calls);
        EXPECT_TRUE(logs.has("WARN ostrad::supervisor: failed to bring up workspace workspace=" + ws(1).to_string() +
                             " error=" + ostrad::debug_quote(reason)));
        // The destroy after a failed start fails too (fail_destroy), yet nothing about it is
        // logged.
        EXPECT_FALSE(logs.has("destroy failed"));
        const auto records = fx.audit();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["ok"], false);
        EXPECT_EQ(records[0]["detail"]["reason"], reason);
    }
}

// A close whose stop fails still destroys the sandbox, forgets the workspace and audits the close
// as ok.
TEST(ControlLoop, CloseGoesOnWhenStopFails) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    // Only stop fails; create, start and destroy work.
    backend->fail_stop = sandbox::SandboxError::not_found("fake-1");
    ContextFixture fx(backend);
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};
        { const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        co_await relay.ack();
        { const auto f_ = event_frame(CloseWorkspace{ws(1)}); co_await loop.send(f_); }
        loop.relay_control.reset();
        co_await loop.finish();
    }());
    // One destroy in all: the close destroys ws(1) and removes it, so the session end has nothing
    // left to tear down.
    EXPECT_EQ(backend->count("destroy"), 1u);
    EXPECT_TRUE(logs.has("WARN ostrad::supervisor: stop failed workspace=" + ws(1).to_string() +
                         " error=\"sandbox not found: fake-1\""));
    const auto records = fx.audit();
    ASSERT_EQ(records.size(), 2u);
    // The close is recorded as ok even though its stop failed.
    EXPECT_EQ(records[1]["action"], "workspace.close");
    EXPECT_EQ(records[1]["ok"], true);
}

// Garbage, pings and daemon-only messages from the relay are logged and skipped; the next request
// is served normally and nothing else is written back.
TEST(ControlLoop, GarbagePingAndDaemonOnlyMessages) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};
        { const auto f_ = raw_frame(0, wsproto::FrameKind::Event, "not json"); co_await loop.send(f_); }
        { const auto f_ = event_frame(wsproto::Ping{1234}); co_await loop.send(f_); }
        // A heartbeat goes from daemon to relay, so one arriving from the relay is logged and
        // ignored rather than handled.
        wsproto::Heartbeat hb{kDaemon, *wsproto::OrgId::make("acme"), {}, wsproto::IsolationTier::Process, "0.1.0", 5, {}};
        { const auto f_ = event_frame(hb); co_await loop.send(f_); }
        { const auto f_ = event_frame(wsproto::WorkspaceOpened{ws(3), true, std::nullopt}); co_await loop.send(f_); }
        { const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        { auto got_ = co_await relay.ack(); EXPECT_EQ(got_, (wsproto::WorkspaceOpened{ws(1), true, std::nullopt})); }
        loop.relay_control.reset();
        { auto got_ = co_await loop.finish(); EXPECT_EQ(got_, SessionEnd::TunnelDown); }
    }());
    // Undecodable bytes are logged with the decode error and the loop goes on reading.
    EXPECT_TRUE(logs.has("WARN ostrad::supervisor: control dispatch failed error=\"decode relay control message\"\n"));
    EXPECT_TRUE(logs.has("DEBUG ostrad::supervisor: control-stream ping from relay ts=1234\n"));
    // Logged by op name: heartbeat and workspace_opened are both daemon-to-relay messages.
    EXPECT_TRUE(logs.has("WARN ostrad::supervisor: ignoring unexpected daemon->relay message from relay op=heartbeat\n"));
    EXPECT_TRUE(logs.has(
        "WARN ostrad::supervisor: ignoring unexpected daemon->relay message from relay op=workspace_opened\n"));
}

TEST(ControlLoop, RelayClosingStopsEveryWorkspace) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    // Stop fails for both workspaces; the session end still destroys each of them.
    backend->fail_stop = sandbox::SandboxError::spawn("gone already");
    ContextFixture fx(backend);
    // Replaced with the loop's own table once it starts, so the table can be checked after the
    // loop has ended.
    auto table_seen = std::make_shared<WorkspaceTable>();
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        table_seen = loop.table;
        RelayReader relay{*loop.relay_control};
        for (int i = 1; i <= 2; ++i) {
            { const auto f_ = event_frame(OpenWorkspace{ws(i), std::nullopt, std::nullopt}); co_await loop.send(f_); }
            co_await relay.ack();
        }
        loop.relay_control.reset();
        { auto got_ = co_await loop.finish(); EXPECT_EQ(got_, SessionEnd::TunnelDown); }
        // After the session ends, the loop has removed every workspace from the table.
        auto t = co_await table_seen->lock();
        EXPECT_TRUE(t->empty());
    }());
    EXPECT_EQ(backend->count("stop"), 2u);
    EXPECT_EQ(backend->count("destroy"), 2u);
    // One warning per failed stop, two in all.
    EXPECT_EQ(logs.count("WARN ostrad::supervisor: stop on session end failed"), 2u);
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: relay closed the control stream"));
    // The session's end writes no records of its own.
    EXPECT_EQ(fx.audit().size(), 2u);
}

// Workspaces whose command starts a background child (a plain fork, in the command's process
// group): after a close, and after the relay drops the control stream, no process of them is left
// in their directories.
TEST(ControlLoop, ClosedAndDroppedWorkspacesLeaveNoProcess) {
    LogCapture logs;
    // A real process backend: the command puts one sleep in the background and execs another, so
    // each workspace has a command, a child in its process group, and the group's guardian.
    auto backend = std::make_shared<CommandBackend>(std::vector<std::string>{"/bin/sh", "-c", "sleep 300 & exec sleep 300"});
    ContextFixture fx(backend);
    // Same path as the spec's work_dir, used to find the processes of each workspace.
    auto dir = [&](int n) { return fx.ctx->config.data_dir / "workspaces" / ws(n).to_string(); };
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};
        for (int i = 1; i <= 2; ++i) {
            { const auto f_ = event_frame(OpenWorkspace{ws(i), std::nullopt, std::nullopt}); co_await loop.send(f_); }
            { auto got_ = co_await relay.ack(); EXPECT_TRUE(got_.ok); }
            // The command, its background child and the guardian of their group.
            EXPECT_EQ(wait_for_processes_in(dir(i), 3, std::chrono::seconds(10)).size(), 3u) << i;
        }
        { const auto f_ = event_frame(CloseWorkspace{ws(1)}); co_await loop.send(f_); }
        // Messages are handled in order: once this open is answered the close has been done.
        { const auto f_ = event_frame(OpenWorkspace{ws(3), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        co_await relay.ack();
        // Up to ten seconds for every process of the closed ws(1) to be gone.
        EXPECT_EQ(wait_for_processes_in(dir(1), 0, std::chrono::seconds(10)), std::vector<pid_t>{});
        // ws(3) came up fully while ws(2) is still running.
        EXPECT_EQ(wait_for_processes_in(dir(3), 3, std::chrono::seconds(10)).size(), 3u);
        loop.relay_control.reset();
        { auto got_ = co_await loop.finish(); EXPECT_EQ(got_, SessionEnd::TunnelDown); }
    }());
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: workspace closed on relay request workspace=" + ws(1).to_string()));
    EXPECT_TRUE(logs.has("INFO ostrad::supervisor: relay closed the control stream"));
    // After the relay drops the stream, both workspaces still open then, ws(2) and ws(3), have no
    // process left either.
    for (int i : {2, 3}) {
        EXPECT_EQ(wait_for_processes_in(dir(i), 0, std::chrono::seconds(10)), std::vector<pid_t>{}) << i;
    }
}

TEST(ControlLoop, ShutdownEndsTheSessionAndStopsWorkspaces) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        RelayReader relay{*loop.relay_control};
        { const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt}); co_await loop.send(f_); }
        co_await relay.ack();
        // Asks for shutdown while the loop is waiting on the relay.
        trigger_shutdown_for_test();
        // The relay stays silent and connected: only the signal can end the loop.
        { auto got_ = co_await loop.finish(); EXPECT_EQ(got_, SessionEnd::Shutdown); }
        // Cleared before returning so that loops started later in this process are not ended by
        // it.
        reset_shutdown_for_test();
    }());
    // The open workspace is torn down on shutdown as on a dropped stream.
    EXPECT_EQ(backend->calls().back(), "destroy fake-1");
    // A shutdown is not reported as the relay closing the stream.
    EXPECT_FALSE(logs.has("relay closed the control stream"));
}

// A write half that fails every write, and a read half that never yields anything.
class BrokenWriter final : public ByteStream {
public:
    explicit BrokenWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer, boost::system::error_code& ec) override {
        ec = asio::error::operation_not_supported;
        co_return 0;
    }
    // Every write fails with broken_pipe, so the first heartbeat's write already fails.
    asio::awaitable<void> write_all(asio::const_buffer, boost::system::error_code& ec) override {
        ec = asio::error::broken_pipe;
        co_return;
    }
    asio::awaitable<void> shutdown_write(boost::system::error_code& ec) override { co_return; }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::any_io_executor ex_;
};

TEST(ControlLoop, HeartbeatWriteFailureEndsSessionAsTunnelDown) {
    LogCapture logs;
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    SessionEnd end = run([&]() -> asio::awaitable<SessionEnd> {
        auto ex = co_await asio::this_coro::executor;
        // No one writes to peer, so the read half stays silent and only the heartbeat failure can
        // end the loop.
        auto [silent, peer] = tunnel::duplex_pipe(ex, 1024);
        auto table = std::make_shared<WorkspaceTable>();
        // Takes the read and write halves separately, so the write half can be the failing
        // BrokenWriter.
        auto control_loop =
            run_control_loop_halves(*fx.ctx, std::move(silent), std::make_unique<BrokenWriter>(ex), table, kDaemon);
        auto result = co_await std::move(control_loop);
        co_return result;
    }());
    EXPECT_EQ(end, SessionEnd::TunnelDown);
    // Matched as a prefix: exactly one warning, so the loop stops at the first failed heartbeat;
    // the rest of the io error text is not checked.
    EXPECT_EQ(logs.count("WARN ostrad::supervisor: heartbeat send failed; treating tunnel as down error=\"io error: "), 1u);
    // The end is put down to the heartbeat, not reported as a read error.
    EXPECT_FALSE(logs.has("control stream read error"));
}

// Lets the wrapped backend's create run only once `gate` is set (`entered` says it was called),
// so that the loop stays busy with one message while the test changes the world around it.
class GatedBackend final : public sandbox::SandboxBackend {
public:
    explicit GatedBackend(std::shared_ptr<FakeBackend> inner) : inner_(std::move(inner)) {}
    // entered is set when create is called; gate lets create go on.
    AsyncEvent entered, gate;

    // entered is set before waiting on gate, so the test knows the loop is parked inside create
    // before it acts.
    sandbox::SandboxResult<sandbox::SandboxHandle> create(const sandbox::SandboxSpec& spec) override {
        entered.set();
        co_await gate.wait();
        co_return co_await inner_->create(spec);
    }
    // The remaining calls go straight to the wrapped fake, ungated, so its call log and handle
    // names match a plain FakeBackend.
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
    // The fake's tier is reported, so the loop sees the same tier as with the fake alone.
    std::uint8_t tier() const noexcept override { return inner_->tier(); }

private:
    std::shared_ptr<FakeBackend> inner_;
};

// A control-stream write half that takes the first frame (two writes: length, body) and fails
// every write after it; `failed` is set at the first failure.
class FailsAfterFirstFrame final : public ByteStream {
public:
    explicit FailsAfterFirstFrame(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    AsyncEvent failed;
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer, boost::system::error_code& ec) override {
        ec = asio::error::operation_not_supported;
        co_return 0;
    }
    // Writes 1 and 2, the length and body of the first heartbeat, succeed; from the third on, each
    // write fails with broken_pipe and sets failed.
    asio::awaitable<void> write_all(asio::const_buffer, boost::system::error_code& ec) override {
        if (++writes_ > 2) {
            ec = asio::error::broken_pipe;
            failed.set();
        }
        co_return;
    }
    asio::awaitable<void> shutdown_write(boost::system::error_code&) override { co_return; }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::any_io_executor ex_;
    // Counts the writes asked for, failed ones included.
    int writes_ = 0;
};

// While the loop is busy with an open, the heartbeat fails, a shutdown is asked for and the relay
// sends another open. When the loop looks again, the shutdown wins over both.
TEST(ControlLoop, PendingShutdownWinsOverAFailedHeartbeatAndABufferedFrame) {
    LogCapture logs;
    auto inner = std::make_shared<FakeBackend>();
    auto backend = std::make_shared<GatedBackend>(inner);
    ContextFixture fx(backend);
    // One-second heartbeats, so the second one is due while create is still held by the gate.
    fx.ctx->config.heartbeat_interval_secs = 1;
    SessionEnd end = run([&]() -> asio::awaitable<SessionEnd> {
        auto ex = co_await asio::this_coro::executor;
        // The buffer is large enough for the second open to sit in the pipe unread without
        // blocking the test's write.
        auto [daemon_end, relay_end] = tunnel::duplex_pipe(ex, 65536);
        auto writer = std::make_unique<FailsAfterFirstFrame>(ex);
        // Taken before writer is moved into the loop, as writer is empty afterwards.
        AsyncEvent heartbeat_failed = writer->failed;
        auto result = std::make_shared<std::optional<SessionEnd>>();
        TaskHandle loop = spawn_task(
            ex,
            [](SupervisorContext& c, ByteStreamPtr r, ByteStreamPtr w,
               std::shared_ptr<std::optional<SessionEnd>> out) -> asio::awaitable<void> {
                auto control_loop = run_control_loop_halves(c, std::move(r), std::move(w),
                                                            std::make_shared<WorkspaceTable>(), kDaemon);
                *out = co_await std::move(control_loop);
            }(*fx.ctx, std::move(daemon_end), std::move(writer), result),
            "control loop");
        {
            const auto f_ = event_frame(OpenWorkspace{ws(1), std::nullopt, std::nullopt});
            (void)co_await tunnel::write_frame(*relay_end, f_);
        }
        // From here the loop is held inside create for ws(1) and reads nothing else.
        co_await backend->entered.wait();
        co_await heartbeat_failed.wait();  // the second heartbeat, a second in
        // Shutdown is asked for while the failed heartbeat is already pending and before the
        // second open arrives.
        trigger_shutdown_for_test();
        {
            // This open sits in the pipe while the loop is still in create.
            const auto f_ = event_frame(OpenWorkspace{ws(2), std::nullopt, std::nullopt});
            (void)co_await tunnel::write_frame(*relay_end, f_);
        }
        // Releasing create lets the loop finish the first open; when it next looks it finds
        // shutdown, the heartbeat failure and the buffered frame all pending.
        backend->gate.set();
        co_await loop.wait();
        reset_shutdown_for_test();
        co_return result->value();
    }());
    EXPECT_EQ(end, SessionEnd::Shutdown);
    // A single create: the buffered open for ws(2) was never handled.
    EXPECT_EQ(inner->count("create"), 1u) << "the buffered open was left unhandled";
    // The failed heartbeat is still logged once, though Shutdown is the reported end.
    EXPECT_EQ(logs.count("WARN ostrad::supervisor: heartbeat send failed; treating tunnel as down"), 1u);
}

// A write half that takes `frames` whole frames (two writes each: length, body) and then never
// finishes a write (a full socket); `gone` is set when it is destroyed.
class StuckWriter final : public ByteStream {
public:
    // Each frame is two writes, length and body, so frames 1 lets two writes through.
    StuckWriter(asio::any_io_executor ex, int frames, AsyncEvent gone)
        : ex_(std::move(ex)), writes_left_(2 * frames), gone_(std::move(gone)) {}
    // Sets gone_ on destruction, which shows the heartbeat task has released its write half.
    ~StuckWriter() override { gone_.set(); }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer, boost::system::error_code& ec) override {
        ec = asio::error::operation_not_supported;
        co_return 0;
    }
    asio::awaitable<void> write_all(asio::const_buffer, boost::system::error_code& ec) override {
        // Post-decrement: with writes_left_ at 2, writes 1 and 2 return at once and the third
        // blocks.
        if (writes_left_-- > 0) co_return;
        // The event is never set, so only cancellation ends the wait; its error code is passed
        // back through ec.
        try {
            AsyncEvent never;
            co_await never.wait();
        } catch (const boost::system::system_error& e) {
            ec = e.code();  // cancelled, as a multiplexer write is
        }
    }
    asio::awaitable<void> shutdown_write(boost::system::error_code&) override { co_return; }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::any_io_executor ex_;
    int writes_left_;
    AsyncEvent gone_;
};

// The run command drops a session where it stands: a loop waiting on a silent relay, or one whose
// heartbeat task is stuck in a write, ends without a word.
TEST(ControlLoop, ADroppedLoopLogsNothing) {
    // With 0 frames the first heartbeat's write hangs; with 1 the first heartbeat goes through and
    // the loop waits on the silent relay.
    for (int frames_through : {0, 1}) {
        SCOPED_TRACE(frames_through == 0 ? "heartbeat write stuck" : "waiting for the relay");
        LogCapture logs;
        auto backend = std::make_shared<FakeBackend>();
        ContextFixture fx(backend);
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [daemon_end, relay_end] = tunnel::duplex_pipe(ex, 65536);
            AsyncEvent writer_gone;
            // Not awaited yet: the loop only starts when the race below is awaited.
            auto loop = run_control_loop_halves(*fx.ctx, std::move(daemon_end),
                                                std::make_unique<StuckWriter>(ex, frames_through, writer_gone),
                                                std::make_shared<WorkspaceTable>(), kDaemon);
            asio::steady_timer timer(ex, std::chrono::milliseconds(100));
            // awaitable_operators' || runs both and cancels the loser when one finishes; index 1
            // means the timer won and the loop was cancelled where it stood.
            auto race = std::move(loop) || timer.async_wait(asio::use_awaitable);
            auto winner = co_await std::move(race);
            EXPECT_EQ(winner.index(), 1u);
            co_await writer_gone.wait();  // the heartbeat task has ended and let go of its write half
        }());
        // The whole capture is searched, so no warning of any kind may come from the cancelled
        // loop.
        const std::string text = logs.text();
        EXPECT_EQ(text.find(" WARN "), std::string::npos) << text;
    }
}

TEST(ControlLoop, HeartbeatContentAndSchedule) {
    auto backend = std::make_shared<FakeBackend>();
    ContextFixture fx(backend);
    // One-second interval, so two heartbeats arrive quickly enough for the test.
    fx.ctx->config.heartbeat_interval_secs = 1;
    run([&]() -> asio::awaitable<void> {
        auto mux = MuxPair::make(co_await asio::this_coro::executor);
        // Taken before start, so the times below include starting the loop.
        const auto t0 = std::chrono::steady_clock::now();
        LoopRun loop = co_await LoopRun::start(*fx.ctx, mux);
        std::vector<std::chrono::steady_clock::time_point> seen;
        std::vector<wsproto::Heartbeat> beats;
        // No requests are sent, so every frame read should be a heartbeat; std::get throws if
        // anything else is decoded.
        while (beats.size() < 2) {
            auto frame = co_await tunnel::read_frame(*loop.relay_control);
            // Heartbeats go on the control stream as Event frames with 0 as the header's first
            // field.
            EXPECT_EQ((*frame)->header, (wsproto::FrameHeader{0, wsproto::FrameKind::Event}));
            beats.push_back(std::get<wsproto::Heartbeat>(*wsproto::decode_control((*frame)->payload)));
            seen.push_back(std::chrono::steady_clock::now());
        }
        // The first heartbeat comes at once, well inside 900 ms; the second waits one interval,
        // with 50 ms of slack below the full second.
        EXPECT_LT(seen[0] - t0, std::chrono::milliseconds(900));
        EXPECT_GE(seen[1] - t0, std::chrono::milliseconds(950));
        for (const auto& hb : beats) {
            EXPECT_EQ(hb.daemon, kDaemon);
            // With no enrolment the heartbeat carries the org name unenrolled.
            EXPECT_EQ(hb.org.as_str(), "unenrolled");
            EXPECT_EQ(hb.status.state, wsproto::DaemonStatus::State::Online);
            EXPECT_EQ(hb.tier, wsproto::IsolationTier::Process);
            EXPECT_EQ(hb.version, "0.1.0");
            EXPECT_EQ(hb.metrics, wsproto::ResourceMetrics{});
            // The timestamp is in Unix seconds and must be within five seconds of the test's own
            // clock.
            EXPECT_NEAR(static_cast<double>(hb.ts), static_cast<double>(unix_now_secs()), 5.0);
        }
        loop.relay_control.reset();
        co_await loop.finish();
    }());
}

}  // namespace
}  // namespace ostrad::test
