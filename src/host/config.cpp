/*
 * Reads, checks and writes the daemon's TOML configuration. Config::load opens the path without
 * blocking, accepts only a regular file, reads it whole, requires UTF-8 and parses it with toml++.
 * It then hands the root table to from_toml, which reads each known top-level key in file order
 * through read_entry and then checks the required keys; validate runs last, and its first failing
 * rule is the error. Unknown top-level keys are skipped. Config::save renders the whole text with
 * to_toml first, then creates the parent directory, writes the file and syncs it before closing.
 */
#include "host/config.hpp"

#include "common/text.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrad {

namespace {

using namespace std::string_literals;

// --- reading ----------------------------------------------------------------------------------

std::string position_error(const toml::source_position& at, std::string_view what) {
    return "TOML parse error at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
           ": " + std::string(what);
}

// The value as the reader's messages show it: `type value`.
std::string describe(const toml::node& node) {
    // Strings are shown through debug_quote, and numbers and booleans with their value. Arrays and
    // tables give only their kind, and every remaining node kind (date, time, date-time) is
    // reported as "datetime".
    if (auto s = node.as_string()) return "string " + debug_quote(s->get());
    if (auto i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
    if (auto f = node.as_floating_point()) {
        char buf[64];
        // to_chars without a format gives the shortest text that reads back to the same double,
        // e.g. 1.5 as "1.5"; 64 bytes is more than any double needs.
        auto r = std::to_chars(buf, buf + sizeof buf, f->get());
        return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    if (auto b = node.as_boolean()) return b->get() ? "boolean `true`"s : "boolean `false`"s;
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    return "datetime";
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
    return position_error(node.source().begin, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

expected<std::string, std::string> read_string(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    return unexpected(invalid_type(node, "a string"));
}

expected<bool, std::string> read_bool(const toml::node& node) {
    if (auto b = node.as_boolean()) return b->get();
    return unexpected(invalid_type(node, "a boolean"));
}

template <class U>
expected<U, std::string> read_unsigned(const toml::node& node, std::string_view type_name) {
    // TOML integers arrive as signed 64-bit values. A non-integer is an invalid type. A negative
    // number, or one above U's maximum, is an invalid value: e.g. 4294967296 for a u32 field, or
    // -1 for any field. The cast to uint64_t happens only once v >= 0 is known.
    auto i = node.as_integer();
    if (!i) return unexpected(invalid_type(node, type_name));
    const std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
        return unexpected(position_error(node.source().begin, "invalid value: integer `" + std::to_string(v) +
                                                                  "`, expected " + std::string(type_name)));
    return static_cast<U>(v);
}

// The keys, in declaration order; the required ones are checked in this order too.
enum class Key {
    // The enumerator order must match kKeyNames position for position, because key_of turns an
    // array index into a Key; Count only sizes the arrays.
    Org, DaemonIdKey, Mode, RelayUrl, ControlPlaneUrl, Dev, HeartbeatIntervalSecs, AutoUpdate,
    UpdateManifestUrl, UpdateCheckIntervalSecs, DataDir, IdentityPath, AuditLogPath, MaxWorkspaces,
    PerWsCpus, PerWsMemBytes, Count
};
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::Count)> kKeyNames = {
    "org", "daemon_id", "mode", "relay_url", "control_plane_url", "dev", "heartbeat_interval_secs",
    "auto_update", "update_manifest_url", "update_check_interval_secs", "data_dir", "identity_path",
    "audit_log_path", "max_workspaces", "per_ws_cpus", "per_ws_mem_bytes",
};
// Keys not listed here may be left out, and the field then keeps Config's default value; validate
// still checks the ones it needs, such as control_plane_url.
constexpr std::array<Key, 8> kRequired = {Key::Mode, Key::RelayUrl, Key::DataDir, Key::IdentityPath, Key::AuditLogPath,
                                          Key::MaxWorkspaces, Key::PerWsCpus, Key::PerWsMemBytes};

// The comparison is exact and case-sensitive; a name that is not a known key gives nothing, and
// from_toml skips that entry.
std::optional<Key> key_of(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) return static_cast<Key>(i);
    }
    return std::nullopt;
}

// Evaluates expr once: on error it returns that error from the enclosing function, otherwise it
// moves the value into target.
#define OSTRAD_TRY_FIELD(target, expr)                          \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return unexpected(std::move(r_).error());      \
        target = std::move(*r_);                                \
    } while (0)

// Reads one known key into its field of c. The type check comes first, through the shared readers,
// then any check of the value itself; every message carries the node's start position.
expected<void, std::string> read_entry(Config& c, Key key, const toml::node& node) {
    switch (key) {
        case Key::Org: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            auto org = wsproto::OrgId::make(std::move(text));
            // OrgId::make decides what org text is accepted; its error text is placed after this
            // node's position.
            if (!org) return unexpected(position_error(node.source().begin, org.error().to_string()));
            c.org = std::move(*org);
            return {};
        }
        case Key::DaemonIdKey: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            auto uuid = wsproto::Uuid::parse(text);
            if (!uuid) return unexpected(position_error(node.source().begin, "UUID parsing failed: " + uuid.error()));
            c.daemon_id = wsproto::DaemonId(*uuid);
            return {};
        }
        case Key::Mode: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            // Only the two words isolation_mode_word gives are accepted, compared exactly; the
            // refused text has its control characters escaped before it is shown.
            if (text == isolation_mode_word(IsolationMode::Userspace)) {
                c.mode = IsolationMode::Userspace;
            } else if (text == isolation_mode_word(IsolationMode::Kernel)) {
                c.mode = IsolationMode::Kernel;
            } else {
                return unexpected(position_error(node.source().begin,
                                                 "unknown variant `" + escape_control(text) +
                                                     "`, expected `userspace` or `kernel`"));
            }
            return {};
        }
        case Key::RelayUrl: OSTRAD_TRY_FIELD(c.relay_url, read_string(node)); return {};
        case Key::ControlPlaneUrl: OSTRAD_TRY_FIELD(c.control_plane_url, read_string(node)); return {};
        case Key::Dev: OSTRAD_TRY_FIELD(c.dev, read_bool(node)); return {};
        case Key::HeartbeatIntervalSecs:
            OSTRAD_TRY_FIELD(c.heartbeat_interval_secs, read_unsigned<std::uint64_t>(node, "u64"));
            return {};
        case Key::AutoUpdate: OSTRAD_TRY_FIELD(c.auto_update, read_bool(node)); return {};
        case Key::UpdateManifestUrl: OSTRAD_TRY_FIELD(c.update_manifest_url, read_string(node)); return {};
        case Key::UpdateCheckIntervalSecs:
            OSTRAD_TRY_FIELD(c.update_check_interval_secs, read_unsigned<std::uint64_t>(node, "u64"));
            return {};
        case Key::DataDir: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            c.data_dir = std::move(text);
            return {};
        }
        case Key::IdentityPath: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            c.identity_path = std::move(text);
            return {};
        }
        case Key::AuditLogPath: {
            std::string text;
            OSTRAD_TRY_FIELD(text, read_string(node));
            c.audit_log_path = std::move(text);
            return {};
        }
        case Key::MaxWorkspaces: OSTRAD_TRY_FIELD(c.max_workspaces, read_unsigned<std::uint32_t>(node, "u32")); return {};
        case Key::PerWsCpus: OSTRAD_TRY_FIELD(c.per_ws_cpus, read_unsigned<std::uint32_t>(node, "u32")); return {};
        case Key::PerWsMemBytes: OSTRAD_TRY_FIELD(c.per_ws_mem_bytes, read_unsigned<std::uint64_t>(node, "u64")); return {};
        // key_of never produces Count, so this branch does nothing.
        case Key::Count: break;
    }
    return {};
}

#undef OSTRAD_TRY_FIELD

// Orders positions by line, then by column, for the sort in from_toml.
bool before(const toml::source_position& a, const toml::source_position& b) noexcept {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// --- validation -------------------------------------------------------------------------------

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Looks at the raw native bytes, where a NUL would cut the path short in any system call.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The API-path test: strip every leading "https://", then every leading "http://", and look for
// "api" anywhere from the first "/" on.
bool names_api_path(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    const std::size_t slash = url.find('/');
    return slash != std::string_view::npos && url.substr(slash).find("api") != std::string_view::npos;
}

// --- writing ----------------------------------------------------------------------------------

// A TOML basic string. Every control character (tab and DEL included) is escaped, so that no
// value can end its line or its string early whatever it holds.
void append_basic_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The UTF-8 check runs before anything is appended, so a refused value leaves out as it was; the
// caller picks the message, so paths and plain strings are told apart.
expected<void, std::string> append_string_line(std::string& out, std::string_view key, std::string_view value,
                                               std::string_view invalid_utf8_message) {
    if (!is_valid_utf8(value)) return unexpected(std::string(invalid_utf8_message));
    out += key;
    out += " = ";
    append_basic_string(out, value);
    out += '\n';
    return {};
}

expected<void, std::string> append_u64_line(std::string& out, std::string_view key, std::uint64_t value) {
    // TOML integers are signed 64-bit, so 9223372036854775808 and above are refused rather than
    // written as text the reader could not load. The u32 fields pass through here too, and they
    // always fit.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return unexpected("u64 value " + std::to_string(value) + " of `" + std::string(key) +
                          "` is out of range for a TOML integer");
    out += key;
    out += " = ";
    out += std::to_string(value);
    out += '\n';
    return {};
}

void append_bool_line(std::string& out, std::string_view key, bool value) {
    out += key;
    out += value ? " = true\n" : " = false\n";
}

bool is_permission_denied(int err) noexcept { return err == EACCES || err == EPERM; }

// A permission error becomes a message that names the path and suggests sudo or another --config
// path; every other errno is passed on as an io error.
DaemonError write_failure(int err, const std::filesystem::path& where) {
    if (is_permission_denied(err)) {
        return DaemonError::other("permission denied writing " + display_path_text(where.native()) +
                                  " - that path needs root. Re-run with sudo (e.g. `sudo ostrad setup`), or "
                                  "point `--config` at a path you own.");
    }
    return DaemonError::io_errno(err);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

expected<Config, DaemonError> Config::load(const std::filesystem::path& path) {
    // shown is the path as it appears in every message; read_error adds "read <path>: " so that
    // every failure before parsing has the same form.
    const std::string shown = display_path_text(path.native());
    const auto read_error = [&](const std::string& why) { return DaemonError::config("read " + shown + ": " + why); };

    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(read_error(c_path.error().text));
    // Opened without waiting (a FIFO at the path would hold the open until a writer came, and its
    // read for good), then taken only as a regular file.
    const int fd = ::open(*c_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return unexpected(read_error(os_error_text(errno)));
    // fstat on the open descriptor checks the file that was actually opened, not a second lookup
    // of the path.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return unexpected(read_error(os_error_text(err)));
    }
    // FIFOs, sockets and devices are refused here, after the non-blocking open and before any
    // read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory fails as reading it would.
        return unexpected(read_error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file"));
    }
    std::string text;
    char buf[8192];
    // Reads to end of file in 8 KiB pieces; EINTR retries, and any other error closes the
    // descriptor and is reported. O_NONBLOCK has no effect on reads from a regular file.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return unexpected(read_error(os_error_text(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked before parsing, so a non-UTF-8 file gets this message rather than a parser position.
    if (!is_valid_utf8(text)) return unexpected(read_error("stream did not contain valid UTF-8"));

    // Starts as an error only so that it can be declared before the try; both branches assign it.
    // toml::parse reports bad syntax by throwing parse_error, whose start position and description
    // form the message.
    expected<Config, std::string> built = unexpected(std::string());
    try {
        const toml::table root = toml::parse(text);
        built = from_toml(root);
    } catch (const toml::parse_error& e) {
        built = unexpected(position_error(e.source().begin, e.description()));
    }
    // Reader and parser messages get the "parse <path>: " prefix; validate's errors are returned
    // as they are, without the path.
    if (!built) return unexpected(DaemonError::config("parse " + shown + ": " + built.error()));
    if (auto ok = built->validate(); !ok) return unexpected(std::move(ok).error());
    return std::move(*built);
}

expected<Config, std::string> Config::from_toml(const toml::table& root) {
    // The table is ordered by key; walk it in file order so that the first bad entry in the file
    // is the one reported. No two entries start at the same place.
    std::vector<std::pair<Key, const toml::node*>> entries;
    for (auto&& [name, node] : root) {
        if (auto key = key_of(name.str())) entries.emplace_back(*key, &node);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.second->source().begin, b.second->source().begin);
    });

    Config c;
    // Indexed by Key; marks each key that was read successfully.
    std::array<bool, kKeyNames.size()> seen{};
    for (const auto& [key, node] : entries) {
        if (auto r = read_entry(c, key, *node); !r) return unexpected(std::move(r).error());
        seen[static_cast<std::size_t>(key)] = true;
    }
    // Missing keys are checked only after every present entry is read, so a bad value is reported
    // before a missing field. Among missing keys, the first in kRequired wins, e.g. mode before
    // data_dir.
    for (const Key key : kRequired) {
        if (!seen[static_cast<std::size_t>(key)])
            return unexpected(position_error({1, 1}, "missing field `" + std::string(kKeyNames[static_cast<std::size_t>(key)]) + "`"));
    }
    return c;
}

bool Config::uses_dev_relay() const noexcept { return dev || relay_url.starts_with("mock://"); }

// The rules run in a fixed order and only the first failure is returned. Text fields count as
// empty when trim_unicode_space leaves nothing, so "  " fails like ""; the paths are tested with
// empty() only. Scheme prefixes are compared case-sensitively.
expected<void, DaemonError> Config::validate() const {
    const auto fail = [](std::string message) { return unexpected(DaemonError::config(std::move(message))); };
    if (blank(relay_url)) return fail("relay_url must not be empty");
    if (!relay_url.starts_with("ws://") && !relay_url.starts_with("wss://") && !relay_url.starts_with("mock://"))
        return fail("relay_url must be ws://, wss://, or mock://, got " + escape_control(relay_url));
    if (blank(control_plane_url)) return fail("control_plane_url must not be empty");
    if (!control_plane_url.starts_with("http://") && !control_plane_url.starts_with("https://"))
        return fail("control_plane_url must be http:// or https://, got " + escape_control(control_plane_url));
    if (names_api_path(control_plane_url))
        return fail("control_plane_url should be the API base (e.g. " + std::string(deploy::kDefaultControlPlaneUrl) +
                    "), not an /api/... endpoint \u2014 the daemon appends the enroll path itself. got " +
                    escape_control(control_plane_url));
    if (data_dir.empty()) return fail("data_dir must not be empty");
    if (identity_path.empty()) return fail("identity_path must not be empty");
    if (audit_log_path.empty()) return fail("audit_log_path must not be empty");
    // Zero limits and zero intervals are refused; none of these checks sets an upper bound.
    if (max_workspaces == 0) return fail("max_workspaces must be > 0");
    if (per_ws_cpus == 0) return fail("per_ws_cpus must be > 0");
    if (per_ws_mem_bytes == 0) return fail("per_ws_mem_bytes must be > 0");
    if (heartbeat_interval_secs == 0) return fail("heartbeat_interval_secs must be > 0");
    if (blank(update_manifest_url)) return fail("update_manifest_url must not be empty");
    if (!update_manifest_url.starts_with("http://") && !update_manifest_url.starts_with("https://"))
        return fail("update_manifest_url must be http:// or https://, got " + escape_control(update_manifest_url));
    if (update_check_interval_secs == 0) return fail("update_check_interval_secs must be > 0");
    // org is optional; when present, its text must not be blank.
    if (org && blank(org->as_str())) return fail("org, if set, must not be empty");
    // Every system call would cut a path at a NUL byte and act on the directory above it: `run`
    // would use it, `uninstall` would remove it. (Plain http:// URLs are refused where they are
    // fetched, by the HTTP client, so that a URL a command never uses cannot stop it.)
    if (has_nul(data_dir)) return fail("data_dir must not contain a NUL character");
    if (has_nul(identity_path)) return fail("identity_path must not contain a NUL character");
    if (has_nul(audit_log_path)) return fail("audit_log_path must not contain a NUL character");
    return {};
}

// Renders the keys in kKeyNames order, one "key = value" line each, in a form that from_toml reads
// back. The first value that cannot be written ends the whole render with its message, and no
// partial text is returned.
expected<std::string, std::string> Config::to_toml() const {
    constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
    constexpr std::string_view kBadString = "string contains invalid UTF-8 characters";
    std::string out;
    out.reserve(512);
#define OSTRAD_TRY_LINE(expr)                                   \
    do {                                                        \
        if (auto r_ = (expr); !r_) return unexpected(std::move(r_).error()); \
    } while (0)
    // org and daemon_id are written only when set, and dev only when true; auto_update is always
    // written.
    if (org) OSTRAD_TRY_LINE(append_string_line(out, "org", org->as_str(), kBadString));
    if (daemon_id) OSTRAD_TRY_LINE(append_string_line(out, "daemon_id", daemon_id->to_string(), kBadString));
    OSTRAD_TRY_LINE(append_string_line(out, "mode", isolation_mode_word(mode), kBadString));
    OSTRAD_TRY_LINE(append_string_line(out, "relay_url", relay_url, kBadString));
    OSTRAD_TRY_LINE(append_string_line(out, "control_plane_url", control_plane_url, kBadString));
    if (dev) append_bool_line(out, "dev", true);
    OSTRAD_TRY_LINE(append_u64_line(out, "heartbeat_interval_secs", heartbeat_interval_secs));
    append_bool_line(out, "auto_update", auto_update);
    OSTRAD_TRY_LINE(append_string_line(out, "update_manifest_url", update_manifest_url, kBadString));
    OSTRAD_TRY_LINE(append_u64_line(out, "update_check_interval_secs", update_check_interval_secs));
    // Paths are written from their native bytes, so a path that is not valid UTF-8 fails with
    // kBadPath instead of being converted.
    OSTRAD_TRY_LINE(append_string_line(out, "data_dir", data_dir.native(), kBadPath));
    OSTRAD_TRY_LINE(append_string_line(out, "identity_path", identity_path.native(), kBadPath));
    OSTRAD_TRY_LINE(append_string_line(out, "audit_log_path", audit_log_path.native(), kBadPath));
    OSTRAD_TRY_LINE(append_u64_line(out, "max_workspaces", max_workspaces));
    OSTRAD_TRY_LINE(append_u64_line(out, "per_ws_cpus", per_ws_cpus));
    OSTRAD_TRY_LINE(append_u64_line(out, "per_ws_mem_bytes", per_ws_mem_bytes));
#undef OSTRAD_TRY_LINE
    return out;
}

expected<void, DaemonError> Config::save(const std::filesystem::path& path) const {
    // The whole text first: a record that cannot be written leaves the disk untouched.
    auto text = to_toml();
    if (!text) return unexpected(DaemonError::config("serialize config: " + text.error()));

    // Checked before the parent is created: the parent holds the same bytes.
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(DaemonError::io(std::move(c_path).error()));
    // A bare file name has an empty parent, so nothing is created; the parent != path test skips a
    // root path, which is its own parent. create_directories succeeds when the directories already
    // exist, and its errors go through write_failure so permission problems get the sudo hint.
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return unexpected(write_failure(ec.value(), parent));
    }

    // O_TRUNC empties an existing file at open; mode 0666, before the umask, applies only when the
    // file is created.
    const int fd = ::open(*c_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return unexpected(write_failure(errno, path));
    std::string_view rest = *text;
    int err = 0;
    // Short writes advance the view and EINTR retries. Any other error breaks out with err set,
    // which skips fsync but still reaches close below. A zero-byte write closes the descriptor and
    // fails at once.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            ::close(fd);
            return unexpected(DaemonError::io(OsError::custom("failed to write whole buffer")));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The enrollment that rewrites this file has spent its single-use token: the new text must
    // survive a crash.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // A close error counts only if nothing failed earlier, and an EINTR from close is not treated
    // as a failure.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    // Write, sync and close errors all go through write_failure, so EACCES or EPERM gets the sudo
    // hint.
    if (err != 0) return unexpected(write_failure(err, path));
    return {};
}

}  // namespace ostrad
