#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The MDI frame's keys and the hint line on a real X server:
#  1. three names dropped from another program (no such files: three empty
#     reports, no chooser); the first report is maximized by a double click on
#     its title bar, so the main window's title names the active report;
#     Ctrl+F6 goes to the report behind, Ctrl+Shift+F6 to the one at the back,
#     Ctrl+F4 closes the active one and the one behind it becomes active;
#  2. a menu-bar title that the mouse only hovers over leaves the hint line
#     empty; once its menu is open the hint shows.
#
#   mdi_keys_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]
#
# Exit status 0 on success, 77 (skipped) without xvfb-run, xdotool or
# ImageMagick, 1 on failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -lt 2 ]]; then
        echo "usage: mdi_keys_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]" >&2
        exit 64
    fi
    on_x_server 200 1600x1200 xdotool import -- "$@"
fi
shift

varnoki=$1
dragsource=$2
artifacts=${3:-}
# shellcheck source=desktop.sh
source "$here/desktop.sh"

title() { xdotool getwindowname "$main"; }
title_is() { [[ "$(title)" == "$1" ]]; }
# expect_active NAME: the maximized active report is $work/NAME.
expect_active() {
    wait_for "report $1 to be active (title: $(title))" title_is "MDI アプリケーション - [$work/$1]"
}

# Dark pixels in the hint line (the main window's status bar, left part).
hint_ink() {
    import -window root -crop "400x16+$((main_x + 4))+$((main_y + main_h - 19))" +repage -depth 8 txt:- |
        awk -F'[(),]' 'NR > 1 && $2 < 90 && $3 < 90 && $4 < 90 { n++ } END { print n + 0 }'
}
hint_empty() { [[ $(hint_ink) -eq 0 ]]; }
hint_shown() { [[ $(hint_ink) -gt 20 ]]; }

start_varnoki "$varnoki"
focus_window "$main"

# 1. Three names dragged from another program onto the main window.
drag_onto_main 1350 1000 "$work/one" "$work/two" "$work/three"
drag_ended
sleep 1

# The first report lies at the workspace's top left, its title bar just below
# the menu bar and uncovered by the later ones; a double click there
# maximizes it. The menu bar's height is the style's: try a few rows.
focus_window "$main"
for ((dy = 22; dy <= 52; dy += 3)); do
    title_is "MDI アプリケーション - [$work/one]" && break
    xdotool mousemove $((main_x + 420)) $((main_y + dy)) click --repeat 2 --delay 80 1
    sleep 0.5
done
expect_active one
focus_window "$main"

xdotool key ctrl+F6
expect_active three
xdotool key ctrl+shift+F6
expect_active one
xdotool key ctrl+F4
expect_active three
if [[ -n $artifacts ]]; then
    import -window root "$artifacts/mdi-keys.png"
fi

# 2. The hint line. Opened, the File menu shows its title's hint.
xdotool mousemove $((main_x + 25)) $((main_y + 10)) click 1
wait_for "the File menu's hint" hint_shown
xdotool key Escape
sleep 0.3
xdotool key Escape
wait_for "the hint line to empty" hint_empty
# Away and back: the title is only hovered now.
xdotool mousemove $((main_x + main_w / 2)) $((main_y + main_h / 2))
sleep 0.5
xdotool mousemove $((main_x + 25)) $((main_y + 10))
sleep 1
hint_empty || fail "a hovered menu-bar title shows a hint ($(hint_ink) dark pixels)"
xdotool mousemove $((main_x + main_w / 2)) $((main_y + main_h / 2))
sleep 0.5
hint_empty || fail "the workspace shows a hint"

echo "PASS"
