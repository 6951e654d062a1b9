#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what is missing, builds everything and runs every test: the
# analysis tests, the widget tests (offscreen) and the real-window tests
# (under Xvfb), and the Debian package with its metadata and man pages
# (lintian, appstreamcli, desktop-file-validate, man); then the whole suite
# again under the address, leak and undefined-behaviour sanitizers, without
# the package checks, which do not depend on how the code was compiled.
# --no-asan skips the second pass.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

asan=1
for arg in "$@"; do
    case $arg in
    --no-asan) asan=0 ;;
    *) echo "usage: scripts/test.sh [--no-asan]" >&2; exit 64 ;;
    esac
done

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" "${VARNOKI_TEST_PACKAGES[@]}"

# Qt wants a private runtime directory; CI has none.
if [[ -z "${XDG_RUNTIME_DIR:-}" || ! -d "${XDG_RUNTIME_DIR:-}" ]]; then
    export XDG_RUNTIME_DIR=$(mktemp -d)
    chmod 700 "$XDG_RUNTIME_DIR"
fi
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)

configure_and_build "$VARNOKI_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$VARNOKI_ROOT/build" --output-on-failure -j "$jobs"

if [[ $asan -eq 1 ]]; then
    configure_and_build "$VARNOKI_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug \
        "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" -DVARNOKI_BUILD_BENCH=OFF \
        -DVARNOKI_TEST_PACKAGING=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        LSAN_OPTIONS=suppressions=$VARNOKI_ROOT/tests/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$VARNOKI_ROOT/build-asan" --output-on-failure -j "$jobs"
fi
