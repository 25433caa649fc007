/*
 * Builds sandbox errors and renders each as one line: a fixed prefix per kind, followed by its
 * text for every kind but ExecTimeout.
 */
#include "sandbox/error.hpp"

namespace ostrad::sandbox {

SandboxError SandboxError::io(OsError err) {
    SandboxError e(Kind::Io, std::move(err.text));
    e.os_code_ = err.code;
    return e;
}

std::string SandboxError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "io error: " + text_;
        case Kind::Unsupported: return "operation not supported on this platform/backend: " + text_;
        case Kind::NotFound: return "sandbox not found: " + text_;
        case Kind::Spawn: return "spawn/exec failed: " + text_;
        case Kind::ExecTimeout: return "exec timed out";
    }
    // A value outside the enumerators renders as empty.
    return {};
}

}  // namespace ostrad::sandbox
