/*
 * Installs, removes and restarts the daemon as a launchd job by writing a property list and
 * running launchctl as a child process. Paths come from a LaunchdHost: the effective user id picks
 * root's system folder or the user's LaunchAgents folder, and HOME or an override picks the data
 * directory that holds the job's logs. install renders the plist, writes it, then reloads the job;
 * uninstall unloads the job and deletes the plist; restart kickstarts the job's service target.
 * Each launchctl call blocks until the child exits, and only exit status 0 counts as success.
 */
#include "host/service.hpp"

#include "common/platform.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// Handed to posix_spawnp so that launchctl inherits the daemon's whole environment.
extern char** environ;

namespace ostrad {

namespace fs = std::filesystem;

namespace {

// Written verbatim as the plist's second line.
constexpr std::string_view kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

DaemonError io_error(const std::error_code& ec) {
    // Codes from the generic or system category carry an errno value and keep it as an OS error;
    // codes from any other category keep only their message text.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return DaemonError::io(OsError::from_errno(ec.value()));
    return DaemonError::io(OsError::custom(ec.message()));
}

expected<void, DaemonError> create_dirs(const fs::path& dir) {
    // A path that path_c_str rejects fails with that conversion's error before any directory is
    // created.
    if (auto c_dir = path_c_str(dir); !c_dir) return unexpected(DaemonError::io(std::move(c_dir).error()));
    std::error_code ec;
    fs::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) return unexpected(io_error(ec));
    return {};
}

expected<void, DaemonError> write_file(const fs::path& path, std::string_view text) {
    auto c_path = path_c_str(path);
    if (!c_path) return unexpected(DaemonError::io(std::move(c_path).error()));
    // O_TRUNC rewrites an existing plist in place instead of replacing it; the 0666 mode applies
    // only when the file is created, and the umask reduces it.
    int fd = ::open(*c_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(DaemonError::io(OsError::last()));
    const char* p = text.data();
    std::size_t left = text.size();
    // Loops over short writes: each pass advances by the n bytes written, and EINTR retries the
    // same remaining span.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is captured before close, which could overwrite it.
            OsError err = OsError::last();
            ::close(fd);
            return unexpected(DaemonError::io(std::move(err)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A close interrupted by a signal counts as success; any other close failure is reported,
    // because a deferred write error can surface only there.
    if (::close(fd) != 0 && errno != EINTR) return unexpected(DaemonError::io(OsError::last()));
    return {};
}

// "exit status: 3", or "signal: 9 (SIGKILL)" for a child that a signal ended.
std::string exit_status_text(int status) {
    // A child that called exit(3) gives "exit status: 3".
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string out = "signal: " + std::to_string(sig);
        // The "(SIG…)" part is added only for signals that platform::signal_abbrev names;
        // otherwise the text is just "signal: N".
        if (const char* abbrev = platform::signal_abbrev(sig)) {
            out += " (SIG";
            out += abbrev;
            out += ')';
        }
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    // Reached for a status that shows neither an exit nor a terminating signal.
    return "wait status: " + std::to_string(status);
}

}  // namespace

// ---- paths ---------------------------------------------------------------------------------

LaunchdHost LaunchdHost::current() {
    LaunchdHost host;
    host.euid = ::geteuid();
    // An unset HOME leaves home as nullopt; a set but empty HOME is kept as "", which plist_path
    // treats the same as unset.
    if (const char* home = std::getenv("HOME")) host.home = std::string(home);
    return host;
}

fs::path LaunchdHost::data_dir() const {
    if (data_dir_override) return *data_dir_override;
    // default_dirs_for receives nullptr when HOME is unset.
    return default_dirs_for(euid, home ? home->c_str() : nullptr).data_dir;
}

std::optional<fs::path> LaunchdHost::plist_path() const {
    // For root, HOME is ignored entirely.
    if (euid == 0) return system_plist_dir / LAUNCHD_PLIST_NAME;
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / "Library" / "LaunchAgents" / LAUNCHD_PLIST_NAME;
}

std::string LaunchdHost::service_target() const {
    if (euid == 0) return "system/" + std::string(LAUNCHD_LABEL);
    // For euid 501 this gives "gui/501/io.corvane.ostrad".
    return "gui/" + std::to_string(euid) + "/" + std::string(LAUNCHD_LABEL);
}

std::optional<fs::path> launchd_plist_path() { return LaunchdHost::current().plist_path(); }

std::string launchd_plist(const fs::path& exe, const fs::path& config, const fs::path& data_dir) {
    std::string out;
    out.reserve(1024);
    // Each call writes the tab indent, up to three text pieces and a newline; the pieces are
    // copied with no XML escaping.
    auto line = [&out](int tabs, std::string_view a, std::string_view b = {},
                       std::string_view c = {}) {
        out.append(static_cast<std::size_t>(tabs), '\t');
        out += a;
        out += b;
        out += c;
        out += '\n';
    };
    line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    line(0, kPlistDoctype);
    line(0, "<plist version=\"1.0\">");
    line(0, "<dict>");
    line(1, "<key>Label</key>");
    line(1, "<string>", LAUNCHD_LABEL, "</string>");
    line(1, "<key>ProgramArguments</key>");
    line(1, "<array>");
    line(2, "<string>", path_text(exe), "</string>");
    line(2, "<string>--config</string>");
    line(2, "<string>", path_text(config), "</string>");
    line(2, "<string>run</string>");
    line(1, "</array>");
    line(1, "<key>RunAtLoad</key>");
    line(1, "<true/>");
    line(1, "<key>KeepAlive</key>");
    line(1, "<true/>");
    line(1, "<key>StandardOutPath</key>");
    line(1, "<string>", path_text(data_dir / LAUNCHD_OUT_LOG), "</string>");
    line(1, "<key>StandardErrorPath</key>");
    line(1, "<string>", path_text(data_dir / LAUNCHD_ERR_LOG), "</string>");
    line(0, "</dict>");
    line(0, "</plist>");
    return out;
}

// ---- launchctl -----------------------------------------------------------------------------

std::string launchctl_args_text(const std::vector<std::string>& args) {
    // For {"load", "-w", "/p"} this gives ["load", "-w", "/p"], with each element passed through
    // debug_quote.
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_quote(args[i]);
    }
    out += ']';
    return out;
}

expected<void, DaemonError> run_launchctl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The two extra slots are argv[0] and the terminating null pointer.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>("launchctl"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Used when launchctl could not be started or waited for; a child that runs and then fails is
    // reported separately below.
    auto start_failed = [&args](int err) {
        return unexpected(DaemonError::other("failed to run launchctl " +
                                             launchctl_args_text(args) + ": " +
                                             os_error_text(err)));
    };

    // The child keeps the daemon's standard streams and nothing else: sockets opened by the
    // runtime are not close-on-exec. SIGPIPE goes back to its default action and the signal
    // mask is emptied, so launchctl behaves as it would from a shell.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return start_failed(rc);
    // If the second init fails, the first object is destroyed before returning.
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return start_failed(rc);
    }
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    // rc chains the setup steps: the first nonzero result skips the rest, but both objects are
    // still destroyed before rc is checked.
    int rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &mask);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = platform::spawn_only_standard_fds(&actions, &attr);  // after the flags: it adds one
    pid_t pid = -1;
    // posix_spawnp searches PATH for "launchctl".
    if (rc == 0) rc = ::posix_spawnp(&pid, "launchctl", &actions, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return start_failed(rc);

    int status = 0;
    for (;;) {
        // Waits for this pid only. EINTR retries, and any other result fails with errno, or ECHILD
        // if waitpid returned without an error.
        pid_t got = ::waitpid(pid, &status, 0);
        if (got == pid) break;
        if (got < 0 && errno == EINTR) continue;
        return start_failed(got < 0 ? errno : ECHILD);
    }
    // A child ended by a signal also fails, with the signal named in the message.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return unexpected(DaemonError::other("launchctl " + launchctl_args_text(args) +
                                         " exited with " + exit_status_text(status)));
}

// ---- LaunchdService ------------------------------------------------------------------------

std::string_view LaunchdService::name() const { return "launchd"; }

ServiceText LaunchdService::render(const fs::path& exe, const fs::path& config) const {
    // Uses the same data directory as install, but creates nothing and writes nothing.
    return launchd_plist(exe, config, host().data_dir());
}

ServiceText LaunchdService::install(const fs::path& exe, const fs::path& config) const {
    // The host is taken once, so every path used by install comes from the same user id and HOME.
    const LaunchdHost h = host();
    auto plist = h.plist_path();
    if (!plist) return unexpected(DaemonError::other("no launchd plist path resolved"));

    const fs::path data_dir = h.data_dir();
    // The data directory is created first so that the log paths in the plist name an existing
    // directory.
    if (auto r = create_dirs(data_dir); !r) return unexpected(std::move(r).error());
    const std::string text = launchd_plist(exe, config, data_dir);

    // A bare file name has no parent directory to create.
    if (plist->has_parent_path()) {
        if (auto r = create_dirs(plist->parent_path()); !r) return unexpected(std::move(r).error());
    }
    if (auto r = write_file(*plist, text); !r) return unexpected(std::move(r).error());

    const std::string plist_text = path_text(*plist);
    // Fails when the job was not loaded yet; the load below is what counts.
    (void)run_launchctl({"unload", plist_text});
    if (auto r = run_launchctl({"load", "-w", plist_text}); !r)
        return unexpected(std::move(r).error());
    // The success report names the written plist and the launchctl command that ran.
    return "wrote " + plist_text + " and ran `launchctl load -w`";
}

ServiceText LaunchdService::uninstall() const {
    auto plist = host().plist_path();
    struct stat st {};
    // A missing plist, or any stat failure, is reported as success with this text rather than as
    // an error.
    if (!plist || ::stat(plist->c_str(), &st) != 0) return std::string("no launchd plist installed");

    const std::string plist_text = path_text(*plist);
    (void)run_launchctl({"unload", "-w", plist_text});
    if (::unlink(plist->c_str()) != 0) return unexpected(DaemonError::io(OsError::last()));
    return "unloaded + removed " + plist_text;
}

ServiceText LaunchdService::restart() const {
    const std::string target = host().service_target();
    // The target is the one from service_target, so root restarts the system job and any other
    // user restarts their gui job.
    if (auto r = run_launchctl({"kickstart", "-k", target}); !r)
        return unexpected(std::move(r).error());
    return "ran `launchctl kickstart -k " + target + "`";
}

}  // namespace ostrad
