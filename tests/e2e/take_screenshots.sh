#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the README's screenshots under Xvfb, each cut to the main window: the
# field chooser with a field checked (chooser.png), the report window it leads
# to (report.png), and five reports of logs dropped from another program,
# cascaded (cascade.png) and tiled (tiled.png).
#
#   tests/e2e/take_screenshots.sh build/bin/varnoki build/bin/e2e_dragsource docs/screenshots
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xserver.sh
source "$here/xserver.sh"

if [[ "${1:-}" != --inside ]]; then
    if [[ $# -ne 3 ]]; then
        echo "usage: take_screenshots.sh VARNOKI DRAGSOURCE OUTDIR" >&2
        exit 64
    fi
    mkdir -p "$3"
    out=$(cd "$3" && pwd)
    on_x_server 240 1280x960 xdotool import -- "$1" "$2" "$out"
fi
shift
varnoki=$1
dragsource=$2
out=$3
artifacts=
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# iis_log FILE: an IIS-style log of a day's GET requests, and some POSTs, over
# the pages read from standard input ("COUNT URI" a line).
iis_log() {
    {
        printf '#Software: Microsoft Internet Information Services 10.0\r\n'
        printf '#Version: 1.0\r\n#Date: 2026-01-05 00:00:00\r\n'
        printf '#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username '
        printf 'c-ip cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status time-taken\r\n'
        local n=0 count uri i
        while read -r count uri; do
            for ((i = 0; i < count; i++)); do
                n=$((n + 1))
                printf '2026-01-05 %02d:%02d:%02d 192.0.2.10 GET %s - 443 - 198.51.100.%d ' \
                    $((n / 3600 % 24)) $((n / 60 % 60)) $((n % 60)) "$uri" $((n % 200 + 1))
                printf 'Mozilla/5.0+(X11;+Linux+x86_64) - 200 0 0 %d\r\n' $((n % 90 + 5))
            done
            printf '2026-01-05 12:00:00 192.0.2.10 POST /api/search - 443 - 198.51.100.7 - - 200 0 0 31\r\n'
        done
    } >"$1"
}

mkdir "$work/logs"
log=$work/logs/u_ex260105.log
iis_log "$log" <<'PAGES'
412 /index.html
233 /css/site.css
219 /js/app.js
187 /images/logo.png
121 /favicon.ico
96 /products/index.html
74 /about.html
58 /news/2026/01/new-year.html
41 /contact.html
23 /robots.txt
12 /sitemap.xml
4 /old/page.asp
PAGES

# crop_to_main FILE: the screen, cut to the main window.
crop_to_main() {
    import -window root -crop "${main_w}x${main_h}+${main_x}+${main_y}" +repage "$1"
}

start_varnoki "$varnoki"
open_by_keyboard "$log"

# The chooser, cs-uri-stem (the fifth name) checked.
wait_for "the field chooser" visible_named '^Form2$'
chooser=$(visible_named '^Form2$' | head -n 1)
focus_window "$chooser"
for ((i = 1; i < 5; i++)); do
    xdotool key Down
done
xdotool key space
sleep 0.5
crop_to_main "$out/chooser.png"
xdotool key Tab
sleep 0.2
xdotool key Return
wait_for "the chooser to close" gone "$chooser"

# The report; the mouse out of the way.
xdotool mousemove $((main_x + main_w - 5)) $((main_y + main_h - 5))
sleep 1.5
crop_to_main "$out/report.png"
close_all() {
    focus_window "$main"
    xdotool key ctrl+F4
    sleep 0.3
}
close_all

# Five days of logs, dropped on the window at once from another program; in
# each chooser cs-uri-stem (the fifth name) is picked.
days=()
for day in 06 07 08 09 10; do
    days+=("$work/logs/u_ex2601$day.log")
    iis_log "${days[-1]}" <<PAGES
$((300 + 10#$day * 20)) /index.html
$((90 + 10#$day * 15)) /css/site.css
$((200 - 10#$day * 8)) /js/app.js
$((10#$day * 12)) /images/logo.png
$((70 - 10#$day * 3)) /favicon.ico
$((10#$day * 5)) /products/index.html
$((25 + 10#$day)) /about.html
9 /robots.txt
PAGES
done
drag_onto_main 1060 820 "${days[@]}"
for day in "${days[@]}"; do
    pick_field 5
done
drag_ended
kill "${pids[-1]}" 2>/dev/null || true

# Cascaded ("重ねて表示(C)"), then tiled ("水平に並べて表示(H)").
focus_window "$main"
xdotool key alt+w
sleep 0.5
xdotool key c
xdotool mousemove $((main_x + main_w - 5)) $((main_y + main_h - 5))
sleep 1.5
crop_to_main "$out/cascade.png"
focus_window "$main"
xdotool key alt+w
sleep 0.5
xdotool key h
xdotool mousemove $((main_x + main_w - 5)) $((main_y + main_h - 5))
sleep 1.5
crop_to_main "$out/tiled.png"
echo "wrote chooser.png, report.png, cascade.png and tiled.png in $out"
