/*
 * Turns one workspace open request (its image, policy and port) into a sandbox spec for the
 * backend's tier. Tier 0 skips the policy and only parses the image reference. Any other tier
 * compiles a policy and resolves the image in the data directory. Each failure returns as prefixed
 * text.
 */
#include "supervisor/workspace_spec.hpp"

#include "sandbox/image.hpp"
#include "sandbox/policy.hpp"

#include <memory>

namespace ostrad {

expected<sandbox::SandboxSpec, std::string> assemble_workspace_spec(
    const SupervisorContext& ctx, const wsproto::Uuid& workspace, const std::optional<std::string>& image,
    const std::optional<wsproto::WorkspacePolicy>& policy, std::uint16_t port) {
    const std::uint8_t tier = ctx.backend->tier();
    sandbox::SandboxSpec spec;

    // The process tier enforces no policy, so a request's policy is not even looked at there.
    if (tier != 0) {
        wsproto::WorkspacePolicy p = policy ? *policy : wsproto::WorkspacePolicy{};
        // A missing policy becomes a default one with network denied; a policy that was sent keeps
        // its own net setting.
        if (!policy) p.net = wsproto::NetPolicy{wsproto::NetPolicy::Kind::Deny, {}};
        p.workspace = workspace;
        // These overwrite whatever the request carried, so the policy always names this workspace;
        // id X gives cgroup "ws-X".
        p.cgroup_id = "ws-" + workspace.to_string();
        auto compiled = sandbox::compile_policy(p);
        if (!compiled) return unexpected("compile workspace policy: " + compiled.error().to_string());
        spec.policy = std::make_shared<const sandbox::CompiledPolicy>(std::move(*compiled));
    }

    if (!image) {
        // With no image requested, "scratch" is used as is, neither parsed nor resolved.
        spec.image = "scratch";
    } else {
        auto ref = sandbox::parse_image_ref(*image);
        if (!ref) return unexpected("invalid workspace image ref: " + ref.error().to_string());
        if (tier == 0) {
            spec.image = ref->to_string();
        } else {
            auto resolved = sandbox::resolve_image(*ref, ctx.config.data_dir, tier);
            if (!resolved) return unexpected("resolve workspace image: " + resolved.error().to_string());
            spec.image = std::move(*resolved);
        }
    }

    spec.argv = {"/bin/sh", "-c", std::string(DEFAULT_SERVER_COMMAND)};
    spec.work_dir = ctx.config.data_dir / "workspaces" / workspace.to_string();
    // The default command reads PORT and falls back to 8080 only when it is unset.
    spec.env.emplace("PORT", std::to_string(port));
    spec.workspace = workspace;
    spec.cpus = ctx.config.per_ws_cpus;
    spec.mem_bytes = ctx.config.per_ws_mem_bytes;
    return spec;
}

}  // namespace ostrad
