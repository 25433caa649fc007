// The few operating-system calls that differ between Linux (where the daemon is built and tested)
// and macOS (where it ships), each with one implementation per system chosen at compile time. Every
// other file uses portable POSIX only; a call that exists on just one of the two belongs here.
//
// Conventions: calls shaped like a system call return what it would (a descriptor or 0, else -1
// with errno set); calls that fill in posix_spawn objects return 0 or an errno, as those do.
// Every descriptor handed out is close-on-exec.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace ostrad::platform {

// ---- random bytes -------------------------------------------------------------------------

// Fills `len` bytes at `out` from the kernel's random source (getentropy, in chunks of the 256
// bytes it takes per call; it blocks only until the source is first seeded). 0, or -1 with errno.
int random_bytes(void* out, std::size_t len) noexcept;

// ---- this program ---------------------------------------------------------------------------

// The absolute path of the running executable with its symbolic links resolved, or an errno. On
// Linux this is the path the program was started from even once that file was replaced or removed
// (where /proc/self/exe adds " (deleted)"); on macOS the loader's path, resolved.
expected<std::filesystem::path, int> executable_path();

// The text of a /proc/self/exe link made the path it stands for: `link` without the " (deleted)"
// that Linux appends once the file was replaced or removed, unless `link` as it stands still names
// the running file (a file whose own name ends so). `names_running_file` tells whether a path
// names the running executable's file.
std::string without_deleted_marker(std::string link, bool (*names_running_file)(const std::string&));

// ---- child processes ------------------------------------------------------------------------

// Makes a posix_spawn child start with descriptors 0-2 only: every other descriptor is closed in
// it, whatever its close-on-exec flag says (Asio and libraries open some without). 0-2 are left as
// the file actions before this call make them. Call it after the last file action and after
// posix_spawnattr_setflags: on macOS it adds a flag to those already set. 0 or an errno.
int spawn_only_standard_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr) noexcept;

// Puts a posix_spawn child into the process group `group`, or, for 0, into a new group of its own
// that it leads (its group id is its pid), so that it and everything it starts can be signalled
// together (signal_group) and a terminal's signals aimed at this program's group do not reach
// it. A group that the child joins must exist in this program's session. Adds to the flags
// already set: call it after posix_spawnattr_setflags. 0 or an errno.
int spawn_in_group(posix_spawnattr_t* attr, pid_t group) noexcept;

// A descriptor that becomes readable once the child `pid` has ended, for a reactor to wait on: a
// pidfd on Linux, a kqueue watching the process on macOS. The child stays unreaped (reap it with
// waitpid on its pid). Fails (-1, errno) where the system cannot give one, e.g. ENOSYS on kernels
// before 5.3 or under seccomp filters that refuse pidfd_open. It may also fail with ESRCH when the
// child has already ended; waitpid tells.
int open_exit_watch(pid_t pid) noexcept;

// True when open_exit_watch works on this system (checked once, on the calling process).
bool exit_watch_supported() noexcept;

// Sends `sig` to the child `pid` whose exit watch is `watch` (through the pidfd on Linux, so the
// signal can never reach another process). 0, or -1 with errno.
int signal_child(int watch, pid_t pid, int sig) noexcept;

// Sends `sig` to every process of the group that `leader` (a child spawned into a new group of
// its own) leads. Safe only while `leader` is not yet reaped: until then its pid, and so the
// group's id, cannot be given to another process, so the signal reaches only the processes that
// are in that group: the leader, its descendants that stayed in it and processes that joined it.
// 0, or -1 with errno (ESRCH once nobody is left in the group).
int signal_group(pid_t leader, int sig) noexcept;

// Of the process groups `groups`, each led by a child spawned into a new group of its own, those
// that hold a live process besides their leader (zombies do not count on Linux; on macOS they
// may), in the order given. On Linux one look at every process of the system (/proc) however many
// groups are asked about: a blocking call for a thread that may wait. On macOS one query of the
// kernel per group. An errno when the system cannot tell.
expected<std::vector<pid_t>, int> groups_with_members(const std::vector<pid_t>& groups) noexcept;

// ---- descriptors ----------------------------------------------------------------------------

enum class Blocking { Yes, No };

// socket(2) with the descriptor close-on-exec, and non-blocking when asked. fd or -1 with errno.
int open_socket(int domain, int type, int protocol, Blocking blocking = Blocking::Yes) noexcept;

// pipe(2) with both ends close-on-exec (and blocking). 0 or -1 with errno.
int open_pipe(int fds[2]) noexcept;

// socketpair(2): two connected UNIX stream sockets, both close-on-exec (and blocking). Unlike
// the ends of a pipe, neither can be opened again by a path (open on /proc/N/fd/M of a socket
// fails with ENXIO), so a descriptor of one is had only from its holder. 0 or -1 with errno.
int open_socket_pair(int fds[2]) noexcept;

// Forces a file's written data to stable storage: F_FULLFSYNC on macOS, where a plain fsync only
// reaches the drive's cache (falling back to fsync on file systems without it), fsync on Linux.
// Interrupted calls are retried. 0, or -1 with errno.
int full_flush(int fd) noexcept;

// ---- walking a directory tree ---------------------------------------------------------------

// Opens the directory `name` inside the directory `dirfd` for search only: enough for the *at
// calls below it and for "..", without read permission on it (O_PATH on Linux; O_SEARCH on macOS
// where its headers have it, else for reading). Never follows a symbolic link in its place
// (ENOTDIR or ELOOP). fd or -1 with errno.
int open_directory_for_search(int dirfd, const char* name) noexcept;

// Opens the directory `name` inside the directory `dirfd` for search only, as above, without
// following a symbolic link in its place (ELOOP or ENOTDIR) and without entering another mount:
// EXDEV when `name` is a mount point, bind mounts of the same file system included. Linux:
// openat2's RESOLVE_NO_XDEV; where that call is missing or refused, a device, a mount-root mark
// (statx) or a mount id (name_to_handle_at, else /proc/self/fdinfo) that differs from dirfd's,
// and ENOTSUP when none of them can tell. macOS: a device or a file system (fstatfs) that
// differs from dirfd's. fd or -1 with errno.
int open_directory_same_mount(int dirfd, const char* name) noexcept;

// Whether the entry `name` of the directory `dirfd`, not followed, is a mount point (a file can
// be bind-mounted too): 1 or 0, or -1 with errno. Linux: statx's mount-root mark, else a device
// or a mount id that differs from dirfd's, and ENOTSUP when none of them can tell. macOS: a
// device that differs from dirfd's.
int is_mount_point(int dirfd, const char* name) noexcept;

// The ways the two calls above tell a mount point, for tests that run them as on a kernel that
// lacks some (Linux only; macOS has none of these).
enum MountCheck : unsigned {
    kMountCheckOpenat2 = 1,         // openat2 with RESOLVE_NO_XDEV (Linux 5.6)
    kMountCheckRootMark = 2,        // statx's STATX_ATTR_MOUNT_ROOT (Linux 5.8)
    kMountCheckHandleMountId = 4,   // name_to_handle_at's mount id (file systems with file handles)
    kMountCheckProcMountId = 8,     // mnt_id in /proc/self/fdinfo (Linux 3.15, /proc mounted)
};

// For tests only: the calls above act as if the checks in `missing` (MountCheck bits) did not
// exist, for the whole process, until it is called again (0: every check there is).
void set_missing_mount_checks_for_testing(unsigned missing) noexcept;

// ---- texts ----------------------------------------------------------------------------------

// A signal's name without "SIG" ("TERM" for SIGTERM), or nullptr for a number that names no
// standard signal (real-time signals included).
const char* signal_abbrev(int sig) noexcept;

// The same from a fixed table of the standard signals (numbers from this system's headers): what
// signal_abbrev gives where the C library has no sigabbrev_np.
const char* standard_signal_abbrev(int sig) noexcept;

// The C library's description of an errno value ("No such file or directory"); never empty.
std::string error_description(int err);

// ---- allocator ----------------------------------------------------------------------------

// Hands the free pages of every malloc arena back to the system (glibc's malloc_trim); a no-op
// where the C library has no such call.
void trim_heap() noexcept;

// Caps the number of malloc arenas (glibc's M_ARENA_MAX); a no-op where the C library has none.
void limit_heap_arenas(int count) noexcept;

}  // namespace ostrad::platform
