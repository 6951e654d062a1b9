#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package and the binary packages of debian/ with
# dpkg-buildpackage, in a copy of the tree in a temporary folder (the tree
# itself stays as it is), and puts what it made into OUTDIR: the .dsc, the
# upstream tarball varnoki_VERSION.orig.tar.xz, the .debian.tar.xz, the
# .debs (varnoki, varnoki-tally and their -dbgsym), .buildinfo and .changes.
#   packaging/debian-build.sh OUTDIR [dpkg-buildpackage options]
# The copy holds the files git tracks or would track (as they are in the
# working tree, changes included), or, outside a git checkout, the tree
# without its build folders. The upstream tarball is made from that copy
# without debian/, with the changelog's date on every file, so the same tree
# gives the same bytes. DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES are passed
# on (nocheck skips the tests, parallel=N sets the jobs).
set -euo pipefail
if [[ $# -lt 1 ]]; then
    echo "usage: packaging/debian-build.sh OUTDIR [dpkg-buildpackage options]" >&2
    exit 64
fi
out=$1
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

source=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}
epoch=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Timestamp)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/$source-$upstream
mkdir "$tree"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked and untracked-but-not-ignored files; a tracked file deleted
    # in the working tree is left out.
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        (cd "$root" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        tar -C "$root" --null -T - -cf - | tar -C "$tree" -xf -
else
    tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . |
        tar -C "$tree" -xf -
fi

tar -C "$work" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode='go-w' --exclude="$source-$upstream/debian" -cf - "$source-$upstream" |
    xz -6 -T1 >"$work/${source}_$upstream.orig.tar.xz"

# Compiled as a distribution's build machine compiles it, without the
# compiler cache that CMakeLists.txt uses where it finds one: with a base
# directory ccache writes relative source paths into the debug information,
# so the packages would depend on the cache's settings, and without one a
# copy in a fresh temporary folder never hits the cache anyway.
export CCACHE_DISABLE=1
unset CCACHE_BASEDIR

(cd "$tree" && dpkg-buildpackage -us -uc "$@") >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log" >&2
    echo "error: dpkg-buildpackage failed (last lines above)" >&2
    exit 1
}
rm -rf "$out"
mkdir -p "$out"
cp "$work/build.log" "$out/"
find "$work" -maxdepth 1 -type f \( -name '*.dsc' -o -name '*.tar.*' -o -name '*.deb' \
    -o -name '*.buildinfo' -o -name '*.changes' \) -exec cp {} "$out/" \;
ls "$out"
