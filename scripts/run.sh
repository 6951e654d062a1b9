#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up what is missing, builds the program and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}"
if [[ -f "$VARNOKI_ROOT/build/build.ninja" ]]; then
    # A tree that scripts/test.sh (or an earlier run) configured: build the
    # program in it as it is, instead of configuring it anew and rebuilding all.
    cmake --build "$VARNOKI_ROOT/build" --target varnoki varnoki-tally -j "$(nproc)"
else
    configure_and_build "$VARNOKI_ROOT/build" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
        -DVARNOKI_BUILD_BENCH=OFF
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    # Root needs no sudo, and a system without sudo may have none to offer.
    install_xvfb="apt-get install xvfb"
    [[ $(id -u) -eq 0 ]] || install_xvfb="sudo $install_xvfb"
    cat >&2 <<MSG
VARNOKI is a desktop program and no display was found (DISPLAY and WAYLAND_DISPLAY are unset).
Run this command from a desktop session, or over ssh -X, or under a virtual X server:
    $install_xvfb && xvfb-run -a scripts/run.sh
The command-line tally works anywhere:
    build/bin/varnoki-tally examples/sample-u_ex.log cs-uri-stem
MSG
    exit 1
fi
exec "$VARNOKI_ROOT/build/bin/varnoki"
