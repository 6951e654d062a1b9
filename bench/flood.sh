#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hash-flooding run: varnoki-tally on logs of N distinct 16-byte
# cs-uri-stem values that all share one 64-bit hash under the tally's old
# hash (varnoki-collide), beside logs of N random values of the same form.
# A tally whose hash an attacker can compute takes time quadratic in N on the
# crafted log; a keyed one must count it within 2× of the random one. Each
# run is bounded (a stopped run shows as "> LIMIT s"); the counts of every
# finished run are checked (N rows, total N). Prints one table.
#
#   bench/flood.sh [--counts 100000,1000000] [--limit 120] [--tally BIN]
#                  [--dir DIR] [--cpus LIST] [--key K] [--tsv FILE]
#
#   --counts LIST  the numbers of distinct values, comma-separated
#   --limit SEC    time bound of one run (default 120)
#   --tally BIN    the varnoki-tally under test (default: build-release's)
#   --dir DIR      scratch folder for the logs (default ${TMPDIR:-/tmp})
#   --cpus LIST    run the tally under `taskset -c LIST` (default: unpinned)
#   --key K        values colliding under the old hash seeded with key K
#   --tsv FILE     also append the rows: values, log bytes, then status, median,
#                  runs and peak RSS KiB of the random and of the crafted log
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

usage() {
    sed -n '/^#   bench\/flood.sh/,/^#                  runs and/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
    exit "${1:-64}"
}

counts=100000,1000000 limit=120 tally="" dir=${TMPDIR:-/tmp} cpus="" key=0 tsv=""
while [[ $# -gt 0 ]]; do
    case $1 in
    --counts) counts=${2:?}; shift 2 ;;
    --limit) limit=${2:?}; shift 2 ;;
    --tally) tally=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --cpus) cpus=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --tsv) tsv=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    *) usage 64 ;;
    esac
done
[[ $counts =~ ^[0-9]+(,[0-9]+)*$ && $limit =~ ^[0-9]+$ ]] || usage 64
IFS=, read -r -a count_list <<<"$counts"

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" hyperfine time python3
configure_and_build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
    -DVARNOKI_BUILD_GUI=OFF
collide=$root/build-release/bin/varnoki-collide
tally=${tally:-$root/build-release/bin/varnoki-tally}
[[ -x $tally ]] || { echo "error: $tally is not an executable" >&2; exit 1; }
pin=()
[[ -z $cpus ]] || pin=(taskset -c "$cpus")

mkdir -p "$dir"
work=$(mktemp -d "$dir/varnoki-flood.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run LOG: "status median runs rss_kib" of `varnoki-tally LOG cs-uri-stem`:
# one bounded run first; a run under 20 s gets more for its median.
run() {
    local log=$1 out=$work/out.txt json=$work/h.json median code rss status=ok runs=1 cmd
    cmd=$(printf '%q %q cs-uri-stem' "$tally" "$log")
    [[ ${#pin[@]} -eq 0 ]] || cmd="${pin[*]} $cmd"
    hyperfine --runs 1 -i --style none --export-json "$json" \
        "$(printf 'timeout -k 5 %s /usr/bin/time -f %%M -o %q %s > %q' "$limit" "$work/rss" \
            "$cmd" "$out")" >/dev/null 2>"$work/err" || cat "$work/err" >&2
    read -r median code < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["median"], r.get("exit_codes", [0])[-1])' "$json")
    rss=$(tail -n 1 "$work/rss" 2>/dev/null || true)
    [[ $rss =~ ^[0-9]+$ ]] || rss=0
    if [[ $code == 124 || $code == 137 ]]; then
        status=timeout
    elif [[ $code != 0 ]]; then
        status=failed
    else
        # N rows and the total N: every value counted once.
        local rows total
        rows=$(($(wc -l <"$out") - 1))
        total=$(tail -n 1 "$out" | sed -n 's/^cs-uri-stem( total:\([0-9]*\))$/\1/p')
        [[ $rows == "$2" && $total == "$2" ]] || status=wrong
        if [[ $status == ok ]] && awk -v t="$median" 'BEGIN { exit !(t < 20) }'; then
            runs=$(awk -v t="$median" 'BEGIN { print (t < 1 ? 10 : 3) }')
            hyperfine --runs "$runs" --style none --export-json "$json" "$cmd > /dev/null" \
                >/dev/null 2>"$work/err" || cat "$work/err" >&2
            median=$(python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")
        fi
    fi
    echo "$status $median $runs $rss"
}

echo "hash flooding: $tally, ${pin[*]:-unpinned}, limit $limit s, old hash key $key"
table=$work/table
: >"$table"
for n in "${count_list[@]}"; do
    crafted=$work/crafted-$n.log random=$work/random-$n.log
    "$collide" --count "$n" --key "$key" >"$crafted" 2>/dev/null
    "$collide" --count "$n" --random >"$random" 2>/dev/null
    cat "$crafted" "$random" >/dev/null # page cache warm
    read -r rs rt rr rm < <(run "$random" "$n")
    read -r cs ct cr cm < <(run "$crafted" "$n")
    echo "$n $(stat -c %s "$crafted") $rs $rt $rr $rm $cs $ct $cr $cm" >>"$table"
    rm -f "$crafted" "$random"
done

[[ -z $tsv ]] || tr ' ' '\t' <"$table" >>"$tsv"
python3 - "$table" "$limit" <<'PY'
import sys
limit = int(sys.argv[2])
def cell(status, t, runs, rss):
    if status == "timeout":
        return f"> {limit} s"
    if status != "ok":
        return status
    return f"{float(t):.3f} s{'' if int(runs) > 1 else ' ¹'}  {int(rss) / 1024:.0f} MiB"
rows = [line.split() for line in open(sys.argv[1])]
print(f"{'values':>9}  {'log':>8}  {'random (time, peak RSS)':>24}  "
      f"{'crafted (time, peak RSS)':>24}  crafted ÷ random")
for n, size, rs, rt, rr, rm, cs, ct, cr, cm in rows:
    if rs == "ok" and cs == "ok":
        q = float(ct) / float(rt)
        verdict = f"{q:.2f}×  " + ("within 2×" if q <= 2 else "NOT within 2×")
    elif rs == "ok" and cs == "timeout":
        verdict = f"> {limit / float(rt):.0f}×  NOT within 2×"
    else:
        verdict = "–"
    print(f"{int(n):>9,}  {int(size) / 1e6:>5.1f} MB  {cell(rs, rt, rr, rm):>24}  "
          f"{cell(cs, ct, cr, cm):>24}  {verdict}")
print("¹ a single run; others are hyperfine medians (10 runs under 1 s, 3 under 20 s)")
PY
