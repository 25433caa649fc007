// `ostrad uninstall`: the report of what the daemon left on the host (configuration file, key
// file, data directory), removed only with `--yes`.
//
// Every item is opened once, component by component from "/" without following a symbolic link
// (a link on the way is followed only when nobody but root and this user can have put it there;
// the folders on the way are opened for search only), judged on what was opened, and removed
// relative to the descriptors held: the configuration and key files only as regular files or
// links (a link that leads nowhere at the key's place included), the data directory with
// everything below it, at any depth with a few descriptors, never following a link and never
// entering another mount (where the system cannot tell a mount point, nothing is entered).
// Refused, whatever the flags (so that the plan and the real run agree): "/", every account's
// home directory and the directories above one, the system's own folders and those above them,
// whatever lies inside /usr (but /usr/local), /etc, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys,
// /System or /private/etc and the folders of /var itself, the folders holding this program, an
// item that is a mount point or a data directory that holds one, a directory where a file is
// expected and a device, pipe or socket in a file's place. A refusal is the command's error,
// given before anything is removed. Every path shown has its control characters escaped.
#pragma once

#include "common/errors.hpp"
#include "common/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ostrad {

// The `uninstall` report; removes files only with `yes` and without `dry_run`.
// `fallback` names the data directory offered when the configuration does not load.
expected<std::string, DaemonError> build_uninstall_report(const std::filesystem::path& config_path, bool yes,
                                                          bool dry_run, const DefaultDirs& fallback);

// What `uninstall` says of `path` as a data directory, judged as the command judges one, without
// removing anything: the text of its refusal (or of the error that stops it), or nothing when it
// may be removed or does not exist.
std::optional<std::string> removal_refusal(const std::filesystem::path& path);

}  // namespace ostrad
