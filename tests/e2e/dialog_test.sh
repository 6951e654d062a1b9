#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The open dialog of the real program on a real X server, ten rounds of:
#  1. Ctrl+O, a file's full path typed into the name box, Enter: the file
#     opens (its chooser comes up, Esc closes it), and nothing of the dialog
#     stays on screen (no completion list);
#  2. Ctrl+O again, only a name typed that exists in no folder but that
#     file's: it opens too, so the dialog started in the folder of the last
#     name and its name box did not keep the previous name;
# and afterwards the program, run with an empty HOME, has written nothing.
#
#   dialog_test.sh VARNOKI [ARTIFACT_DIR]
#
# Exit status 0 on success, 77 (skipped) without xvfb-run, xdotool, xwininfo
# or ImageMagick, 1 on failure (with a screenshot in ARTIFACT_DIR).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -lt 1 ]]; then
        echo "usage: dialog_test.sh VARNOKI [ARTIFACT_DIR]" >&2
        exit 64
    fi
    on_x_server 400 1280x1024 xdotool xwininfo import -- "$@"
fi
shift

varnoki=$1
artifacts=${2:-}
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# The program keeps no settings: whatever it writes would land here.
export HOME=$work/home XDG_CONFIG_HOME=$work/home
mkdir "$HOME"

# Ten folders side by side, so that typing a path offers completions. Folder
# i holds a$i.log and b$i.log; no other folder has a b$i.log.
rounds=10
for ((i = 1; i <= rounds; i++)); do
    mkdir -p "$work/logs/folder$i"
    for file in "a$i.log" "b$i.log"; do
        printf '#Fields: date time cs-method cs-uri-stem\r\n2024-01-01 00:00:00 GET /x\r\n' \
            >"$work/logs/folder$i/$file"
    done
done

# The program's mapped top-level windows, with their names, one a line. A
# completion list is a window of its own, without a name.
windows_of_program() {
    local id
    for id in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
        if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' &&
            xdotool getwindowpid "$id" 2>/dev/null | grep -q -x "$varnoki_pid"; then
            echo "$id $(xdotool getwindowname "$id" 2>/dev/null || true)"
        fi
    done
}

# only_the_main_window WHEN: after a moment for late popups, the main window
# is the program's only window on screen.
only_the_main_window() {
    sleep 0.5
    local shown
    shown=$(windows_of_program)
    if [[ $(wc -l <<<"$shown") -ne 1 ]]; then
        fail "$1, the program shows more than its main window:"$'\n'"$shown"
    fi
}

# opens NAME WHAT: NAME typed into a fresh open dialog opens a file (its
# chooser comes up), which is then cancelled with Esc.
opens() {
    open_by_keyboard "$1"
    local i
    for ((i = 0; i < 50; i++)); do
        if new_chooser >/dev/null 2>&1; then
            break
        fi
        sleep 0.2
    done
    new_chooser >/dev/null 2>&1 || fail "typing $1 opened no file: $2"
    local chooser
    chooser=$(new_chooser | head -n 1)
    focus_window "$chooser"
    xdotool key Escape
    wait_for "the chooser to close" gone "$chooser"
    last_chooser=$chooser
}

start_varnoki "$varnoki"
only_the_main_window "at start"

for ((i = 1; i <= rounds; i++)); do
    echo "round $i"
    opens "$work/logs/folder$i/a$i.log" "the full path"
    only_the_main_window "after the dialog of round $i closed"
    opens "b$i.log" "the dialog did not start in folder$i, or kept the last name"
    only_the_main_window "after the second dialog of round $i closed"
done

# "終了(&X)" ends the program; it has written nothing.
focus_window "$main"
xdotool key alt+f
sleep 0.5
xdotool key x
ended() { ! kill -0 "$varnoki_pid" 2>/dev/null; }
wait_for "the program to end" ended
written=$(find "$HOME" -mindepth 1)
[[ -z $written ]] || fail "the program wrote into HOME:"$'\n'"$written"

echo "PASS"
