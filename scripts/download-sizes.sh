#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what a fresh Debian 12 downloads for scripts/run.sh,
# scripts/test.sh, the source package's build and the binary packages: it
# makes a minimal bookworm root with debootstrap (variant minbase, the base
# of Debian's container images) in a temporary folder, points its apt at
# bookworm, bookworm-updates and bookworm-security as the installer does,
# and asks apt inside it, with the flags the scripts use, which packages it
# would fetch; the figures are the count of those packages and the sum of
# the sizes apt prints (MB = 10^6 bytes). Nothing is installed in the root.
# Needs root, debootstrap and the network; it is not one of the tests.
#   scripts/download-sizes.sh [--root DIR] [DEB...]
# --root DIR keeps the root in DIR (made there once, reused later); DEBs
# (the binary packages) are measured as `apt-get install ./DEB...` with and
# without the recommended packages.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

root='' keep=0 debs=()
while [[ $# -gt 0 ]]; do
    case $1 in
    --root) root=$2 keep=1; shift 2 ;;
    -*) echo "usage: scripts/download-sizes.sh [--root DIR] [DEB...]" >&2; exit 64 ;;
    *) debs+=("$(realpath "$1")"); shift ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then
    echo "error: debootstrap and chroot need root" >&2
    exit 1
fi
ensure_packages debootstrap
mirror=${VARNOKI_MIRROR:-http://deb.debian.org/debian}
security=${VARNOKI_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
if [[ -z $root ]]; then
    root=$(mktemp -d)
fi
cleanup() {
    [[ $keep -eq 1 ]] || rm -rf --one-file-system "$root"
}
trap cleanup EXIT

if [[ ! -f $root/etc/debian_version ]]; then
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
        { cat "$root.debootstrap.log" >&2; exit 1; }
    rm -f "$root.debootstrap.log"
fi
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
chroot "$root" apt-get update -qq
chroot "$root" apt-get clean
base=$(chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')
echo "fresh root: bookworm minbase, $base packages installed"

# measure LABEL APT-GET-ARGS...: prints the packages apt would download and
# their size.
measure() {
    local label=$1
    shift
    local uris
    uris=$(chroot "$root" apt-get install --print-uris -qq "$@") ||
        { echo "error: apt-get install $* failed in the root" >&2; return 1; }
    grep "^'http" <<<"$uris" | awk -v label="$label" \
        '{ n++; bytes += $3 } END { printf "%-52s %4d packages %7.1f MB\n", label, n, bytes / 1e6 }'
}

# The flags of ensure_packages in scripts/lib.sh.
flags=(-y --no-install-recommends)
measure "scripts/run.sh" "${flags[@]}" "${VARNOKI_BUILD_PACKAGES[@]}"
measure "scripts/test.sh" "${flags[@]}" "${VARNOKI_BUILD_PACKAGES[@]}" "${VARNOKI_TEST_PACKAGES[@]}"
measure "scripts/package.sh" "${flags[@]}" "${VARNOKI_BUILD_PACKAGES[@]}" \
    "${VARNOKI_PACKAGE_PACKAGES[@]}"
# What building the source package needs: build-essential and the
# Build-Depends of debian/control without the test-only ones (nocheck).
build_depends=$(sed -n '/^Build-Depends:/,/^[^ ]/p' "$VARNOKI_ROOT/debian/control" |
    sed '1s/^Build-Depends://; /^[^ ]/d' | tr ',' '\n' | grep -v '<!nocheck>' |
    sed 's/([^)]*)//; s/^ *//; s/ *$//' | grep -v '^$' | sed 's/^debhelper-compat.*/debhelper/')
# shellcheck disable=SC2086
measure "dpkg-buildpackage (Build-Depends, nocheck)" "${flags[@]}" build-essential $build_depends

if [[ ${#debs[@]} -gt 0 ]]; then
    mkdir -p "$root/tmp/debs"
    cp "${debs[@]}" "$root/tmp/debs/"
    names=()
    for deb in "${debs[@]}"; do
        names+=("/tmp/debs/$(basename "$deb")")
    done
    list=$(printf '%s ' "${debs[@]##*/}")
    measure "apt-get install ${list% }" -y "${names[@]}"
    measure "  the same, --no-install-recommends" -y --no-install-recommends "${names[@]}"
fi
