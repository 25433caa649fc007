// The process's logger: one line per event on standard output,
//   2026-01-02T03:04:05.123456Z  INFO ostrad::supervisor: message field=value ...
// filtered by the log-filter environment variable (see init_logging).
//
// A field value given as display text is written bare when it is plain (no white space, quote,
// backslash or control character: `pidfile=/var/lib/ostrad/ostrad.pid`), and otherwise between
// double quotes with debug_quote's escapes (`error="io error: No such file or directory (os error
// 2)"`); see quote_if_needed in common/text.hpp. So no value, whatever it holds, can end early or
// fake another field: a reader splits the fields at the spaces outside double quotes. A value in
// a debug form that the caller rendered (DebugForm) is written as it is, with its control
// characters escaped; the texts inside it are debug_quote'd already.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <ostrad/deploy_settings.hpp>

namespace ostrad::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value in a debug form that the caller rendered, such as `Some(OrgId("acme"))`: every
// text from outside in it is in debug_quote form.
struct DebugForm {
    std::string text;
};

// One field of an event. The value is kept as text: display text (quoted when the line is written
// if it is not plain), or a debug form that the caller rendered. Control characters are escaped
// when the line is written.
struct Field {
    std::string_view name;
    std::string value;
    bool debug_form = false;

    Field(std::string_view n, DebugForm v) : name(n), value(std::move(v.text)), debug_form(true) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, const std::filesystem::path& p) : name(n), value(p.string()) {}
    Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
};

// Reads the filter from the environment and the colour choice from NO_COLOR; call once at start.
// Until it runs, nothing is logged.
void init_logging();

// For tests: install a filter text directly (nullptr = unset), choose colours, and send lines to
// `fd` instead of standard output.
void init_logging_for_test(const char* filter, bool colour, int fd);

bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event if the filter lets it through.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line that `event` would write, without the time check of the filter (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

}  // namespace ostrad::log

// Fields are evaluated only when the event is enabled.
#define OSTRAD_LOG_EVENT(level, target, message, ...)                                  \
    do {                                                                               \
        if (::ostrad::log::enabled((level), (target)))                                 \
            ::ostrad::log::event((level), (target), (message), {__VA_ARGS__});         \
    } while (0)
#define OSTRAD_ERROR(target, message, ...) OSTRAD_LOG_EVENT(::ostrad::log::Level::Error, target, message, __VA_ARGS__)
#define OSTRAD_WARN(target, message, ...) OSTRAD_LOG_EVENT(::ostrad::log::Level::Warn, target, message, __VA_ARGS__)
#define OSTRAD_INFO(target, message, ...) OSTRAD_LOG_EVENT(::ostrad::log::Level::Info, target, message, __VA_ARGS__)
#define OSTRAD_DEBUG(target, message, ...) OSTRAD_LOG_EVENT(::ostrad::log::Level::Debug, target, message, __VA_ARGS__)
#define OSTRAD_TRACE(target, message, ...) OSTRAD_LOG_EVENT(::ostrad::log::Level::Trace, target, message, __VA_ARGS__)
