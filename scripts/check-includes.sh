#!/usr/bin/env bash
# The layering of src/, checked on the sources themselves (no build needed). The linker sees a
# component's use of another only through symbols, so an include of a header-only piece of a
# folder that the component may not use would pass the build unnoticed.
#
# Two rules, for every file under src/<folder>/ (its detail/ subfolder included):
#   1. Every #include "<other>/..." (or <other/...>), where <other> is a folder of src/, names the
#      file's own folder or the folder of a component that the folder's CMakeLists.txt declares as
#      a dependency (DEPS ostrad_<name> of an ostrad_component call), directly or through the
#      dependencies of that component in turn: what the build lets the folder link against, and
#      nothing else.
#   2. A public header (one outside detail/) includes no detail/ header, of its own folder or
#      another: what a detail/ header declares stays out of every folder's face.
# Prints each violation as "file:line: ..." and exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A is_folder   # folder of src/ -> 1
declare -A folder_of   # component name (without ostrad_) -> the folder that declares it
declare -A deps_of     # component name -> its declared ostrad_ dependencies (names without ostrad_)
declare -A components  # folder -> the components it declares

for dir in src/*/; do
    dir=${dir%/}
    is_folder[${dir#src/}]=1
done

for cml in src/*/CMakeLists.txt; do
    folder=${cml#src/}
    folder=${folder%/CMakeLists.txt}
    # Each ostrad_component(...) call on one line of its own, comments dropped.
    while read -r name rest; do
        [ -n "$name" ] || continue
        folder_of[$name]=$folder
        components[$folder]+=" $name"
        deps_of[$name]=""
        read -ra words <<<"$rest"
        in_deps=0
        for word in "${words[@]}"; do
            case $word in
                DEPS) in_deps=1 ;;
                SOURCES) in_deps=0 ;;
                ostrad_*) if [ $in_deps = 1 ]; then deps_of[$name]+=" ${word#ostrad_}"; fi ;;
            esac
        done
    done < <(sed 's/#.*//' "$cml" | tr '\n' ' ' | grep -o 'ostrad_component([^)]*)' |
             sed -E 's/^ostrad_component\(\s*//; s/\)$//')
done

failures=0
fail() {
    echo "$1"
    failures=$((failures + 1))
}

for c in "${!deps_of[@]}"; do
    for dep in ${deps_of[$c]}; do
        if [ -z "${folder_of[$dep]:-}" ]; then
            fail "src/${folder_of[$c]}/CMakeLists.txt: ostrad_$c depends on ostrad_$dep, which no folder of src/ declares"
        fi
    done
done

# The folders each folder may include from: its own and those of every component its components
# reach through their dependencies.
declare -A allowed
for folder in "${!is_folder[@]}"; do
    declare -A seen=()
    queue=()
    for c in ${components[$folder]:-}; do queue+=(${deps_of[$c]}); done
    folders=" $folder "
    while [ ${#queue[@]} -gt 0 ]; do
        c=${queue[0]}
        queue=("${queue[@]:1}")
        [ -z "${seen[$c]:-}" ] || continue
        seen[$c]=1
        [ -n "${folder_of[$c]:-}" ] || continue  # reported above
        folders+="${folder_of[$c]} "
        queue+=(${deps_of[$c]})
    done
    unset seen
    allowed[$folder]=$folders
done

# file:line:included-path for every include of a path with a folder in it.
while IFS=: read -r file line included; do
    rest=${file#src/}
    folder=${rest%%/*}
    top=${included%%/*}
    if [ -n "${is_folder[$top]:-}" ] && [[ ${allowed[$folder]} != *" $top "* ]]; then
        fail "$file:$line: includes \"$included\", but src/$folder/CMakeLists.txt declares no dependency that leads to src/$top"
    fi
    if [[ $file == *.hpp && $file != */detail/* && $included == */detail/* ]]; then
        fail "$file:$line: a public header includes the detail header \"$included\""
    fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' '^\s*#\s*include\s*["<][^">]+/[^">]+[">]' src |
         sed -E 's/^([^:]+):([0-9]+):\s*#\s*include\s*["<]([^">]+)[">].*/\1:\2:\3/')

if [ "$failures" -gt 0 ]; then
    echo "check-includes: $failures violation(s): declare the dependency in the folder's CMakeLists.txt," \
         "or include something else" >&2
    exit 1
fi
echo "check-includes: every include under src/ stays within its folder's declared dependencies"
