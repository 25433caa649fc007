// How the commands show and probe the paths of a configuration.
#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace ostrad {

// A path as the commands show it: its display form (bytes that are not UTF-8 become replacement
// characters), with control, format and separator characters escaped.
inline std::string display_path(const std::filesystem::path& p) { return display_path_text(p.native()); }

// Whether the status of `p` can be read, following symbolic links (a dangling link does not
// exist); any failure counts as absent.
inline bool exists_following_links(const std::filesystem::path& p) {
    auto c_path = path_c_str(p);
    struct stat st{};
    return c_path && ::stat(*c_path, &st) == 0;
}

}  // namespace ostrad
