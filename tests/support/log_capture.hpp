// Captures the daemon's log lines for a test, in a temporary file.
#pragma once

#include "common/log.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ostrad::test {

// Every log line written while it lives (at `filter` level and up; debug by default).
class LogCapture {
public:
    explicit LogCapture(const char* filter = "debug") : file_(std::tmpfile()) {
        log::init_logging_for_test(filter, false, fileno(file_));
    }
    ~LogCapture() {
        log::init_logging_for_test("off", false, 2);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = ::pread(fileno(file_), buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    std::size_t count(std::string_view needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::FILE* file_;
};

}  // namespace ostrad::test
