// The test program doubles as a child process that reports what it inherited. When started with
// OSTRAD_SANDBOX_TEST_HELPER set, it does its job before main() and exits.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sandbox/process_backend.hpp"
#include "sandbox/support.hpp"

namespace {

// Prints the numbers of every open descriptor except the one reading the directory.
void list_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) _exit(3);
    std::string out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == ::dirfd(d)) continue;
        if (!out.empty()) out += ' ';
        out += e->d_name;
    }
    ::closedir(d);
    out += '\n';
    (void)!::write(1, out.data(), out.size());
}

// Prints the blocked and ignored signal masks.
void list_signals() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) _exit(3);
    char line[256];
    std::string out;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) out += line;
    }
    std::fclose(f);
    (void)!::write(1, out.data(), out.size());
}

// Serves as a daemon that holds a workspace: a command that left processes in the background and
// an exec that did too (the workspace's directory is OSTRAD_SANDBOX_TEST_DIR/ws); prints "ready"
// and waits to be killed.
void hold_workspace() {
    using namespace ostrad::sandbox;
    const char* dir = std::getenv("OSTRAD_SANDBOX_TEST_DIR");
    if (!dir) _exit(2);
    auto backend = new_process_backend();
    SandboxSpec spec;
    spec.argv = {"/bin/sh", "-c", std::string(test::kBackground) + "exec sleep 300"};
    spec.work_dir = std::filesystem::path(dir) / "ws";
    auto h = test::run(backend->create(spec));
    if (!h || !test::run(backend->start(*h))) _exit(3);
    const ExecRequest req{
        {"/bin/sh", "-c", "mkdir exec && cd exec && { " + std::string(test::kBackground) + "exit 0; }"}, {}, {}, {}};
    auto r = test::run(backend->exec(*h, req));
    if (!r || r->exit_code != 0) _exit(4);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

const bool kHelperDone = [] {
    const char* job = std::getenv("OSTRAD_SANDBOX_TEST_HELPER");
    if (!job) {
        // Like the daemon: a write to a closed pipe is an error, not a signal.
        ::signal(SIGPIPE, SIG_IGN);
        return false;
    }
    std::string j = job;
    if (j == "fds") list_fds();
    else if (j == "signals") list_signals();
    else if (j == "backend") hold_workspace();
    else if (j == "cwd") {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) std::printf("%s\n", buf);
        std::fflush(stdout);
    } else _exit(2);
    _exit(0);
}();

}  // namespace

namespace ostrad::sandbox::test {

std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) std::abort();
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace ostrad::sandbox::test
