#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times varnoki-tally against `wc -l` (the floor: reading the file once) and
# an awk hash tally (what a user would type instead) on one generated
# IIS-style log, page cache warm, every command pinned to one core. Prints
# median wall times, peak RSS and the ratios.
#
#   bench/tally-vs-peers.sh [--mb 1024] [--dir /var/tmp] [--runs 5]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

mb=1024 dir=${TMPDIR:-/tmp} runs=5
while [[ $# -gt 0 ]]; do
    case $1 in
    --mb) mb=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--mb N] [--dir DIR] [--runs N]" >&2; exit 64 ;;
    esac
done

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" hyperfine time mawk coreutils util-linux python3
configure_and_build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
    -DVARNOKI_BUILD_GUI=OFF
bin=$root/build-release/bin
log=$dir/varnoki-bench-${mb}mb.log
if [[ ! -s $log ]]; then
    echo "writing $log ($mb MiB)"
    "$bin/varnoki-genlog" --mb "$mb" --crlf --urls 50000 --ips 200000 >"$log"
fi
cat "$log" >/dev/null  # warm the page cache

pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Both tallies must agree before their times mean anything.
"${pin[@]}" "$bin/varnoki-tally" "$log" cs-uri-stem >"$work/v.all"
sed -n '1,10s/(\([0-9]*\))\t.*/ \1/p' "$work/v.all" >"$work/v"
"${pin[@]}" awk '$4=="GET"{c[$5]++} END{for(k in c) print c[k], k}' "$log" | sort -rn >"$work/a.all"
sed -n '1,10p' "$work/a.all" | awk '{print $2, $1}' >"$work/a"
if ! cmp -s <(awk '{print $NF}' "$work/v") <(awk '{print $NF}' "$work/a"); then
    echo "error: the top-10 counts of varnoki-tally and awk differ" >&2
    paste "$work/v" "$work/a" >&2
    exit 1
fi

hyperfine --runs "$runs" --warmup 1 --export-json "$work/times.json" --style basic \
    -n 'wc -l' "${pin[*]} wc -l $log" \
    -n 'varnoki-tally cs-uri-stem' "${pin[*]} $bin/varnoki-tally $log cs-uri-stem >/dev/null" \
    -n 'varnoki-tally c-ip' "${pin[*]} $bin/varnoki-tally $log c-ip >/dev/null" \
    -n 'awk cs-uri-stem' "${pin[*]} awk '\$4==\"GET\"{c[\$5]++} END{for(k in c) print c[k], k}' $log | sort -rn >/dev/null" \
    -n 'awk c-ip' "${pin[*]} awk '\$4==\"GET\"{c[\$9]++} END{for(k in c) print c[k], k}' $log | sort -rn >/dev/null" \
    >"$work/hyperfine.txt"

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rss_uri=$(rss "$bin/varnoki-tally" "$log" cs-uri-stem)
rss_ip=$(rss "$bin/varnoki-tally" "$log" c-ip)
size=$(stat -c %s "$log")

python3 - "$work/times.json" "$size" "$rss_uri" "$rss_ip" <<'PY'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
size, rss_uri, rss_ip = int(sys.argv[2]), int(sys.argv[3]) * 1024, int(sys.argv[4]) * 1024
print(f"file: {size / 2**20:.0f} MiB; median wall time of each command, one core")
for name, t in times.items():
    print(f"  {name:28s} {t:8.3f} s")
for field in ("cs-uri-stem", "c-ip"):
    v = times[f"varnoki-tally {field}"]
    print(f"{field}: varnoki-tally / wc -l = {v / times['wc -l']:.2f} (target <= 2); "
          f"awk / varnoki-tally = {times[f'awk {field}'] / v:.1f} (target >= 10)")
print(f"peak RSS / file size: cs-uri-stem {rss_uri / size:.3f}, c-ip {rss_ip / size:.3f} "
      "(target <= 1.15)")
PY
