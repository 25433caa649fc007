// The control loop of a relay session and the workspace requests it serves.
#include "supervisor/control_loop.hpp"

#include "supervisor/audit_records.hpp"
#include "supervisor/free_port.hpp"
#include "supervisor/heartbeat.hpp"
#include "supervisor/shutdown.hpp"
#include "supervisor/workspace_spec.hpp"

#include "common/log.hpp"
#include "tunnel/frames.hpp"
#include "tunnel/mux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::supervisor";
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Maps the backend's numeric tier to the isolation tier's name. It is used only in the "workspace
// opened" log line.
std::string tier_debug(const sandbox::SandboxBackend& backend) {
    return std::string(wsproto::isolation_tier_name(wsproto::isolation_tier_from_backend(backend.tier())));
}

// Brings the workspace up, or finds it open already. Nothing on success, else the reason that
// the answer carries.
asio::awaitable<std::optional<std::string>> open_workspace(ControlState& st, wsproto::Uuid workspace,
                                                           std::optional<std::string> image,
                                                           std::optional<wsproto::WorkspacePolicy> policy) {
    const std::string ws = workspace.to_string();
    bool already_open = false;
    bool at_cap = false;
    {
        // The lock is held only for these two checks and is released before any backend call. The
        // table is locked again later to insert the entry. For example, with max_workspaces 4 and
        // four entries present, a fifth open is refused here.
        auto table = co_await st.table->lock();
        if (table->contains(workspace)) {
            already_open = true;
        } else if (table->size() >= st.ctx.config.max_workspaces) {
            OSTRAD_WARN(kTarget, "workspace cap reached; refusing open", {"workspace", ws},
                        {"cap", st.ctx.config.max_workspaces});
            at_cap = true;
        }
    }
    // An open for a workspace already in the table gets a success answer. It writes no audit
    // record and does not touch the backend.
    if (already_open) co_return std::nullopt;
    // A refusal at the cap is logged and answered but not audited, unlike the failures below.
    if (at_cap) co_return std::string("workspace cap reached");

    // The port is chosen before the spec is assembled, because the spec is built around that port.
    auto port = pick_free_port();
    if (!port) {
        OSTRAD_WARN(kTarget, "no free local port for workspace", {"workspace", ws});
        co_return std::string("no free local port");
    }

    auto spec = assemble_workspace_spec(st.ctx, workspace, image, policy, *port);
    if (!spec) {
        OSTRAD_WARN(kTarget, "could not assemble workspace spec", {"workspace", ws}, {"error", spec.error()});
        // A spec that cannot be assembled is audited as a failed open, with its error as the
        // reason. That same text becomes the answer's reason.
        audit_workspace(st.ctx.audit_log, AUDIT_WORKSPACE_OPEN, workspace, false, spec.error());
        co_return std::move(spec.error());
    }

    sandbox::SandboxBackend& backend = *st.ctx.backend;
    std::optional<std::string> failure;
    // Create comes first, then start. If start fails, the created sandbox is destroyed so nothing
    // is left behind. Destroy's own result is ignored, and the start error is what gets reported
    // and audited.
    auto created = co_await backend.create(*spec);
    if (!created) {
        failure = created.error().to_string();
    } else {
        auto started = co_await backend.start(*created);
        if (!started) {
            failure = started.error().to_string();
            (void)co_await backend.destroy(*created);
        }
    }
    if (failure) {
        OSTRAD_WARN(kTarget, "failed to bring up workspace", {"workspace", ws}, {"error", *failure});
        audit_workspace(st.ctx.audit_log, AUDIT_WORKSPACE_OPEN, workspace, false, failure);
        co_return failure;
    }

    // The success is logged and audited before the entry goes into the table.
    OSTRAD_INFO(kTarget, "workspace opened on relay request", {"workspace", ws}, {"port", *port},
                {"tier", tier_debug(backend)});
    audit_workspace(st.ctx.audit_log, AUDIT_WORKSPACE_OPEN, workspace, true, std::nullopt);
    {
        auto table = co_await st.table->lock();
        // insert_or_assign replaces any entry stored under this workspace since the first lock was
        // released.
        table->insert_or_assign(workspace, WorkspaceEntry{std::move(*created), *port});
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> handle_open_workspace(ControlState& st, wsproto::Uuid workspace,
                                            std::optional<std::string> image,
                                            std::optional<wsproto::WorkspacePolicy> policy) {
    // Each awaitable is built in a statement of its own, out of the co_await expression.
    auto opening = open_workspace(st, workspace, std::move(image), std::move(policy));
    std::optional<std::string> failure = co_await std::move(opening);
    // A missing failure means success. The failure text is moved into the answer as its reason.
    const bool ok = !failure;
    auto answering = send_workspace_opened(workspace, ok, std::move(failure), st.writer);
    co_await std::move(answering);
}

asio::awaitable<void> handle_close_workspace(ControlState& st, wsproto::Uuid workspace) {
    const std::string ws = workspace.to_string();
    std::optional<WorkspaceEntry> entry;
    {
        // The entry is taken out of the table under the lock, and the backend calls run after the
        // lock is released. A second close for the same workspace finds nothing and is a no-op.
        auto table = co_await st.table->lock();
        auto it = table->find(workspace);
        if (it != table->end()) {
            entry = std::move(it->second);
            table->erase(it);
        }
    }
    if (!entry) {
        OSTRAD_DEBUG(kTarget, "close for unknown/closed workspace; no-op", {"workspace", ws});
        co_return;
    }
    sandbox::SandboxBackend& backend = *st.ctx.backend;
    // Destroy is tried even when stop fails. Both failures are only logged, and the close is still
    // audited as ok.
    if (auto stopped = co_await backend.stop(entry->handle); !stopped) {
        OSTRAD_WARN(kTarget, "stop failed", {"workspace", ws}, {"error", stopped.error().to_string()});
    }
    if (auto destroyed = co_await backend.destroy(entry->handle); !destroyed) {
        OSTRAD_WARN(kTarget, "destroy failed", {"workspace", ws}, {"error", destroyed.error().to_string()});
    }
    OSTRAD_INFO(kTarget, "workspace closed on relay request", {"workspace", ws});
    audit_workspace(st.ctx.audit_log, AUDIT_WORKSPACE_CLOSE, workspace, true, std::nullopt);
}

asio::awaitable<void> stop_all_workspaces(sandbox::SandboxBackend& backend, WorkspaceTable& table) {
    WorkspaceTable::Map taken;
    {
        // The swap empties the shared table in one step under the lock. Each taken sandbox is then
        // stopped and destroyed without holding the lock. An entry whose stop or destroy fails is
        // dropped all the same.
        auto locked = co_await table.lock();
        taken.swap(*locked);
    }
    for (auto& [workspace, entry] : taken) {
        if (auto stopped = co_await backend.stop(entry.handle); !stopped) {
            OSTRAD_WARN(kTarget, "stop on session end failed", {"workspace", workspace.to_string()},
                        {"error", stopped.error().to_string()});
        }
        if (auto destroyed = co_await backend.destroy(entry.handle); !destroyed) {
            OSTRAD_WARN(kTarget, "destroy on session end failed", {"workspace", workspace.to_string()},
                        {"error", destroyed.error().to_string()});
        }
    }
}

asio::awaitable<expected<void, DaemonError>> handle_control_message(ControlState& st,
                                                                    const wsproto::MuxFrame& frame) {
    // A payload that cannot be decoded comes back as an error. The loop logs it and reads on, so
    // the session survives it.
    auto decoded = wsproto::decode_control(frame.payload);
    if (!decoded) {
        co_return unexpected(DaemonError::other("decode relay control message", {decoded.error().to_string()}));
    }
    wsproto::ControlMessage& message = *decoded;
    if (auto* ping = std::get_if<wsproto::Ping>(&message)) {
        OSTRAD_DEBUG(kTarget, "control-stream ping from relay", {"ts", ping->ts});
    } else if (auto* open = std::get_if<wsproto::OpenWorkspace>(&message)) {
        // The open is awaited right here. The loop reads no further frame until the backend has
        // brought the workspace up and the answer has been written.
        auto opening = handle_open_workspace(st, open->workspace, std::move(open->image), std::move(open->policy));
        co_await std::move(opening);
    } else if (auto* close = std::get_if<wsproto::CloseWorkspace>(&message)) {
        co_await handle_close_workspace(st, close->workspace);
    } else {
        // Any other decoded message is one the daemon sends, not one it serves, so it is logged
        // with its op and dropped.
        OSTRAD_WARN(kTarget, "ignoring unexpected daemon->relay message from relay",
                    {"op", wsproto::control_op(message)});
    }
    co_return expected<void, DaemonError>{};
}

asio::awaitable<SessionEnd> run_control_loop(SupervisorContext& ctx, tunnel::MuxStream control,
                                             std::shared_ptr<WorkspaceTable> table, wsproto::DaemonId daemon) {
    // The stream is split and each half is boxed as a byte stream. The loop itself only needs
    // ByteStreamPtr halves, so it can run over any pair of streams.
    auto [read_half, write_half] = std::move(control).split();
    auto loop = run_control_loop_halves(ctx, std::make_unique<tunnel::MuxReadHalf>(std::move(read_half)),
                                        std::make_unique<tunnel::MuxWriteHalf>(std::move(write_half)),
                                        std::move(table), daemon);
    co_return co_await std::move(loop);
}

asio::awaitable<SessionEnd> run_control_loop_halves(SupervisorContext& ctx, ByteStreamPtr read_half,
                                                    ByteStreamPtr write_half, std::shared_ptr<WorkspaceTable> table,
                                                    wsproto::DaemonId daemon) {
    // A single writer is shared by the heartbeat task and the workspace answers, so both write
    // through the same object.
    ControlState st{ctx, table, std::make_shared<ControlWriter>(std::move(write_half))};

    AsyncEvent heartbeat_failed;
    HeartbeatInputs inputs{
        .daemon = daemon,
        .org = org_or_unenrolled(ctx.config),
        .tier = wsproto::isolation_tier_from_backend(ctx.backend->tier()),
        .version = std::string(DAEMON_VERSION),
        .interval = heartbeat_period(ctx.config.heartbeat_interval_secs),
    };
    AsyncEvent first_heartbeat;
    TaskHandle heartbeat = spawn_task(co_await asio::this_coro::executor,
                                      heartbeat_task(st.writer, std::move(inputs), heartbeat_failed, first_heartbeat),
                                      "heartbeat");

    // The events in their fixed order, whenever the loop looks: a shutdown that was asked for
    // wins over a heartbeat that could not be written, and both win over anything the control
    // stream holds (a frame already buffered is left unhandled).
    auto decided = [&]() -> std::optional<SessionEnd> {
        if (shutdown_requested()) return SessionEnd::Shutdown;
        if (heartbeat_failed.is_set()) return SessionEnd::TunnelDown;
        return std::nullopt;
    };

    std::optional<SessionEnd> end;
    // The heartbeat task runs beside the loop; the relay still sees the first heartbeat before
    // the answer to anything it sends, because nothing is read until that write is over.
    auto first_event = shutdown_signal() || first_heartbeat.wait();
    // Index 0 means the shutdown signal finished first, and the session ends before reading
    // anything. Otherwise the first heartbeat has been written.
    if (auto first = co_await std::move(first_event); first.index() == 0) {
        end = SessionEnd::Shutdown;
    }
    while (!end) {
        if ((end = decided())) break;
        // The three waits race, and the result's index names the one that finished first: 0 is
        // shutdown, 1 is a failed heartbeat, and 2 is a read from the control stream.
        auto next_event = shutdown_signal() || heartbeat_failed.wait() || tunnel::read_frame(*read_half);
        auto event = co_await std::move(next_event);
        // The fixed order is checked again after waking. A shutdown or failed heartbeat that
        // happened during the wait wins even if a frame arrived at the same time.
        if ((end = decided())) break;
        if (event.index() == 0) {
            end = SessionEnd::Shutdown;  // the listener could not be installed: treated as a shutdown
            break;
        }
        if (event.index() == 1) {
            end = SessionEnd::TunnelDown;
            break;
        }
        auto& got = std::get<2>(event);
        // The read result is an error, an empty value for end of stream, or a frame. An error that
        // is a cancellation counts as a shutdown, and any other error counts as the tunnel being
        // down.
        if (!got) {
            // The loop was dropped where it stood (the run command's shutdown race): no failure.
            if (is_cancellation(got.error())) {
                end = SessionEnd::Shutdown;
                break;
            }
            OSTRAD_WARN(kTarget, "control stream read error; treating tunnel as down",
                        {"error", got.error().to_string()});
            end = SessionEnd::TunnelDown;
            break;
        }
        // An empty result means the relay closed the control stream cleanly.
        if (!*got) {
            OSTRAD_INFO(kTarget, "relay closed the control stream");
            end = SessionEnd::TunnelDown;
            break;
        }
        // A dispatch error such as an undecodable frame is only logged. The loop then goes back to
        // reading.
        auto handled = co_await handle_control_message(st, **got);
        if (!handled) {
            OSTRAD_WARN(kTarget, "control dispatch failed", {"error", handled.error().to_string()});
        }
    }

    // Every way out of the loop reaches this point. Heartbeats stop first, then every workspace
    // still in the shared table is stopped and destroyed before the end reason is returned.
    heartbeat.abort();
    co_await stop_all_workspaces(*ctx.backend, *table);
    co_return *end;
}

}  // namespace ostrad
