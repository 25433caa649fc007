// How the commands show and probe the paths of a configuration.
#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace ostrad {

// A path in its display form: bytes that are not UTF-8 become replacement characters.
inline std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Whether the status of `p` can be read, following symbolic links (a dangling link does not
// exist); any failure counts as absent.
inline bool exists_following_links(const std::filesystem::path& p) {
    auto c_path = path_c_str(p);
    struct stat st{};
    return c_path && ::stat(*c_path, &st) == 0;
}

}  // namespace ostrad
