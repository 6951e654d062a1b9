#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A log whose server restarted with one more field, on a real X server: the
# chooser offers the field the second #Fields: directive adds (the fifth,
# after the four of the first), and the report counts it on the lines below
# that directive. The bars are found in a screenshot by their exact lengths
# (bars.py).
#
#   directives_test.sh VARNOKI [ARTIFACT_DIR]
#
# Exit status 0 on success, 77 (skipped) without xvfb-run, xdotool or
# ImageMagick, 1 on failure. The screenshots are kept in ARTIFACT_DIR.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -lt 1 ]]; then
        echo "usage: directives_test.sh VARNOKI [ARTIFACT_DIR]" >&2
        exit 64
    fi
    on_x_server 200 1600x1200 xdotool import python3 -- "$@"
fi
shift

varnoki=$1
artifacts=${2:-}
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# By cs-host (the fifth name): a.example 3, b.example 1, 75 % and 25 %, bars
# of 180 and 60 pixels. By cs-uri-stem the rows would be /a 4 and /b 2 (66 %
# and 33 %, 158 and 79 pixels); the lines above the second directive, which
# does not name cs-host, add nothing.
mkdir "$work/logs"
{
    printf '#Software: e2e\r\n#Fields: date time cs-method cs-uri-stem\r\n'
    printf '2024-01-01 00:00:00 GET /a\r\n2024-01-01 00:00:01 GET /b\r\n'
    printf '#Software: e2e\r\n#Fields: date time cs-method cs-uri-stem cs-host\r\n'
    printf '2024-01-01 08:00:00 GET /a a.example\r\n'
    printf '2024-01-01 08:00:01 GET /a a.example\r\n'
    printf '2024-01-01 08:00:02 POST /b b.example\r\n'
    printf '2024-01-01 08:00:03 GET /a a.example\r\n'
    printf '2024-01-01 08:00:04 GET /b b.example\r\n'
} >"$work/logs/restarted.log"

start_varnoki "$varnoki"
open_by_keyboard "$work/logs/restarted.log"
pick_field 5
expect_bars "restarted.log" --ordered 180:5 60:5
echo "PASS"
