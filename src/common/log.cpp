/*
 * Keeps a process-wide log filter and writes formatted lines to a file descriptor. A filter
 * string, read from the environment variable named by deploy::kLogEnv, is parsed into directives
 * and published with the colour flag and descriptor as a heap State through an atomic pointer.
 * Each event checks that State's filter, formats one line (UTC time, level, target, message,
 * fields) and writes it under a mutex. Until init_logging or init_logging_for_test has run,
 * enabled returns false and events are dropped.
 */
#include "common/log.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace ostrad::log {
namespace {

// A level with off set refuses every event for its target, whatever the stored level.
struct Directive {
    std::string target;  // empty: every target
    Level level;         // most verbose level let through
    bool off = false;
};

struct Filter {
    std::vector<Directive> directives;  // empty: nothing is written
};

struct State {
    Filter filter;
    bool colour = true;
    // Defaults to 1, standard output; only init_logging_for_test changes it.
    int fd = 1;
};

std::atomic<const State*> g_state{nullptr};
std::mutex g_write_mutex;

// Compares after ASCII lowercasing, so "WARN" and "Warn" both give Warn; "off" pairs Error with
// the off flag set.
std::optional<std::pair<Level, bool>> parse_level(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "error") return std::pair{Level::Error, false};
    if (lower == "warn") return std::pair{Level::Warn, false};
    if (lower == "info") return std::pair{Level::Info, false};
    if (lower == "debug") return std::pair{Level::Debug, false};
    if (lower == "trace") return std::pair{Level::Trace, false};
    if (lower == "off") return std::pair{Level::Error, true};
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// Parses one directive: "level", "target" or "target=level".
std::optional<Directive> parse_directive(std::string_view piece) {
    // A piece with no '=' is a level for every target when it names one, otherwise a target let
    // through at Trace: "net" gives target "net" at Trace, "net=WARN" target "net" at Warn.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(piece)) return Directive{{}, lvl->first, lvl->second};
        if (!valid_target(piece)) return std::nullopt;
        return Directive{std::string(piece), Level::Trace, false};
    }
    const auto target = piece.substr(0, eq);
    const auto level = piece.substr(eq + 1);
    if (!valid_target(target)) return std::nullopt;
    auto lvl = parse_level(level);
    if (!lvl) return std::nullopt;
    return Directive{std::string(target), lvl->first, lvl->second};
}

Filter info_filter() { return Filter{{Directive{{}, Level::Info, false}}}; }

// Any unreadable piece discards the whole text for the Info default, while empty pieces are
// skipped, so "info,,net=debug" keeps two directives and an empty text gives no directives, which
// writes nothing.
Filter parse_filter(const char* value) {
    if (value == nullptr) return info_filter();
    const std::string_view text(value);
    if (!is_valid_utf8(text)) return info_filter();
    Filter filter;
    std::size_t start = 0;
    // The bound includes the text's end so the piece after the last comma is read; "a," reads "a",
    // then an empty piece, then stops.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto piece = text.substr(start, end - start);
        if (!piece.empty()) {
            auto d = parse_directive(piece);
            if (!d) return info_filter();
            filter.directives.push_back(std::move(*d));
        }
        start = end + 1;
    }
    return filter;
}

void install(State* state) {
    // Every state ever installed stays alive for the rest of the process: other threads may
    // still be reading an earlier one. The list (never destroyed, so logging during exit stays
    // safe) keeps them reachable.
    static std::mutex installed_mutex;
    static auto* installed = new std::vector<const State*>;
    std::lock_guard lock(installed_mutex);
    installed->push_back(state);
    g_state.store(state, std::memory_order_release);
}

// Short writes resume at the unwritten offset and EINTR retries; any other failure drops the rest
// of the line. Holding the mutex keeps lines from separate threads from interleaving.
void write_all(int fd, const std::string& line) {
    std::lock_guard lock(g_write_mutex);
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        // Padded to five characters so the columns after the level line up.
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_time(std::string& out) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    ::gmtime_r(&ts.tv_sec, &utc);
    char buf[96];  // room for any int the format could print
    // The fraction is microseconds: a tv_nsec of 123456789 prints as 123456.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
    out += buf;
}

}  // namespace

void init_logging() {
    auto* state = new State;
    state->filter = parse_filter(std::getenv(deploy::kLogEnv));
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour goes off only when NO_COLOR is set, non-empty and valid UTF-8.
    state->colour = !(no_colour != nullptr && no_colour[0] != '\0' && is_valid_utf8(no_colour));
    install(state);
}

void init_logging_for_test(const char* filter, bool colour, int fd) {
    auto* state = new State;
    state->filter = parse_filter(filter);
    state->colour = colour;
    state->fd = fd;
    install(state);
}

bool enabled(Level level, std::string_view target) noexcept {
    const State* state = g_state.load(std::memory_order_acquire);
    if (state == nullptr) return false;
    const Directive* best = nullptr;
    for (const auto& d : state->filter.directives) {
        // Targets match by plain prefix, so a directive for "net" also covers "net::tcp" and
        // "network".
        if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
        // The longest matching target wins and, with >=, a later directive beats an earlier one of
        // equal length; a directive with no target matches everything with length zero. With
        // "info,net=debug", target "net::tcp" is let through at Debug.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    if (best == nullptr || best->off) return false;
    // Relies on Level ordering from Error, the least verbose, to Trace.
    return level <= best->level;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    line.reserve(96 + message.size());
    if (colour) line += kDim;
    append_time(line);
    if (colour) line += kReset;
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_text(level);
    if (colour) line += kReset;
    line += ' ';
    if (colour) line += kDim;
    line += target;
    line += ':';
    if (colour) line += kReset;
    line += ' ';
    line += escape_control(message);
    for (const auto& f : fields) {
        line += ' ';
        if (colour) line += kItalic;
        line += f.name;
        if (colour) line += kReset;
        if (colour) line += kDim;
        line += '=';
        if (colour) line += kReset;
        // Values of debug form are only control-escaped; others are quoted when quote_if_needed
        // decides they need it.
        line += f.debug_form ? escape_control(f.value) : quote_if_needed(f.value);
    }
    line += '\n';
    return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const State* state = g_state.load(std::memory_order_acquire);
    // The state loaded here supplies the descriptor and colour, while enabled loads the pointer
    // again, so an install between the two loads can make the filter and the output come from
    // different states.
    if (state == nullptr || !enabled(level, target)) return;
    write_all(state->fd, format_line(level, target, message, fields, state->colour));
}

}  // namespace ostrad::log
