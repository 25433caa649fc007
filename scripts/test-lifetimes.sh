#!/usr/bin/env bash
# The lifetime check's own test (a CI phase after the check): it must fail on a finding in each
# folder it covers, also when reached through a symlink to the checkout, and pass again once the
# finding is gone.
#
# In each of src/, tests/, bench/ and fuzz/ the smallest source gets a coroutine appended that
# keeps a reference to a temporary (ostrad-awaitable-reference-temporary); scripts/check-lifetimes.sh
# must then fail and name that file. Where the build loads the lifetime plugin, a file compiled
# while .clang-tidy turned that check off must fail to compile once it is on again (neither the
# build nor ccache may keep what was compiled under the old settings). Each file is put back as it
# was, whatever happens (an interrupt included). This edits the checkout in place while it runs:
# CI runs it in a fresh clone; a developer needs it only after changing the check.
#
# Usage: scripts/test-lifetimes.sh [build-dir]   (default: build, configured and built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd -P)"
build="$(cd "${1:-$root/build}" && pwd -P)"
db="$build/compile_commands.json"

work=$(mktemp -d)
# The files changed so far (below the checkout), each with its copy in $work. A file is entered
# only once its copy is whole, so that an interrupt never puts back half a file.
declare -A saved=()
copies=0
save() {
    copies=$((copies + 1))
    cp -p "$root/$1" "$work/saved.$copies"
    saved[$1]="$work/saved.$copies"
}
# Puts every changed file back as it was; a source ends up newer than before, since its object
# may have been compiled from the changed file.
restore() {
    local file
    for file in "${!saved[@]}"; do
        cp -p "${saved[$file]}" "$root/$file" || return 1
        if [[ $file == *.cpp ]]; then touch "$root/$file"; fi
        unset "saved[$file]"
    done
}
trap 'if restore; then rm -rf "$work"; else echo "test-lifetimes: files not put back; their copies are in $work" >&2; fi' EXIT

failures=0
fail() {
    echo "test-lifetimes: FAILED: $*" >&2
    failures=$((failures + 1))
}

# mutate <source>: appends to <source> (below the checkout) a coroutine whose awaitable keeps a
# reference to a temporary.
mutate() {
    cat >>"$root/$1" <<'EOF'

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace lifetime_mutant {
boost::asio::awaitable<int> take(const std::string& s);
boost::asio::awaitable<int> run() {
    auto dangling = take(std::string("mutant"));
    co_return co_await std::move(dangling);
}
}  // namespace lifetime_mutant
EOF
}

# smallest <folder>: the smallest C++ source in <folder> of the checkout.
smallest() {
    (cd "$root" && find "$1" -name '*.cpp' -printf '%s %p\n' | sort -n | head -n 1 | cut -d' ' -f2)
}

# run_mutant <checkout> <source>: mutates <source> (a path below the physical checkout), runs the
# check through <checkout> and expects it to fail naming the source.
run_mutant() {
    local checkout=$1 source=$2 rc=0
    save "$source"
    mutate "$source"
    bash "$checkout/scripts/check-lifetimes.sh" "$checkout/${build#"$root"/}" >"$work/out" 2>&1 || rc=$?
    restore
    if [ "$rc" -ne 1 ]; then
        fail "a mutant in $source (through $checkout): exit status $rc, not 1"
        tail -n 5 "$work/out" | sed 's/^/  /' >&2
    elif ! grep -qE "$source:[0-9]+:[0-9]+: error: .*\[ostrad-awaitable-reference-temporary\]" "$work/out"; then
        fail "a mutant in $source (through $checkout): the check failed without naming it"
        tail -n 5 "$work/out" | sed 's/^/  /' >&2
    else
        echo "test-lifetimes: a mutant in $source fails the check (through $checkout)"
    fi
}

case "$build" in
    "$root"/*) ;;
    *) echo "test-lifetimes: the build directory must lie inside the checkout" >&2; exit 2 ;;
esac

for folder in src tests bench fuzz; do
    source=$(smallest "$folder")
    [ -n "$source" ] || { fail "no source in $folder/"; continue; }
    run_mutant "$root" "$source"
done

# A check turned off in .clang-tidy, a file compiled with a finding for it, the check turned on
# again: the file's next compile must fail. One object is built, not the whole check.
if grep -qF -- "-fplugin=$build/tidy/libostrad_lifetimes.so" "$db"; then
    source=$(smallest fuzz)
    config=fuzz/.clang-tidy
    object=$(python3 - "$db" "$root/$source" <<'EOF'
import json, os, shlex, sys
for e in json.load(open(sys.argv[1])):
    if os.path.realpath(os.path.join(e["directory"], e["file"])) == sys.argv[2]:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        print(args[args.index("-o") + 1])
        break
EOF
)
    save "$config"
    save "$source"
    mutate "$source"
    sed -i 's/^Checks: */&-ostrad-awaitable-reference-temporary,/' "$root/$config"
    if [ -z "$object" ] || ! grep -q -- '-ostrad-awaitable-reference-temporary' "$root/$config"; then
        fail "no object for $source in $db, or no Checks line in $config"
    elif ! cmake --build "$build" --target "$object" >"$work/out" 2>&1; then
        fail "$source does not compile with ostrad-awaitable-reference-temporary off in $config"
        tail -n 5 "$work/out" | sed 's/^/  /' >&2
    else
        sed -i 's/-ostrad-awaitable-reference-temporary,//' "$root/$config"
        if cmake --build "$build" --target "$object" >"$work/out" 2>&1; then
            fail "with the check on again in $config, $source compiles: it was not checked again"
        elif ! grep -qE "$source:[0-9]+:[0-9]+: error: .*\[ostrad-awaitable-reference-temporary\]" "$work/out"; then
            fail "with the check on again in $config, $source fails to compile without the finding"
            tail -n 5 "$work/out" | sed 's/^/  /' >&2
        else
            echo "test-lifetimes: turning a check on again in $config checks $source again"
        fi
    fi
    restore
else
    echo "test-lifetimes: the build does not load the lifetime plugin (clang-tidy reads .clang-tidy afresh): no test of a changed .clang-tidy"
fi

# Through a symlink to the checkout: the same findings, and the same files checked.
ln -s "$root" "$work/checkout"
source=$(smallest src)
run_mutant "$work/checkout" "$source"
clean=$(bash "$work/checkout/scripts/check-lifetimes.sh" "$work/checkout/${build#"$root"/}" 2>&1) || fail "the check fails on the clean tree through a symlink: $(tail -n 3 <<<"$clean")"
files=$(cd "$root" && find src tests bench fuzz -name '*.cpp' | wc -l)
if grep -q "no findings in $files files" <<<"$clean"; then
    echo "test-lifetimes: through a symlink the check covers all $files files"
else
    fail "through a symlink the check does not cover the $files files: $(tail -n 1 <<<"$clean")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "test-lifetimes: the check fails on a mutant in each folder and through a symlink"
