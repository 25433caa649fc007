// What a workspace is brought up with: the sandbox spec of an open request, assembled for the
// backend's tier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "sandbox/backend.hpp"
#include "supervisor/context.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad {

// The shell command that every workspace runs.
inline constexpr std::string_view DEFAULT_SERVER_COMMAND =
    "exec python3 -m http.server \"${PORT:-8080}\" --bind 127.0.0.1 2>/dev/null || exec sleep 86400";

// The sandbox spec of one workspace, or the failure text that goes into the answer and the audit
// record. On the process tier (0) the request's policy is not looked at and the image reference
// is only parsed; on any other tier the policy (or a deny-all one) is compiled for the workspace
// and the image resolved in the data directory's image cache.
expected<sandbox::SandboxSpec, std::string> assemble_workspace_spec(
    const SupervisorContext& ctx, const wsproto::Uuid& workspace, const std::optional<std::string>& image,
    const std::optional<wsproto::WorkspacePolicy>& policy, std::uint16_t port);

}  // namespace ostrad
