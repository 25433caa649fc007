/*
 * Turns audit records into one JSON line each and appends them to an owned, append-only
 * descriptor. audit_line copies the record's detail, runs redact_detail over the copy and builds
 * the line by hand with a fixed key order. append_audit_record writes that line over as many write
 * calls as it takes, then calls platform::full_flush before reporting success. Redaction replaces
 * a whole value when its object key contains one of five words, replaces strings that start with
 * the short TOKEN_PREFIX or "Bearer ", and cuts nesting off at AUDIT_MAX_DEPTH.
 */
#include "host/audit.hpp"

#include "common/platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace ostrad {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::array<std::string_view, 5> kSecretKeyWords = {"token", "key", "secret", "password",
                                                             "authorization"};

// substr clamps, so a TOKEN_PREFIX shorter than three characters is used whole.
std::string_view short_token_prefix() noexcept { return TOKEN_PREFIX.substr(0, 3); }

// Only ASCII letters are lowercased, then each word is looked for as a substring: "apiKey" becomes
// "apikey" and matches "key", and "X-Authorization" matches "authorization".
bool is_secret_key(std::string_view key) {
    std::string lower(key);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::any_of(kSecretKeyWords.begin(), kSecretKeyWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Only the start of the text counts; the "Bearer " test is case-sensitive and needs the space.
bool is_secret_text(std::string_view s) noexcept {
    return s.starts_with(short_token_prefix()) || s.starts_with(kBearer);
}

}  // namespace

expected<AuditLog, LogError> AuditLog::open(const std::filesystem::path& path) {
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(LogError::io(std::move(c_path).error()));
    const int fd = ::open(*c_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return unexpected(LogError::io(OsError::last()));
    return AuditLog(fd);
}

// The self-check keeps a self-move from closing the descriptor it would keep; the source is left
// at -1 so its destructor closes nothing.
AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

AuditLog::~AuditLog() {
    if (fd_ >= 0) ::close(fd_);
}

// The depth check comes first, so any value reached at depth 128, scalar or not, becomes the
// marker. A value under a secret key is replaced whole without descending: in
// {"auth":{"token":"x"}}, "auth" holds none of the words, so only "x" is replaced.
void redact_detail(nlohmann::json& value, std::size_t depth) {
    if (depth >= AUDIT_MAX_DEPTH) {
        value = AUDIT_REDACTED;
        return;
    }
    if (value.is_string()) {
        if (is_secret_text(value.get_ref<const std::string&>())) value = AUDIT_REDACTED;
    } else if (value.is_array()) {
        for (auto& element : value) redact_detail(element, depth + 1);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) {
                it.value() = AUDIT_REDACTED;
            } else {
                redact_detail(it.value(), depth + 1);
            }
        }
    }
}

// Redaction works on a copy, so the caller's record is unchanged. The replace handler turns
// invalid UTF-8 into U+FFFD instead of throwing; any nlohmann exception that still escapes becomes
// a serialization error.
expected<std::string, LogError> audit_line(const AuditRecord& record) {
    using nlohmann::json;
    constexpr auto kReplace = json::error_handler_t::replace;
    try {
        json detail = record.detail;
        redact_detail(detail, 0);

        std::string line;
        line.reserve(128);
        line += "{\"ts\":";
        line += std::to_string(record.ts);
        line += ",\"action\":";
        line += json(record.action).dump(-1, ' ', false, kReplace);
        line += ",\"workspace\":";
        if (record.workspace) {
            char text[36];
            record.workspace->write_to(text);
            line += '"';
            line.append(text, sizeof text);
            line += '"';
        } else {
            line += "null";
        }
        line += record.ok ? ",\"ok\":true" : ",\"ok\":false";
        line += ",\"detail\":";
        line += detail.dump(-1, ' ', false, kReplace);
        line += "}\n";
        return line;
    } catch (const json::exception& e) {
        return unexpected(LogError::serialization(e.what()));
    }
}

expected<void, LogError> append_audit_record(AuditLog& file, const AuditRecord& record) {
    auto line = audit_line(record);
    if (!line) return unexpected(std::move(line).error());

    // Short writes advance the view, EINTR retries, each call is capped at INT_MAX bytes, and a
    // zero-byte write is an error so the loop cannot spin.
    std::string_view rest = *line;
    while (!rest.empty()) {
        const std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX);
        const ssize_t n = ::write(file.fd(), rest.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(LogError::io(OsError::last()));
        }
        if (n == 0) return unexpected(LogError::io(OsError::custom("failed to write whole buffer")));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (platform::full_flush(file.fd()) != 0) return unexpected(LogError::io(OsError::last()));
    return {};
}

}  // namespace ostrad
