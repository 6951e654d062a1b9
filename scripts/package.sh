#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what is missing, builds a release into build-deb/ with Debian's
# compiler and linker flags (dpkg-buildflags, all hardening on) and makes the
# Debian package build-deb/varnoki_VERSION_ARCH.deb with CPack. Install it
# with:  sudo apt-get install ./build-deb/varnoki_*.deb
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" "${VARNOKI_PACKAGE_PACKAGES[@]}"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
configure_and_build "$VARNOKI_ROOT/build-deb" -DCMAKE_BUILD_TYPE=Release \
    -DVARNOKI_BUILD_TESTS=OFF -DVARNOKI_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
cmake --build "$VARNOKI_ROOT/build-deb" --target package
ls "$VARNOKI_ROOT"/build-deb/varnoki_*.deb
