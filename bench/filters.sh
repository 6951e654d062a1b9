#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times varnoki-tally's filters and --merge: on the 1 GiB log of
# varnoki-genlog, the unfiltered tally beside two = filters with a time
# range, a regex filter on cs(User-Agent), --exclude-bots and a regex on
# c-ip (200,000 distinct values, so that few matches repeat), on one core and
# on several; then --merge of 100 partial tallies of a 200,000-value field.
# Writes the section "Filters and joins" of docs/performance.md (bench/compare
# keeps it when it writes the rest).
#
#   bench/filters.sh [--tally BIN] [--dir DIR] [--log FILE] [--out FILE]
#                    [--cpu N] [--cores LIST]
#
#   --tally BIN   the varnoki-tally under test (default: build-release's)
#   --dir DIR     scratch folder for the log and the partials (default ${TMPDIR:-/tmp})
#   --log FILE    a log to use instead of generating the 1 GiB one
#   --out FILE    the performance.md to update (default docs/performance.md)
#   --cpu N       the core of the one-core runs (default 0)
#   --cores LIST  the cores of the multi-core runs (default 0-7)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tally="$root/build-release/bin/varnoki-tally"
genlog="$root/build-release/bin/varnoki-genlog"
dir=${TMPDIR:-/tmp} log="" out="$root/docs/performance.md" cpu=0 cores=0-7
while [[ $# -gt 0 ]]; do
    case $1 in
    --tally) tally=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) sed -n '/^#   bench\/filters/,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 64 ;;
    esac
done
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 1; }
work=$(mktemp -d "$dir/varnoki-filters-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ -z $log ]]; then
    log=$work/1g.log
    "$genlog" --mb 1024 --crlf --urls 50000 --ips 200000 >"$log"
fi
cat "$log" >/dev/null # the page cache warm

# The partials: 100 of 200,000 distinct values each, drawn from 400,000, in
# an order of their own, with Zipf-like counts.
python3 - "$work/partials" <<'EOF'
import os, random, sys
folder = sys.argv[1]
os.makedirs(folder)
rng = random.Random(1)
for p in range(100):
    values = rng.sample(range(400000), 200000)
    lines, total = [], 0
    for v in values:
        c = 1 + int(rng.paretovariate(1.1)) % 1000
        total += c
        lines.append(f"{c} /site/section{v % 97}/page{v}.htm\n")
    with open(os.path.join(folder, f"p{p:03}.partial"), "w") as f:
        f.write("varnoki-tally partial 1 field=cs-uri-stem method=GET\n")
        f.writelines(lines)
        f.write(f"total {total} values {len(values)}\n")
EOF

# median PIN RUNS ARGS...: hyperfine's median wall time of the tally, in s.
median() {
    local pin=$1 runs=$2
    shift 2
    local cmd="taskset -c $pin $tally"
    for a in "$@"; do cmd+=" $(printf '%q' "$a")"; done
    hyperfine -N -w 1 -r "$runs" --style none --export-json "$work/h.json" "$cmd" >/dev/null
    python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' \
        "$work/h.json"
}

names=("unfiltered" "two = filters and a time range" "regex on cs(User-Agent)" "--exclude-bots"
       "regex on c-ip")
args=("" "--where sc-status=200 --where cs-uri-query=- --since 2026-01-03 --until 2026-01-10"
      "--where cs(User-Agent)~(?i)bot" "--exclude-bots" "--where c-ip~^1[0-9]\\.")
declare -A t
for pin in "$cpu" "$cores"; do
    for k in "${!names[@]}"; do
        read -r -a extra <<<"${args[$k]}"
        t[$pin,$k]=$(median "$pin" 10 ${extra[@]+"${extra[@]}"} "$log" cs-uri-stem)
        echo "${names[$k]} on $pin: ${t[$pin,$k]} s"
    done
done
partials=("$work"/partials/p*.partial)
m1=$(median "$cpu" 3 --merge --top 10 "${partials[@]}")
m8=$(median "$cores" 8 --merge --top 10 "${partials[@]}")
echo "--merge of 100 partials: $m1 s on $cpu, $m8 s on $cores"

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
section=$(
    echo "## Filters and joins"
    echo
    echo "Written by \`bench/filters.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), CPU:" \
        "$(lscpu | sed -n 's/^Model name: *//p' | head -1), \`nproc\` = $(nproc), load average" \
        "$(cut -d' ' -f1 /proc/loadavg) at the end. The 1 GiB log of \`varnoki-genlog --mb 1024" \
        "--crlf --urls 50000 --ips 200000\` (6 user agents, 200,000 clients), counted by" \
        "\`cs-uri-stem\`; hyperfine's median of 10 runs, under \`taskset -c $cpu\` (one core)" \
        "and \`taskset -c $cores\`. × is the time over the unfiltered tally's on as many cores;" \
        "the targets are 1.3× for the = filters with a time range and 2× for a regex on" \
        "\`cs(User-Agent)\`."
    echo
    echo "| filter | arguments | one core | × | $cores | × |"
    echo "| --- | --- | ---: | ---: | ---: | ---: |"
    for k in "${!names[@]}"; do
        shown=${args[$k]:+\`${args[$k]}\`}
        echo "| ${names[$k]} | ${shown:-none} | ${t[$cpu,$k]} s | $(ratio "${t[$cpu,$k]}" "${t[$cpu,0]}") |" \
            "${t[$cores,$k]} s | $(ratio "${t[$cores,$k]}" "${t[$cores,0]}") |"
    done
    echo
    echo "\`varnoki-tally --merge --top 10\` of 100 partial tallies of 200,000 values each (drawn" \
        "from 400,000; 625 MB of partials, 20 million records): $m1 s on one core, $m8 s on" \
        "\`$cores\` (median of 3 and 8 runs; the target is under a second)."
)
python3 - "$out" "$section" <<'EOF'
import re, sys
path, section = sys.argv[1], sys.argv[2].rstrip("\n") + "\n"
try:
    text = open(path).read()
except FileNotFoundError:
    text = "# Performance\n"
parts = re.split(r"(?m)^(?=## )", text)
out, done = [], False
for p in parts:
    if p.startswith("## Filters and joins"):
        out.append(section)
        done = True
    else:
        out.append(p)
if not done:
    out.append(section)
text = "".join(p.rstrip("\n") + "\n\n" for p in out if p.strip()).rstrip("\n") + "\n"
open(path, "w").write(text)
EOF
echo "wrote the section of $out"
