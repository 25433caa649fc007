// The logger: the exact line format, colours, escaping, the filter, whole lines under threads.
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrad::log {
namespace {

// Matches only a stamp at the very start of the text: date, a T, time to six fractional digits
// (microseconds) and a Z. Since ^ anchors to the start of the whole string, a stamp forged inside
// a field value is left as it is and stays visible in the expected lines.
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");

// Everything the logger wrote to a temporary file.
class Capture {
public:
    // Each Capture owns its own temporary file; the logger gets its descriptor through fd() and
    // writes there directly.
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    int fd() const { return fileno(file_); }
    // pread reads from offset 0 onwards without using or moving the file position, so the whole
    // file is read no matter where the logger's writes left that position. The loop ends when
    // pread returns 0 at end of file, or -1.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = ::pread(fd(), buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }

private:
    std::FILE* file_;
};

// Only the leading stamp becomes "<T>", so expected lines can be written out in full regardless of
// the clock.
std::string strip_time(const std::string& line) { return std::regex_replace(line, kTime, "<T>"); }

// The last argument of format_line turns colour off. A plain line is the stamp, a space, the level
// padded to five characters, the target and a colon, the message, then key=value fields, and a
// newline.
TEST(LogFormat, PlainLine) {
    const auto line = format_line(Level::Info, "ostrad::commands", "single-instance lock acquired",
                                  {{"pidfile", std::filesystem::path("/var/lib/ostrad/ostrad.pid")}}, false);
    EXPECT_TRUE(std::regex_search(line, kTime)) << line;
    EXPECT_EQ(strip_time(line),
              "<T>  INFO ostrad::commands: single-instance lock acquired pidfile=/var/lib/ostrad/ostrad.pid\n");
}

// A field value is written bare only when nothing in it could end it early or fake another field
// (white space, a quote, a backslash, a control, format or separator character); any other value
// is written between double quotes, with its quotes, backslashes and controls escaped. A debug
// form that the caller rendered stays as it is.
TEST(LogFormat, ValuesThatCouldFakeAFieldAreQuoted) {
    struct Case {
        const char* what;
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"a path", "/var/lib/ostrad/ostrad.pid", "/var/lib/ostrad/ostrad.pid"},
        {"a URL with a query", "wss://relay.example/r?a=b&c=d", "wss://relay.example/r?a=b&c=d"},
        {"non-ASCII letters", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"empty", "", ""},
        {"a faked field", "x exe=/tmp/evil", "\"x exe=/tmp/evil\""},
        {"a path with a space", "/Users/a/Library/Application Support/ostrad",
         "\"/Users/a/Library/Application Support/ostrad\""},
        {"an error text", "io error: No such file or directory (os error 2)",
         "\"io error: No such file or directory (os error 2)\""},
        {"quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a value that looks quoted", "\"x\"", "\"\\\"x\\\"\""},
        {"a backslash", "a\\b", "\"a\\\\b\""},
        {"an escape written out", "\\u{1b}", "\"\\\\u{1b}\""},
        {"a no-break space", "x\u00a0exe=/tmp/evil", "\"x\u00a0exe=/tmp/evil\""},
        {"an ideographic space", "x\u3000y", "\"x\u3000y\""},
        {"a tab", "a\tb", "\"a\\tb\""},
        {"a forged line", "a\n2026-01-01T00:00:00.000000Z ERROR x", "\"a\\n2026-01-01T00:00:00.000000Z ERROR x\""},
        {"ESC and BEL", "\x1b]0;t\x07", "\"\\u{1b}]0;t\\u{7}\""},
        {"a right-to-left override", "X\u202egnp.exe", "\"X\\u{202e}gnp.exe\""},
        {"a zero-width space", "a\u200bb", "\"a\\u{200b}b\""},
        {"bytes that are not UTF-8", "raw\xff", "\"raw\\xff\""},
    };
    // Each value is followed by a fixed exe=/real field, so a value whose quoting failed would
    // show up as a second exe field or a broken line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto line = format_line(Level::Info, "ostrad::update", "m", {{"path", c.value}, {"exe", "/real"}}, false);
        EXPECT_EQ(strip_time(line), "<T>  INFO ostrad::update: m path=" + c.written + " exe=/real\n");
    }
    // A DebugForm value keeps its quotes and space unquoted, unlike the plain string cases above.
    const auto debug = format_line(Level::Info, "ostrad::supervisor", "m",
                                   {{"org", DebugForm{"Some(OrgId(\"a b\"))"}}, {"tier", "Process"}}, false);
    EXPECT_EQ(strip_time(debug), "<T>  INFO ostrad::supervisor: m org=Some(OrgId(\"a b\")) tier=Process\n");
}

TEST(LogFormat, LevelsFieldsAndOrder) {
    // Level names are right-aligned to five characters, so WARN and INFO carry a leading space.
    // With the single separator space this gives "<T>  INFO" but "<T> ERROR".
    struct Case { Level level; const char* text; };
    const Case cases[] = {{Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
                          {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
    for (const auto& c : cases) {
        // Integers, a bool and a long are written as decimal numbers and true, with the fields in
        // the order they were given.
        const auto line = format_line(c.level, "ostrad::supervisor", "m",
                                      {{"tier", "Process"}, {"backoff_secs", 30}, {"ok", true}, {"n", -5L}}, false);
        EXPECT_EQ(strip_time(line), std::string("<T> ") + c.text + " ostrad::supervisor: m tier=Process backoff_secs=30 ok=true n=-5\n");
    }
}

TEST(LogFormat, TimeIsUtcNow) {
    const auto before = std::chrono::system_clock::now();
    const auto line = format_line(Level::Info, "t", "m", {}, false);
    const auto after = std::chrono::system_clock::now();
    std::tm tm{};
    // strptime parses only up to the seconds. timegm reads those fields as UTC, so a stamp in
    // local time would miss the before/after window by the zone offset.
    ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
    const auto secs = std::chrono::system_clock::from_time_t(timegm(&tm));
    // "YYYY-MM-DDTHH:MM:SS." takes 20 characters (indexes 0 to 19), so the six microsecond digits
    // start at index 20.
    const auto micros = std::stol(line.substr(20, 6));
    const auto stamp = secs + std::chrono::microseconds(micros);
    // The stamp has microsecond resolution, so it is compared with the start time cut to
    // microseconds, with one microsecond of slack.
    EXPECT_GE(stamp + std::chrono::microseconds(1), std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(stamp, after);
}

// Outside text cannot forge a line or drive the terminal: control characters are escaped in the
// message and in field values.
TEST(LogFormat, ControlCharactersEscaped) {
    const auto line = format_line(Level::Warn, "ostrad::supervisor", "bad\nline",
                                  {{"reason", "a\r\n2026-01-01T00:00:00.000000Z ERROR fake\x1b[31m"},
                                   {"name", "caf\xc3\xa9 \"q\""},
                                   {"raw", "\xff\xc2\x85"},
                                   {"org", DebugForm{"Some(OrgId(\"x\x1b\"))"}}},
                                  false);
    EXPECT_EQ(strip_time(line),
              "<T>  WARN ostrad::supervisor: bad\\u{a}line reason=\"a\\r\\n2026-01-01T00:00:00.000000Z ERROR "
              "fake\\u{1b}[31m\" name=\"caf\xc3\xa9 \\\"q\\\"\" raw=\"\\xff\\u{85}\" org=Some(OrgId(\"x\\u{1b}\"))\n");
}

TEST(LogFormat, ColouredLineHasTheSameTextOnceCodesAreRemoved) {
    const auto coloured = format_line(Level::Error, "ostrad::update", "msg", {{"error", "boom"}}, true);
    // Colour codes wrap separate parts: a dimmed time, the level in its severity colour (red for
    // ERROR), a dimmed target with its colon, an italic key, a dimmed '=', and the value
    // uncoloured.
    EXPECT_TRUE(coloured.starts_with("\x1b[2m")) << coloured;             // dimmed time
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);  // level by severity
    EXPECT_NE(coloured.find("\x1b[2mostrad::update:\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mboom"), std::string::npos);
    // Removing every SGR sequence (ESC [ digits/semicolons m) must leave exactly the plain form,
    // so colour adds codes and never changes the text.
    const auto plain = std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(strip_time(plain), "<T> ERROR ostrad::update: msg error=boom\n");
}

TEST(LogFilter, Directives) {
    using enum Level;
    struct Probe { Level level; const char* target; bool on; };
    struct Case { const char* filter; std::vector<Probe> probes; };
    const Case cases[] = {
        // Unset: info for every target.
        {nullptr, {{Info, "ostrad::supervisor", true}, {Error, "x", true}, {Debug, "ostrad::supervisor", false}}},
        // Set but empty: nothing at all.
        {"", {{Error, "ostrad::supervisor", false}, {Info, "x", false}}},
        {",,", {{Error, "ostrad::supervisor", false}}},
        {"debug", {{Debug, "ostrad::commands", true}, {Trace, "ostrad::commands", false}}},
        {"WARN", {{Warn, "x", true}, {Info, "x", false}}},
        {",debug,", {{Debug, "x", true}}},
        {"off", {{Error, "x", false}}},
        // Only the named target is enabled.
        {"ostrad::supervisor=debug",
         {{Debug, "ostrad::supervisor", true}, {Info, "ostrad::commands", false}, {Error, "other", false}}},
        // A bare target enables all of its levels.
        {"ostrad::update", {{Trace, "ostrad::update", true}, {Error, "ostrad::commands", false}}},
        // The most specific matching target wins, whatever the order.
        {"ostrad=warn,ostrad::supervisor=debug",
         {{Debug, "ostrad::supervisor", true}, {Info, "ostrad::commands", false}, {Warn, "ostrad::commands", true}}},
        {"ostrad::supervisor=debug,ostrad=warn", {{Debug, "ostrad::supervisor", true}, {Info, "ostrad::update", false}}},
        {"trace,ostrad::dev_relay=error",
         {{Warn, "ostrad::dev_relay", false}, {Error, "ostrad::dev_relay", true}, {Trace, "ostrad::update", true}}},
        {"info,ostrad::supervisor=off", {{Error, "ostrad::supervisor", false}, {Info, "ostrad::commands", true}}},
        // One piece that does not parse: the whole value is ignored and the filter is info.
        {"debug,ostrad::supervisor=loud",
         {{Info, "ostrad::supervisor", true}, {Debug, "ostrad::supervisor", false}, {Debug, "x", false}}},
        {"=debug", {{Info, "x", true}, {Debug, "x", false}}},
        {"bad target=debug", {{Info, "x", true}, {Debug, "x", false}}},
        {"debug\xff", {{Info, "x", true}, {Debug, "x", false}}},
    };
    for (const auto& c : cases) {
        // Each case replaces the global filter before its probes. Colour is off and output goes to
        // descriptor 2, though only enabled() is queried here.
        init_logging_for_test(c.filter, false, 2);
        for (const auto& p : c.probes) {
            EXPECT_EQ(enabled(p.level, p.target), p.on)
                << "filter " << (c.filter ? c.filter : "(unset)") << " level " << int(p.level) << " " << p.target;
        }
    }
}

TEST(LogWriter, WritesEnabledEventsOnly) {
    Capture cap;
    // With no filter the default is info, so the DEBUG event below is off.
    init_logging_for_test(nullptr, false, cap.fd());
    int evaluated = 0;
    OSTRAD_INFO("ostrad::supervisor", "up", {"relay", "wss://r"});
    // ++evaluated sits inside the fields of a disabled event. It stays 0 only if the macro checks
    // the level before building its fields.
    OSTRAD_DEBUG("ostrad::supervisor", "hidden", {"n", ++evaluated});
    OSTRAD_WARN("ostrad::commands", "careful");
    EXPECT_EQ(evaluated, 0) << "fields of a disabled event are not evaluated";
    // The pattern is not anchored because the text holds two lines and kTime's ^ would match only
    // the first stamp.
    const auto text = std::regex_replace(cap.text(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)"), "<T>");
    EXPECT_EQ(text, "<T>  INFO ostrad::supervisor: up relay=wss://r\n<T>  WARN ostrad::commands: careful\n");

    Capture silent;
    // An empty but set filter disables every level, ERROR included, so nothing is written.
    init_logging_for_test("", false, silent.fd());
    OSTRAD_ERROR("ostrad::supervisor", "nothing");
    EXPECT_EQ(silent.text(), "");
}

// Lines written by many threads at once arrive whole, one per event.
TEST(LogWriter, ConcurrentEventsStayWholeLines) {
    Capture cap;
    init_logging_for_test("info", false, cap.fd());
    // 8 threads times 300 events gives 2400 lines, each about 260 bytes long, so writes from
    // different threads have plenty of room to interleave.
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Thread t pads with 200 copies of 'a' + t: thread 0 uses 'a' and thread 7 uses 'h'.
            const std::string pad(200, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) OSTRAD_INFO("ostrad::supervisor", "tick", {"thread", t}, {"pad", pad});
        });
    }
    for (auto& th : threads) th.join();
    const auto text = cap.text();
    // The back-reference \2{199} requires the 199 characters after the first pad letter to equal
    // it. Any mixing from another thread's line breaks the match.
    const std::regex line_re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ostrad::supervisor: tick thread=(\d) pad=([a-h])\2{199}$)");
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Every line, the last included, must end with a newline. A torn final write fails here.
        ASSERT_NE(end, std::string::npos);
        const auto line = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        // Ties the pad letter to the thread number: thread=3 must have pad d.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kEach);
}

// The real set-up reads the filter variable and NO_COLOR from the environment and writes to
// standard output.
TEST(LogInit, EnvironmentChoosesFilterAndColour) {
    // NO_COLOR, the filter variable, and whether the output is expected to carry colour codes and
    // the DEBUG line.
    struct Case { const char* no_color; const char* filter; bool coloured; bool debug_written; };
    const Case cases[] = {
        {nullptr, nullptr, true, false},
        {"", "debug", true, true},      // NO_COLOR empty keeps colours
        {"1", "debug", false, true},
        {"\xff", nullptr, true, false},  // not valid Unicode: colours stay on
    };
    for (const auto& c : cases) {
        // The environment is set before init_logging, which reads it.
        if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
        if (c.filter) ::setenv(deploy::kLogEnv, c.filter, 1); else ::unsetenv(deploy::kLogEnv);
        Capture cap;
        // Flushing first keeps stdio output still buffered for the terminal from landing in the
        // capture once descriptor 1 is swapped.
        std::fflush(stdout);
        // Descriptor 1 is saved, pointed at the capture file, and restored after the two events.
        // That way init_logging's standard output goes to the file.
        const int saved = ::dup(1);
        ASSERT_GE(::dup2(cap.fd(), 1), 0);
        init_logging();
        OSTRAD_INFO("ostrad::commands", "hello");
        OSTRAD_DEBUG("ostrad::commands", "detail");
        ::dup2(saved, 1);
        ::close(saved);
        const auto text = cap.text();
        // The capture is a regular file, yet the first case expects colour codes. So colour is
        // chosen here by NO_COLOR alone, not by whether the output is a terminal.
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << text;
        EXPECT_NE(text.find("hello"), std::string::npos);
        EXPECT_EQ(text.find("detail") != std::string::npos, c.debug_written) << text;
    }
    ::unsetenv("NO_COLOR");
    ::unsetenv(deploy::kLogEnv);
}

}  // namespace
}  // namespace ostrad::log
