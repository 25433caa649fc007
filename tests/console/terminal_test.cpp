// Terminal output: the plain-glyph rule and the immediate writes.
#include "console/terminal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace ostrad::console {
namespace {

// Points standard output at `fd` for the lifetime of the object.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(::dup(1)) {
        std::fflush(stdout);
        ::dup2(fd, 1);
    }
    ~StdoutTo() {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(PlainOutput, NoColorAnyValueOrNotATerminal) {
    // A pseudo-terminal stands in for an interactive standard output.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    std::FILE* file = std::tmpfile();

    struct Case { const char* no_color; bool terminal; bool plain; };
    const Case cases[] = {
        {nullptr, true, false},
        {"", true, true},  // present with an empty value still counts here
        {"1", true, true},
        {nullptr, false, true},
    };
    for (const auto& c : cases) {
        if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
        StdoutTo redirect(c.terminal ? tty : fileno(file));
        EXPECT_EQ(plain_output(), c.plain) << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
    }
    ::unsetenv("NO_COLOR");
    std::fclose(file);
    ::close(tty);
    ::close(master);
}

TEST(PrintFlush, WritesAtOnceAndEmptiesTheBuffer) {
    std::FILE* file = std::tmpfile();
    std::string buffer = "step 1 … ok\n";
    {
        StdoutTo redirect(fileno(file));
        print_flush(buffer);
        EXPECT_TRUE(buffer.empty());
        print_flush(buffer);  // nothing to write
        buffer = "partial line";
        print_flush(buffer);
    }
    char out[64] = {};
    const auto n = ::pread(fileno(file), out, sizeof out, 0);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "step 1 … ok\npartial line");
    std::fclose(file);

    // A closed pipe loses the text but is no crash (SIGPIPE is ignored by the process).
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    {
        StdoutTo redirect(p[1]);
        buffer = "lost";
        print_flush(buffer);
        EXPECT_TRUE(buffer.empty());
        const auto w = write_stdout("also lost");
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().code, EPIPE);
    }
    std::signal(SIGPIPE, old);
    ::close(p[1]);
}

}  // namespace
}  // namespace ostrad::console
