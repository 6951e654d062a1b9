#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The compiler flags of a packager's build: configured with Debian's flags
# for DEB_BUILD_OPTIONS=noopt and VARNOKI_DISTRO_FLAGS, every build type
# compiles with those flags (-O0) and nothing after them but -DNDEBUG;
# without the option a Release build keeps CMake's -O3.
#   distro_flags_test.sh CMAKE SOURCE-DIR WORK-DIR
set -u
cmake=$1 src=$2 work=$3
if ! command -v dpkg-buildflags >/dev/null; then
    echo "SKIP: dpkg-buildflags is not installed (package dpkg-dev)"
    exit 77
fi
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
cxxflags=$(DEB_BUILD_OPTIONS=noopt dpkg-buildflags --get CXXFLAGS)
mkdir -p "$work"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# configure NAME [cmake options]: prints the compile command of one source.
configure() {
    local dir=$work/$1
    shift
    rm -rf "$dir"
    CXXFLAGS=$cxxflags "$cmake" -S "$src" -B "$dir" "${generator[@]}" -DVARNOKI_BUILD_GUI=OFF \
        -DVARNOKI_BUILD_TESTS=OFF -DVARNOKI_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; return 1; }
    python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("/tally/main.cpp"):
        print(entry["command"])' "$dir/compile_commands.json"
}

for type in None Release RelWithDebInfo MinSizeRel; do
    command=$(configure "$type" -DCMAKE_BUILD_TYPE=$type -DVARNOKI_DISTRO_FLAGS=ON) || exit 1
    [[ -n $command ]] || { fail "$type: no compile command for tally/main.cpp"; continue; }
    # What the build type puts after the packager's flags.
    after=${command#*"$cxxflags"}
    [[ $after != "$command" ]] || fail "$type: the compile lacks the packager's flags: $command"
    grep -qE -- ' -(O[0-9s]|Ofast|g)( |$)' <<<"$after" &&
        fail "$type: flags after the packager's override them: $command"
    [[ $type == None ]] || grep -q -- ' -DNDEBUG' <<<"$after" ||
        fail "$type: -DNDEBUG is missing: $command"
done
command=$(configure release-own -DCMAKE_BUILD_TYPE=Release) || exit 1
grep -q -- ' -O3' <<<"$command" || fail "the project's own Release build lost -O3: $command"
[[ $failures -eq 0 ]]
