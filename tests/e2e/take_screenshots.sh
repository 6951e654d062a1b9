#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the README's screenshots under Xvfb: the field chooser with a field
# checked (chooser.png) and the report window it leads to (report.png), both
# cut to the main window.
#
#   tests/e2e/take_screenshots.sh build/bin/varnoki docs/screenshots
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ "${1:-}" != --inside ]]; then
    if [[ $# -ne 2 ]]; then
        echo "usage: take_screenshots.sh VARNOKI OUTDIR" >&2
        exit 64
    fi
    mkdir -p "$2"
    out=$(cd "$2" && pwd)
    exec timeout 120 xvfb-run -a -s "-screen 0 1280x960x24 -nolisten tcp" \
        "${BASH_SOURCE[0]}" --inside "$1" "$out"
fi
shift
varnoki=$1
out=$2
artifacts=
# shellcheck source=desktop.sh
source "$here/desktop.sh"

# An IIS-style log: a day's GET requests over a dozen pages, and some POSTs.
mkdir "$work/logs"
log=$work/logs/u_ex260105.log
{
    printf '#Software: Microsoft Internet Information Services 10.0\r\n'
    printf '#Version: 1.0\r\n#Date: 2026-01-05 00:00:00\r\n'
    printf '#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username '
    printf 'c-ip cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status time-taken\r\n'
    n=0
    while read -r count uri; do
        for ((i = 0; i < count; i++)); do
            n=$((n + 1))
            printf '2026-01-05 %02d:%02d:%02d 192.0.2.10 GET %s - 443 - 198.51.100.%d ' \
                $((n / 3600 % 24)) $((n / 60 % 60)) $((n % 60)) "$uri" $((n % 200 + 1))
            printf 'Mozilla/5.0+(X11;+Linux+x86_64) - 200 0 0 %d\r\n' $((n % 90 + 5))
        done
        printf '2026-01-05 12:00:00 192.0.2.10 POST /api/search - 443 - 198.51.100.7 - - 200 0 0 31\r\n'
    done <<'PAGES'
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
} >"$log"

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
echo "wrote $out/chooser.png and $out/report.png"
