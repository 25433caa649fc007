/*
 * Builds IoError values and maps Boost error codes onto them, recognises cancellation, and renders
 * TunnelError and IoError in a one-line form and in single-line and multi-line debug forms. The
 * debug forms compose: TunnelError::debug wraps either the IoError debug text or the quoted text
 * payload in the variant name, and debug_pretty re-indents the payload's lines beneath it.
 */
#include "tunnel/tunnel_error.hpp"

#include "common/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>

namespace ostrad::tunnel {

// Fixed kinds and texts; the code field is 0 except for Os.
IoError IoError::early_eof() { return {Kind::UnexpectedEof, 0, "early eof"}; }
IoError IoError::write_zero() { return {Kind::WriteZero, 0, "failed to write whole buffer"}; }
IoError IoError::os(int errno_value) { return {Kind::Os, errno_value, os_error_text(errno_value)}; }
IoError IoError::other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

IoError IoError::from_error_code(const boost::system::error_code& ec) {
    // The Asio end-of-file code is checked first, so it becomes UnexpectedEof and not Os or Other.
    if (ec == boost::asio::error::eof) return early_eof();
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return os(ec.value());
    return other(ec.message());
}

bool is_cancellation(const IoError& err) noexcept {
    // Only Os errors carrying ECANCELED count; any other kind never does.
    return err.kind() == IoError::Kind::Os && err.os_code() == ECANCELED;
}

// Non-Io kinds are never cancellations, even if their text mentions one.
bool is_cancellation(const TunnelError& err) noexcept {
    return err.kind() == TunnelError::Kind::Io && is_cancellation(err.io());
}

std::string IoError::debug(bool pretty) const {
    std::string kind_field;
    std::string text_field;
    std::string head;
    switch (kind_) {
    case Kind::UnexpectedEof:
        head = "Custom";
        kind_field = "kind: UnexpectedEof";
        text_field = "error: " + debug_quote(text_);
        break;
    case Kind::WriteZero:
        head = "Error";
        kind_field = "kind: WriteZero";
        text_field = "message: " + debug_quote(text_);
        break;
    case Kind::Os: {
        head = "Os";
        kind_field = "code: " + std::to_string(code_);
        // The bare system text, without the " (os error N)" suffix of the display form.
        const char* msg = std::strerror(code_);
        text_field = "message: " + debug_quote(msg ? msg : "");
        break;
    }
    case Kind::Other:
        head = "Custom";
        kind_field = "kind: Other";
        text_field = "error: " + debug_quote(text_);
        break;
    }
    // The pretty form puts each field on its own line, indented four spaces, with a trailing
    // comma, e.g. "Custom {\n    kind: UnexpectedEof,\n    error: \"early eof\",\n}".
    if (!pretty) return head + " { " + kind_field + ", " + text_field + " }";
    return head + " {\n    " + kind_field + ",\n    " + text_field + ",\n}";
}

std::string_view TunnelError::kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::Connect: return "Connect";
    case Kind::Tls: return "Tls";
    case Kind::Rejected: return "Rejected";
    case Kind::Auth: return "Auth";
    case Kind::Mux: return "Mux";
    case Kind::Proto: return "Proto";
    case Kind::Io: return "Io";
    }
    // Reached only for a value outside the enumerators; it falls back to "Io".
    return "Io";
}

std::string TunnelError::to_string() const {
    switch (kind_) {
    case Kind::Connect: return "connect failed: " + text_;
    case Kind::Tls: return "tls error: " + text_;
    case Kind::Rejected: return "handshake rejected: " + text_;
    case Kind::Auth: return "auth/signature error: " + text_;
    case Kind::Mux: return "mux error: " + text_;
    case Kind::Proto: return "wsproto error: " + text_;
    case Kind::Io: return "io error: " + io_.to_string();
    }
    return {};
}

std::string TunnelError::debug() const {
    // Io shows the IoError's debug form unquoted; every other kind shows its text quoted, as in
    // Rejected("bad key").
    std::string payload = kind_ == Kind::Io ? io_.debug(false) : debug_quote(text_);
    return std::string(kind_name(kind_)) + "(" + payload + ")";
}

std::string TunnelError::debug_pretty() const {
    std::string payload = kind_ == Kind::Io ? io_.debug(true) : debug_quote(text_);
    // Indent every line of the payload by four spaces.
    std::string indented = "    ";
    // Each newline is followed by four spaces, so an Io payload's fields end up at eight spaces
    // and its closing brace at four, before the final ",\n)".
    for (char c : payload) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    return std::string(kind_name(kind_)) + "(\n" + indented + ",\n)";
}

}  // namespace ostrad::tunnel
