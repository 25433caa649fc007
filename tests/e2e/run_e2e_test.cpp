// `ostrad run` end to end without a relay session: the single-instance lock and start-up failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "e2e/daemon_fixture.hpp"

namespace ostrad::test {
namespace {

TEST(RunE2E, SecondInstanceOnTheSameDataDirectoryIsRefused) {
    DaemonDir d;
    d.write("mock://dev", "auto_update = false\n");
    BackgroundProcess first(OSTRAD_BIN, d.run_options());
    ASSERT_TRUE(first.wait_for_count("single-instance lock acquired", 1, 20s)) << first.out() << first.err();
    const std::string first_pid = std::to_string(first.pid()) + "\n";

    auto second = run_ostrad(d.run_options());
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "ostrad: another instance is already running\n");
    EXPECT_EQ(read_text(d.pid_file), first_pid) << "the running instance's pid file is untouched";

    expect_clean_stop(first);
    // After the clean stop the file stays, unlocked, with the last pid.
    EXPECT_EQ(read_text(d.pid_file), first_pid);
    expect_unlocked(d.pid_file);
}

TEST(RunE2E, StartUpFailuresExitOneWithTheirMessage) {
    {
        // A bad --relay-url fails validation before any directory or pid file exists.
        DaemonDir d;
        d.write("mock://dev");
        auto r = run_ostrad(d.run_options({"--relay-url", "http://relay.example"}));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "ostrad: config error: relay_url must be ws://, wss://, or mock://, got http://relay.example\n");
        EXPECT_FALSE(fs::exists(d.data));
    }
    {
        // An audit log in a missing directory fails after the lock, which is then released.
        DaemonDir d;
        d.write("mock://dev");
        d.audit = d.dir.path() / "missing" / "audit.log";
        d.write("mock://dev");
        auto r = run_ostrad(d.run_options());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "ostrad: open audit log: io error: No such file or directory (os error 2)\n");
        ASSERT_TRUE(fs::exists(d.pid_file));
        expect_unlocked(d.pid_file);
    }
}

}  // namespace
}  // namespace ostrad::test
