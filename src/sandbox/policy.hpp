// Workspace policy: checks a WorkspacePolicy that came with an open request and compiles it into
// the form a sandbox backend receives (sorted path rules with access flags, the system-call rules,
// the trimmed cgroup id, mount targets and exec roots as sorted sets, the network policy).
//
// Paths are ordered and compared component by component (see path_compare), so two texts that
// name the same path in different ways ("/a//b/", "/a/./b", "/a/b") are one path.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "wsproto/control.hpp"
#include "wsproto/ids.hpp"

namespace ostrad::sandbox {

struct PathRule {
    std::string path;  // the path's text as first named in the policy
    bool read = false;
    bool write = false;
    bool execute = false;
    friend bool operator==(const PathRule&, const PathRule&) = default;
};

struct SyscallRule {
    std::string name;
    bool denied = false;
    friend bool operator==(const SyscallRule&, const SyscallRule&) = default;
};

struct CompiledPolicy {
    std::vector<PathRule> paths;                       // one per distinct path, in path order
    std::vector<SyscallRule> syscalls;                 // one per name, in byte order of the names
    std::string cgroup_id;                             // trimmed of Unicode white space
    std::vector<std::filesystem::path> mount_targets;  // distinct, in path order
    std::vector<std::filesystem::path> exec_roots;     // distinct, in path order
    wsproto::NetPolicy net;
    wsproto::Uuid workspace;
    // Two switches that compile_policy always turns on; no backend of this build reads them.
    bool no_new_privs = true;
    bool drop_capabilities = true;
};

class PolicyError {
public:
    enum class Kind : std::uint8_t { Conflict, Invalid };

    static PolicyError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static PolicyError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    // "policy conflict: {}" / "invalid policy: {}"
    std::string to_string() const;

private:
    PolicyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The one-line form of a PolicyError.
std::string fmt_policy_error(const PolicyError& err);

// The built-in Linux system calls a workspace may make (283 names, no socket call but shutdown).
extern const std::array<std::string_view, 283> SYSCALL_ALLOWLIST;
// The network system calls, denied when the network policy is Deny (15 names).
extern const std::array<std::string_view, 15> NETWORK_SYSCALLS;

// Orders paths component by component: a leading root, a leading "." (only when the path has no
// root), "..", then named components compared byte by byte, in that kind order. Repeated and
// trailing separators and "." components after the first do not count.
std::strong_ordering path_compare(std::string_view a, std::string_view b) noexcept;

struct PathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return path_compare(a, b) < 0;
    }
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
        return path_compare(a.native(), b.native()) < 0;
    }
};

// Checks and compiles a policy. Pure: reads no file and no setting. Fails with Invalid
// "empty cgroup_id" or Conflict "path is both read-only and read-write: {}".
expected<CompiledPolicy, PolicyError> compile_policy(const wsproto::WorkspacePolicy& policy);

}  // namespace ostrad::sandbox
