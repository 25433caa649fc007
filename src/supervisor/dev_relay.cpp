/*
 * Implements the mock relay's reading side of the control stream on the dev path. dev_relay_reader
 * pulls frames from the stream, decodes Event frames as control messages, and passes heartbeats to
 * record_heartbeat, which updates the shared DevRelayState under its mutex. Other messages are
 * logged and skipped, so the loop ends only when the stream closes or a read fails.
 * fmt_registry_error turns a RegistryError into the log text used when a heartbeat is refused.
 */
#include "supervisor/dev_relay.hpp"

#include "common/log.hpp"
#include "tunnel/frames.hpp"
#include "wsproto/frame.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ostrad {
namespace {

constexpr std::string_view kTarget = "ostrad::dev_relay";

// Combines several lambdas into one visitor for std::visit; the deduction guide lets
// Overloaded{...} be written without template arguments.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string fmt_registry_error(const RegistryError& err) {
    // Each lambda handles exactly one variant alternative, so adding an alternative to
    // RegistryError without a lambda here fails to compile.
    return std::visit(
        Overloaded{
            [](const RegistryError::WrongLength& e) {
                return "field `" + e.field + "` wrong length: want " + std::to_string(e.want) + " bytes, got " +
                       std::to_string(e.got);
            },
            [](const RegistryError::NoRegistryRow& e) {
                return "no registry row for daemon " + e.daemon.to_string();
            },
            [](const RegistryError::NoOrgMapping& e) {
                return "no org mapping for workspace " + e.workspace.to_string();
            },
            [](const RegistryError::CrossOrg& e) {
                return "cross-org refused: daemon org " + e.daemon_org + " != workspace org " + e.workspace_org;
            },
            [](const RegistryError::Backend& e) { return "registry backend error: " + e.text; },
        },
        err.value());
}

expected<void, RegistryError> record_heartbeat(DevRelayState& state, const wsproto::DaemonId& daemon,
                                               const wsproto::DaemonStatus& status, std::int64_t ts) {
    std::lock_guard lock(state.mutex);
    // A heartbeat is refused both when no daemon is registered and when the sender's id differs,
    // and either way the state is left unchanged; with daemon unset, every heartbeat yields
    // NoRegistryRow.
    if (!state.daemon || *state.daemon != daemon) {
        return unexpected(RegistryError(RegistryError::NoRegistryRow{daemon}));
    }
    state.last_status = status;
    state.last_heartbeat = ts;
    return {};
}

boost::asio::awaitable<void> dev_relay_reader(ByteStreamPtr stream, std::shared_ptr<DevRelayState> state,
                                              wsproto::DaemonId daemon) {
    const std::string id = daemon.to_string();
    for (;;) {
        auto got = co_await tunnel::read_frame(*stream);
        if (!got) {
            if (is_cancellation(got.error())) co_return;  // the session is ending and aborted this reader
            OSTRAD_WARN(kTarget, "dev relay: control stream recv failed", {"daemon", id},
                        {"error", got.error().to_string()});
            co_return;
        }
        // An empty optional from read_frame marks the stream's orderly end, as distinct from a
        // read error.
        if (!*got) {
            OSTRAD_DEBUG(kTarget, "dev relay: control stream closed", {"daemon", id});
            co_return;
        }
        const wsproto::MuxFrame& frame = **got;
        if (frame.header.kind != wsproto::FrameKind::Event) {
            OSTRAD_DEBUG(kTarget, "dev relay: non-event control frame ignored", {"daemon", id},
                         {"kind", wsproto::frame_kind_name(frame.header.kind)});
            // Non-Event frames and undecodable messages are skipped with continue rather than
            // ending the reader, so one bad frame does not stop heartbeat recording.
            continue;
        }
        auto message = wsproto::decode_control(frame.payload);
        if (!message) {
            OSTRAD_WARN(kTarget, "dev relay: undecodable control message", {"daemon", id},
                        {"error", message.error().to_string()});
            continue;
        }
        const auto* hb = std::get_if<wsproto::Heartbeat>(&*message);
        if (hb == nullptr) {
            OSTRAD_DEBUG(kTarget, "dev relay: control message (no-op in dev M1)", {"daemon", id},
                         {"op", wsproto::control_op(*message)});
            continue;
        }
        // The id carried inside the heartbeat, not the reader's own daemon argument, is checked
        // against the registry; the argument only labels the log lines.
        auto recorded = record_heartbeat(*state, hb->daemon, hb->status, hb->ts);
        if (recorded) {
            OSTRAD_DEBUG(kTarget, "dev relay: heartbeat recorded", {"daemon", id}, {"ts", hb->ts});
        } else {
            OSTRAD_WARN(kTarget, "dev relay: heartbeat ignored", {"daemon", id},
                        {"error", fmt_registry_error(recorded.error())});
        }
    }
}

}  // namespace ostrad
