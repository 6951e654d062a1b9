#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program under a window manager (Openbox) on a real X server, in the C
# locale:
#  1. the plain window title (WM_NAME) holds the title in an encoding window
#     managers decode (not UTF-8 bytes typed as Latin-1);
#  2. the field chooser's frame is centred over the main window's at its
#     first showing exactly as at the next ones;
#  3. the chooser confirmed from the keyboard, the report's top row has the
#     keyboard focus: Shift+End selects its text and Ctrl+C copies it;
#  4. with a row's text selected, the Edit menu opened with Alt+E copies it
#     with Down and Enter.
# Without Openbox only the first check runs.
#
#   window_manager_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]
#
# Exit status 0 on success, 77 (skipped) without xvfb-run, xdotool, xprop or
# ImageMagick, 1 on failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -lt 2 ]]; then
        echo "usage: window_manager_test.sh VARNOKI DRAGSOURCE [ARTIFACT_DIR]" >&2
        exit 64
    fi
    export LC_ALL=C LANG=C
    on_x_server 200 1600x1200 xdotool xprop import -- "$@"
fi
shift

varnoki=$1
dragsource=$2
artifacts=${3:-}
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# 1. WM_NAME, read as raw bytes: COMPOUND_TEXT (or UTF8_STRING) of the title.
start_varnoki "$varnoki"
wm_name=$(xprop -id "$main" -f WM_NAME 8x WM_NAME)
echo "$wm_name"
case $wm_name in
WM_NAME\(COMPOUND_TEXT\)*) ;;
WM_NAME\(UTF8_STRING\)*) ;;
*) fail "WM_NAME is not encoded for window managers: $wm_name" ;;
esac
decoded=$(LC_ALL=C.UTF-8 xprop -id "$main" WM_NAME)
[[ $decoded == 'WM_NAME(COMPOUND_TEXT) = "MDI アプリケーション"' ||
    $decoded == 'WM_NAME(UTF8_STRING) = "MDI アプリケーション"' ]] ||
    fail "WM_NAME reads as: $decoded"
kill "$varnoki_pid"
wait "$varnoki_pid" 2>/dev/null || true

if ! command -v openbox >/dev/null; then
    echo "PASS (WM_NAME only: openbox is not installed)"
    exit 0
fi
mkdir -p "$work/openbox"
HOME=$work/openbox openbox >"$work/openbox.out" 2>&1 &
pids+=($!)
wm_up() {
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || fail "openbox ended: $(cat "$work/openbox.out")"
    return 1
}
wait_for "the window manager" wm_up

printf '#Fields: date time cs-method cs-uri-stem\r\n2024-01-01 00:00:00 GET /only\r\n' \
    >"$work/one.log"
start_varnoki "$varnoki"
active_is() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]; }
wait_for "the main window to be active" active_is "$main"

# The centre of a window's frame, in half pixels (x y), from its client
# geometry and the frame extents the window manager set.
frame_centre() {
    local l r t b
    read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    xdotool getwindowgeometry --shell "$1" | awk -F= -v l="$l" -v r="$r" -v t="$t" -v b="$b" '
        /^X=/ {x = $2} /^Y=/ {y = $2} /^WIDTH=/ {w = $2} /^HEIGHT=/ {h = $2}
        END {print 2 * (x - l) + w + l + r, 2 * (y - t) + h + t + b}'
}

# open_chooser: Ctrl+O, the log's name, Enter; sets chooser to the new
# chooser once it is active and its place has settled.
open_chooser() {
    focus_window "$main"
    xdotool key ctrl+o
    has_dialog() { [[ $(visible_of "$varnoki_pid" | wc -l) -ge 2 ]]; }
    wait_for "the open dialog" has_dialog
    sleep 0.5
    xdotool type --delay 20 "$work/one.log"
    sleep 0.3
    xdotool key Return
    wait_for "the field chooser" new_chooser
    chooser=$(new_chooser | head -n 1)
    wait_for "the chooser to be active" active_is "$chooser"
    # Its place is final once it is centred over the main window (within a
    # pixel); a form that never gets there fails here.
    poll centred "$chooser" ||
        fail "timed out waiting for the chooser centred over the main window:" \
            "its frame's centre is at $(frame_centre "$chooser"), the main window's at" \
            "$main_centre (half pixels); $(xprop -id "$chooser" _NET_FRAME_EXTENTS);" \
            "$(xdotool getwindowgeometry --shell "$chooser" | tr '\n' ' ')"
}

# Whether window $1's frame is centred over the main window's, within a pixel.
centred() {
    local cx cy mx my
    read -r cx cy < <(frame_centre "$1")
    read -r mx my <<<"$main_centre"
    ((mx - cx <= 2 && cx - mx <= 2 && my - cy <= 2 && cy - my <= 2))
}

# 2. The first showing and the second, each cancelled.
main_centre=$(frame_centre "$main")
open_chooser
first=$(frame_centre "$chooser")
xdotool key Escape
wait_for "the chooser to close" gone "$chooser"
last_chooser=$chooser
open_chooser
second=$(frame_centre "$chooser")
echo "main window centre $main_centre, chooser $first then $second (half pixels)"
[[ $first == "$second" ]] || fail "first showing centred at $first, the next at $second"
read -r mx my <<<"$main_centre"
read -r cx cy <<<"$second"
((mx - cx <= 1 && cx - mx <= 1 && my - cy <= 1 && cy - my <= 1)) ||
    fail "the chooser ($second) is not centred over the main window ($main_centre)"

# 3. This chooser confirmed from the keyboard: Down to the fourth field,
# Tab to OK, Enter.
xdotool key Down Down Down
sleep 0.2
xdotool key Tab
sleep 0.2
xdotool key Return
wait_for "the chooser to close" gone "$chooser"
last_chooser=$chooser
wait_for "the main window to be active again" active_is "$main"
clipboard_is() { [[ "$("$dragsource" --clipboard 2>/dev/null)" == "$1" ]]; }
copied_row() {
    xdotool key Home shift+End ctrl+c
    sleep 0.3
    clipboard_is "/only(1)"
}
wait_for "the top row's text copied with the keys (no row has the focus?)" copied_row

# 4. A shorter selection ("/": Home, Shift+Right), copied through the Edit
# menu opened from the keyboard: Alt+E, Down to コピー, Enter.
xdotool key Home shift+Right
sleep 0.3
xdotool key alt+e
sleep 0.5
xdotool key Down Return
wait_for "the Edit menu's コピー to copy the selection" clipboard_is "/"
if [[ -n $artifacts ]]; then
    import -window root "$artifacts/window-manager.png"
fi

echo "PASS"
