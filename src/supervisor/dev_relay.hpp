// The relay's side of the control stream on the dev path: a one-row registry of the daemon that
// the in-process mock relay knows, and the task that reads the daemon's heartbeats into it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/byte_stream.hpp"
#include "common/errors.hpp"
#include "common/expected.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// The error of registry operations. Only NoRegistryRow is produced in this edition; the other
// variants belong to the type.
class RegistryError {
public:
    struct WrongLength {
        std::string field;
        std::size_t want = 0;
        std::size_t got = 0;
    };
    struct NoRegistryRow {
        wsproto::DaemonId daemon;
    };
    struct NoOrgMapping {
        wsproto::Uuid workspace;
    };
    struct CrossOrg {
        std::string daemon_org;
        std::string workspace_org;
    };
    struct Backend {
        std::string text;
    };
    // In declaration order.
    using Variant = std::variant<WrongLength, NoRegistryRow, NoOrgMapping, CrossOrg, Backend>;

    RegistryError(Variant v) : v_(std::move(v)) {}
    const Variant& value() const noexcept { return v_; }

private:
    Variant v_;
};

// "field `{}` wrong length: want {} bytes, got {}", "no registry row for daemon {}",
// "no org mapping for workspace {}", "cross-org refused: daemon org {} != workspace org {}",
// "registry backend error: {}".
std::string fmt_registry_error(const RegistryError& err);

// The dev relay's record of its one daemon. Shared between the dev session and the reader; the
// mutex is held only inside record_heartbeat.
struct DevRelayState {
    std::mutex mutex;
    std::string org;
    std::string key_fingerprint;
    std::string relay_label;
    std::string version;
    std::optional<wsproto::DaemonStatus> last_status;
    std::optional<wsproto::DaemonId> daemon;  // the registered daemon; none: no row
    std::int64_t last_heartbeat = 0;
    IsolationMode mode = IsolationMode::Userspace;
    wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
};

// Records a heartbeat of the registered daemon (last status and time); NoRegistryRow when no
// daemon is registered or the id differs. Never suspends.
expected<void, RegistryError> record_heartbeat(DevRelayState& state, const wsproto::DaemonId& daemon,
                                               const wsproto::DaemonStatus& status, std::int64_t ts);

// Reads the relay's end of the control stream until it ends or fails, recording heartbeats and
// logging everything else (target ostrad::dev_relay). Never writes to the stream.
boost::asio::awaitable<void> dev_relay_reader(ByteStreamPtr stream, std::shared_ptr<DevRelayState> state,
                                              wsproto::DaemonId daemon);

}  // namespace ostrad
