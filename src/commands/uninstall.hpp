// `ostrad uninstall`: the report of what the daemon left on the host (configuration file, key
// file, data directory), removed only with `--yes`, and the removal helpers behind it.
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

// The entry that `path` names, for judging and removing it: `path` with its "." components and
// repeated or trailing separators dropped, lexically ("data/link/." and "data/link/" name the link
// "data/link", where the system would follow the link because of the ending). ".." stays.
std::filesystem::path entry_path(const std::filesystem::path& path);

// Why `uninstall --yes` must not remove `path`: the text of the refusal when its entry is a
// directory that is the file-system root, a home directory (HOME, the effective user's entry in
// the user database, and under sudo the invoking user's from SUDO_USER and SUDO_UID) or a
// directory above one of them, however spelled; else nothing. A link is never refused: removing it
// leaves what it points to.
std::optional<std::string> removal_refusal(const std::filesystem::path& path);

// Removes the entry of `path` (entry_path) without following symbolic links: a link is removed as
// a link, a directory with everything below it, never leaving the tree through a link.
expected<void, OsError> remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace ostrad
