#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real program on a real X server, driven as a user would:
#  1. Ctrl+O, the path typed into the open dialog, the field picked in the
#     chooser with the keyboard: the report shows its two bars, largest on top;
#  2. two files dragged from another program and dropped on the main window:
#     two more choosers, one after the other, and two more reports;
#  3. "終了(&X)" from the keyboard ends the program.
# The bars are found in screenshots by their exact lengths (bars.py).
#
#   desktop_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]
#
# Exit status 0 on success, 77 (skipped) without xvfb-run, xdotool or
# ImageMagick, 1 on failure. The screenshots are kept in ARTIFACT_DIR.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -lt 2 ]]; then
        echo "usage: desktop_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]" >&2
        exit 64
    fi
    on_x_server 300 1600x1200 xdotool import python3 -- "$@"
fi
shift

varnoki=$1
dragsource=$2
artifacts=${3:-}
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# Fixtures. Fields: date time cs-method cs-uri-stem; cs-uri-stem is the 4th.
mkdir "$work/logs"
log() {
    local file=$1
    shift
    {
        printf '#Software: e2e\r\n#Fields: date time cs-method cs-uri-stem\r\n'
        local uri
        for uri in "$@"; do
            printf '2024-01-01 00:00:00 GET %s\r\n' "$uri"
        done
        printf '2024-01-01 00:00:00 POST /posted\r\n'
    } >"$work/logs/$file"
}
log keyboard.log /a /b /a /a   # /a 75 %, /b 25 %: bars of 180 and 60 pixels
log single.log /only /only     # 100 %: frame and bar, 241 pixels
log halves.log /x /y           # 50 % each: 120 pixels

# Start-up: the main window comes up with its caption.
start_varnoki "$varnoki"
[[ "$(xdotool getwindowname "$main")" == "MDI アプリケーション" ]] ||
    fail "main window caption: $(xdotool getwindowname "$main")"

# 1. Ctrl+O, the name typed into the dialog, the fourth field.
open_by_keyboard "$work/logs/keyboard.log"
pick_field 4
expect_bars "keyboard.log" --ordered 180:5 60:5

# 2. Two files dragged from another program onto the main window.
drag_onto_main 1350 1000 "$work/logs/single.log" "$work/logs/halves.log"
pick_field 4
pick_field 4
drag_ended

# Side by side, all three reports are in view.
focus_window "$main"
xdotool key alt+w
sleep 0.5
xdotool key v
expect_bars "three-reports" 180:5 60:5 241:10 120:10

# "終了(&X)" ends the program at once, report windows and all.
focus_window "$main"
xdotool key alt+f
sleep 0.5
xdotool key x
ended() { ! kill -0 "$varnoki_pid" 2>/dev/null; }
wait_for "the program to end" ended
status=0
wait "$varnoki_pid" || status=$?
echo "varnoki ended with status $status"

echo "PASS"
