# SPDX-License-Identifier: MIT
# Shared by the real-window scripts (sourced inside the X server that
# xserver.sh starts): a scratch directory, polling, keyboard focus without a
# window manager, and the steps a user takes in VARNOKI. Set `artifacts` (a
# directory or empty) first.

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# A command that fails ends the script (set -e); say which, and where.
set -E
trap 'echo "FAIL: line $LINENO of ${BASH_SOURCE[0]##*/}: $BASH_COMMAND" >&2' ERR

# A real X client, not the headless platform the widget tests use.
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
if [[ -n $artifacts ]]; then
    rm -rf "$artifacts"
    mkdir -p "$artifacts"
fi
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

# fail writes to the script's own standard error (descriptor 3), so that
# it is seen when called from a command that wait_for silences.
exec 3>&2
fail() {
    echo "FAIL: $*" >&3
    if [[ -n $artifacts ]]; then
        import -window root "$artifacts/failure.png" || true
        cp "$work"/*.out "$artifacts/" 2>/dev/null || true
    fi
    exit 1
}

# poll COMMAND...: whether COMMAND succeeds within 30 seconds, tried every
# fifth of a second.
poll() {
    local i
    for ((i = 0; i < 150; i++)); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# wait_for WHAT COMMAND...: polls COMMAND for up to 30 seconds.
wait_for() {
    local what=$1
    shift
    poll "$@" || fail "timed out waiting for $what"
}

visible_named() { xdotool search --onlyvisible --name "$1"; }
not_visible_named() { ! xdotool search --onlyvisible --name "$1"; }

# The visible windows of process $1, one id a line.
visible_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; }

shot=0
# screenshot_shows NAME [--ordered] LENGTH:ROWS...: a screenshot holds those bars.
screenshot_shows() {
    local name=$1
    shift
    shot=$((shot + 1))
    local file=$work/$shot-$name.ppm
    import -window root -depth 8 "ppm:$file"
    if [[ -n $artifacts ]]; then
        mkdir -p "$artifacts"
        cp "$file" "$artifacts/"
    fi
    if [[ "${1:-}" == --ordered ]]; then
        shift
        python3 "$here/bars.py" --ordered "$file" "$@"
    else
        python3 "$here/bars.py" "$file" "$@"
    fi
}
# expect_bars NAME [--ordered] LENGTH:ROWS...: polls until a screenshot holds them.
expect_bars() {
    local name=$1
    shift
    local ordered=()
    if [[ "${1:-}" == --ordered ]]; then
        ordered=(--ordered)
        shift
    fi
    local i
    for ((i = 0; i < 30; i++)); do
        if screenshot_shows "$name" "${ordered[@]}" "$@" 2>"$work/bars.txt"; then
            return 0
        fi
        sleep 0.5
    done
    cat "$work/bars.txt" >&2
    fail "the screen does not show the bars of $name"
}

# focus_window ID: gives the window the keyboard (there is no window manager)
# and waits until it keeps it: a window that has just been shown may still
# see the focus go elsewhere for a moment.
focus_window() {
    local i
    for ((i = 0; i < 20; i++)); do
        xdotool windowfocus --sync "$1" 2>/dev/null || true
        sleep 0.4
        if [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$1" ]]; then
            sleep 0.2
            if [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$1" ]]; then
                return 0
            fi
        fi
        echo "focus is on $(xdotool getwindowfocus 2>/dev/null), not $1; again" >&2
    done
    fail "window $1 does not keep the keyboard focus"
}

# pick_field N: in the chooser, moves to the Nth field (1 = first), checks it,
# tabs to OK and presses it. The next file's chooser may come up at once; Qt
# gives each showing a window of its own, so it is told apart by its id.
last_chooser=none
new_chooser() { visible_named '^Form2$' | grep -v -x "$last_chooser"; }
gone() { ! visible_named '^Form2$' | grep -q -x "$1"; }
pick_field() {
    local n=$1
    wait_for "the field chooser" new_chooser
    local chooser
    chooser=$(new_chooser | head -n 1)
    focus_window "$chooser"
    local i
    for ((i = 1; i < n; i++)); do
        xdotool key Down
    done
    xdotool key space
    sleep 0.2
    xdotool key Tab
    sleep 0.2
    xdotool key Return
    wait_for "the chooser to close" gone "$chooser"
    last_chooser=$chooser
}

# start_varnoki PROGRAM: starts it and waits for the main window; sets
# varnoki_pid, main and main_x, main_y, main_w, main_h.
start_varnoki() {
    "$1" >"$work/varnoki.out" 2>&1 &
    varnoki_pid=$!
    pids+=("$varnoki_pid")
    wait_for "the main window" visible_named '^MDI '
    main=$(visible_named '^MDI ' | head -n 1)
    read -r main_x main_y main_w main_h < <(xdotool getwindowgeometry --shell "$main" |
        awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
}

# open_by_keyboard PATH: Ctrl+O in the main window, PATH typed into the open
# dialog, Enter.
open_by_keyboard() {
    focus_window "$main"
    xdotool mousemove $((main_x + main_w / 2)) $((main_y + main_h / 2)) click 1
    xdotool key ctrl+o
    has_dialog() { [[ $(visible_of "$varnoki_pid" | wc -l) -ge 2 ]]; }
    wait_for "the open dialog" has_dialog
    local dialog
    dialog=$(visible_of "$varnoki_pid" | grep -v -x "$main" | head -n 1)
    focus_window "$dialog"
    xdotool type --delay 20 "$1"
    sleep 0.3
    xdotool key Return
    # A completion list may take the first Return.
    sleep 1
    if visible_of "$varnoki_pid" | grep -q -x "$dialog"; then
        xdotool key Return
    fi
}

# drag_onto_main X Y FILE...: starts the drag-source helper (the program set
# in `dragsource`) with its window at X,Y offering FILEs, and drags them with
# the real mouse from that window onto the middle of the main window. The
# drop's reports and choosers follow; "drag_ended" says when the source saw
# the drop answered.
drag_onto_main() {
    local left=$1 top=$2
    shift 2
    "$dragsource" "$left" "$top" "$@" >"$work/dragsource.out" 2>&1 &
    pids+=($!)
    wait_for "the drag source" visible_named '^varnoki-e2e-dragsource$'
    sleep 0.5
    local from_x=$((left + 100)) from_y=$((top + 60))
    local to_x=$((main_x + main_w / 2)) to_y=$((main_y + main_h / 2))
    xdotool mousemove $from_x $from_y
    sleep 0.3
    xdotool mousedown 1
    sleep 0.3
    local step
    for ((step = 1; step <= 25; step++)); do
        xdotool mousemove $((from_x + (to_x - from_x) * step / 25)) \
            $((from_y + (to_y - from_y) * step / 25))
        sleep 0.05
    done
    for ((step = 1; step <= 5; step++)); do
        xdotool mousemove $((to_x + step)) $((to_y + step))
        sleep 0.1
    done
    xdotool mouseup 1
}

drag_ended() {
    wait_for "the drag to end" grep -q "drop action 1" "$work/dragsource.out"
}
