// The heartbeat task of a relay session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "host/config.hpp"
#include "supervisor/control_writer.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

struct HeartbeatInputs {
    wsproto::DaemonId daemon;
    wsproto::OrgId org;
    wsproto::IsolationTier tier = wsproto::IsolationTier::Process;
    std::string version;
    std::chrono::seconds interval{15};
};

// The configured heartbeat interval as a timer period, capped at about a century: an interval so
// long that adding it to a clock reading could overflow is as good as "never again".
std::chrono::seconds heartbeat_period(std::uint64_t interval_secs);

// The heartbeat of a session: daemon, org, Online, tier, version, ts, all-zero metrics.
wsproto::Heartbeat build_heartbeat(const HeartbeatInputs& in, std::int64_t ts);

// The configured org, or "unenrolled" when there is none.
wsproto::OrgId org_or_unenrolled(const Config& config);

// Writes a heartbeat at once and then every interval (missed ticks are sent one after another
// until the schedule has caught up). Ends by itself only after a failure: an encoding failure
// ends just this task; a write failure also sets `write_failed`, which ends the session.
// `first_done`, when given, is set once the first heartbeat's write has ended (or failed).
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<ControlWriter> writer, HeartbeatInputs inputs,
                                            AsyncEvent write_failed,
                                            std::optional<AsyncEvent> first_done = std::nullopt);

}  // namespace ostrad
