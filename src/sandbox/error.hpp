// The error of every sandbox backend operation.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace ostrad::sandbox {

class SandboxError {
public:
    enum class Kind : std::uint8_t { Io, Unsupported, NotFound, Spawn, ExecTimeout };

    static SandboxError io(OsError err);
    static SandboxError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    static SandboxError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
    static SandboxError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
    static SandboxError exec_timeout() { return {Kind::ExecTimeout, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload: the text of Unsupported and Spawn, the sandbox id of NotFound, the OS error's
    // text of Io; empty for ExecTimeout.
    const std::string& text() const noexcept { return text_; }
    int os_code() const noexcept { return os_code_; }

    // The one-line form, e.g. "sandbox not found: proc-3".
    std::string to_string() const;

    friend bool operator==(const SandboxError&, const SandboxError&) = default;

private:
    SandboxError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    int os_code_ = 0;
};

}  // namespace ostrad::sandbox
