# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The X server of the real-window scripts (sourced). A script runs twice:
# first as started, when on_x_server checks the tools and runs it again under
# xvfb-run, then inside that X server with "--inside" before its arguments:
#
#   source "$here/xserver.sh"
#   if [[ "${1:-}" != --inside ]]; then
#       ...check the arguments...
#       on_x_server SECONDS WIDTHxHEIGHT [TOOL...] -- ARG...
#   fi
#   shift
#
# The X server is a private one (-a: the first free display, no TCP) with a
# key repeat delay of a minute (on a loaded machine a late key release would
# otherwise repeat a typed letter) that does not reset when its last client
# leaves: a script that ends one program before it starts the next would
# otherwise see the next one refused while the server starts over.

# on_x_server SECONDS WIDTHxHEIGHT [TOOL...] -- ARG...: exits 77 (skipped)
# where xvfb-run, xauth or a TOOL is missing; else runs this script as
# "SCRIPT --inside ARG..." on a fresh Xvfb screen of that size (24 bits),
# ended after SECONDS. Does not return.
on_x_server() {
    local seconds=$1 geometry=$2
    shift 2
    local tools=(xvfb-run xauth)
    while [[ $# -gt 0 && $1 != -- ]]; do
        tools+=("$1")
        shift
    done
    shift
    local tool
    for tool in "${tools[@]}"; do
        if ! command -v "$tool" >/dev/null; then
            echo "skipped: $tool is not installed" >&2
            exit 77
        fi
    done
    exec timeout "$seconds" xvfb-run -a \
        -s "-screen 0 ${geometry}x24 -nolisten tcp -noreset -ardelay 60000" \
        "$0" --inside "$@"
}
