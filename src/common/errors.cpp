#include "common/errors.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace ostrad {

OsError OsError::from_errno(int err) { return OsError{err, os_error_text(err)}; }
OsError OsError::last() { return from_errno(errno); }
OsError OsError::custom(std::string text) { return OsError{0, std::move(text)}; }

expected<const char*, OsError> path_c_str(const std::filesystem::path& path) {
    const auto& text = path.native();
    if (text.find('\0') != std::string::npos)
        return unexpected(OsError{EINVAL, "path contains a NUL character: " + escape_control(text)});
    return text.c_str();
}

DaemonError DaemonError::config(std::string message) { return {Kind::Config, std::move(message)}; }
DaemonError DaemonError::already_running() { return {Kind::AlreadyRunning, {}}; }
DaemonError DaemonError::io(OsError err) {
    DaemonError e{Kind::Io, std::move(err.text)};
    e.os_code_ = err.code;
    return e;
}
DaemonError DaemonError::other(std::string message, std::vector<std::string> causes) {
    DaemonError e{Kind::Other, std::move(message)};
    e.causes_ = std::move(causes);
    return e;
}

std::string DaemonError::to_string() const {
    switch (kind_) {
        case Kind::Config: return "config error: " + text_;
        case Kind::AlreadyRunning: return "another instance is already running";
        case Kind::Io: return "io error: " + text_;
        case Kind::Other: return text_;
    }
    return text_;
}

std::string DaemonError::to_string_alt() const {
    std::string out = to_string();
    if (kind_ == Kind::Other) {
        for (const auto& cause : causes_) {
            out += ": ";
            out += cause;
        }
    }
    return out;
}

LogError LogError::io(OsError err) { return {Kind::Io, std::move(err.text)}; }
LogError LogError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
LogError LogError::already_initialized() { return {Kind::AlreadyInitialized, {}}; }

std::string LogError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "io error: " + text_;
        case Kind::Serialization: return "serialization error: " + text_;
        case Kind::AlreadyInitialized:
            return "attempted to set a logger after the logging system was already initialized";
    }
    return text_;
}

std::string_view isolation_mode_word(IsolationMode mode) noexcept {
    return mode == IsolationMode::Kernel ? "kernel" : "userspace";
}

std::string_view isolation_mode_name(IsolationMode mode) noexcept {
    return mode == IsolationMode::Kernel ? "Kernel" : "Userspace";
}

DefaultDirs default_dirs_for(uid_t euid, const char* home) {
    std::filesystem::path support;
    if (euid != 0 && home != nullptr && home[0] != '\0') {
        support = std::filesystem::path(home) / "Library" / "Application Support";
    } else {
        support = "/Library/Application Support";
    }
    DefaultDirs dirs;
    dirs.config_dir = support / "daemon";
    dirs.data_dir = dirs.config_dir / "data";
    return dirs;
}

DefaultDirs default_dirs() { return default_dirs_for(::geteuid(), std::getenv("HOME")); }

const std::filesystem::path& default_config_path() {
    static const std::filesystem::path path = default_dirs().config_dir / "config.toml";
    return path;
}

}  // namespace ostrad
