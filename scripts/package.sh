#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what is missing, builds a release into build-deb/ with Debian's
# compiler and linker flags (dpkg-buildflags, all hardening on; they alone
# choose the optimisation, so DEB_BUILD_OPTIONS=noopt works, and nostrip
# keeps the symbols) and makes the Debian package
# build-deb/varnoki_VERSION_ARCH.deb with CPack. Install it with:
#     sudo apt-get install ./build-deb/varnoki_*.deb
# With --debian it builds the source package of debian/ instead, with
# dpkg-buildpackage in a copy of the tree, and puts it and its binary
# packages varnoki and varnoki-tally (and their -dbgsym) into build-debian/:
#     sudo apt-get install ./build-debian/varnoki_*.deb ./build-debian/varnoki-tally_*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

debian=0
for arg in "$@"; do
    case $arg in
    --debian) debian=1 ;;
    *) echo "usage: scripts/package.sh [--debian]" >&2; exit 64 ;;
    esac
done

if [[ $debian -eq 1 ]]; then
    # What debian/control's Build-Depends name; with nocheck in
    # DEB_BUILD_OPTIONS the build profile of that name leaves out the
    # tests' ones.
    ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" "${VARNOKI_DEBIAN_PACKAGES[@]}"
    if [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then
        export DEB_BUILD_PROFILES="${DEB_BUILD_PROFILES:+$DEB_BUILD_PROFILES }nocheck"
    else
        ensure_packages libgtest-dev libgmock-dev python3 bzip2 xz-utils zstd tabix
    fi
    "$VARNOKI_ROOT/packaging/debian-build.sh" "$VARNOKI_ROOT/build-debian"
    exit
fi

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" "${VARNOKI_PACKAGE_PACKAGES[@]}"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
strip=ON
[[ " ${DEB_BUILD_OPTIONS:-} " != *" nostrip "* ]] || strip=OFF
configure_and_build "$VARNOKI_ROOT/build-deb" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_DISTRO_FLAGS=ON \
    -DVARNOKI_PACKAGE_STRIP=$strip -DVARNOKI_BUILD_TESTS=OFF -DVARNOKI_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
cmake --build "$VARNOKI_ROOT/build-deb" --target package
ls "$VARNOKI_ROOT"/build-deb/varnoki_*.deb
