// The tree's own lifetime checks (ostrad_tidy_module.cpp), for the two ways they run: as a
// clang-tidy module, and inside the compile (lifetimes_plugin.cpp).
#pragma once

namespace clang::tidy {
class ClangTidyCheckFactories;
}

namespace ostrad_tidy {

// Registers ostrad-coawait-temporary and ostrad-awaitable-reference-temporary.
void add_own_checks(clang::tidy::ClangTidyCheckFactories& factories);

}  // namespace ostrad_tidy
