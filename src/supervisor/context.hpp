// What a relay session borrows from the run command, and how a session ends normally.
#pragma once

#include <memory>
#include <string_view>

#include "common/identity.hpp"
#include "host/audit.hpp"
#include "host/config.hpp"
#include "sandbox/backend.hpp"

namespace ostrad {

// What the run command lends to every session; built once per run, never changed by a session.
struct SupervisorContext {
    Config config;
    std::shared_ptr<sandbox::SandboxBackend> backend;
    Identity identity;
    AuditLog audit_log;
};

// The normal end of a session.
enum class SessionEnd { Shutdown, TunnelDown };

// "Shutdown" / "TunnelDown".
std::string_view session_end_name(SessionEnd end) noexcept;

}  // namespace ostrad
