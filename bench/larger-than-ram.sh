#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# varnoki-tally on a log larger than the machine's memory: writes a log of
# 1.5 × MemTotal with varnoki-genlog (refusing when the disk is short),
# counts it by cs-uri-stem once, prints the time, the peak RSS and the
# outcome, and removes the log again (also when stopped). The page cache
# cannot hold such a file, so the time includes reading the disk.
#
#   bench/larger-than-ram.sh [--factor 1.5 | --mb N] [--tally BIN] [--dir DIR]
#                            [--limit 3600] [--tsv FILE]
#
#   --factor F  the log's size as a multiple of MemTotal (default 1.5)
#   --mb N      the log's size in MiB instead (to try the script small)
#   --tally BIN the varnoki-tally under test (default: build-release's)
#   --dir DIR   where the log is written (default ${TMPDIR:-/tmp})
#   --limit SEC time bound of the count (default 3600)
#   --tsv FILE  also append "bytes memtotal status seconds rss_kib exit total"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

usage() {
    sed -n '/^#   bench\/larger-than-ram.sh/,/^#   --tsv/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
    exit "${1:-64}"
}

factor=1.5 mb="" tally="" dir=${TMPDIR:-/tmp} limit=3600 tsv=""
while [[ $# -gt 0 ]]; do
    case $1 in
    --factor) factor=${2:?}; shift 2 ;;
    --mb) mb=${2:?}; shift 2 ;;
    --tally) tally=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --limit) limit=${2:?}; shift 2 ;;
    --tsv) tsv=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    *) usage 64 ;;
    esac
done
[[ $factor =~ ^[0-9]+(\.[0-9]+)?$ && $limit =~ ^[0-9]+$ ]] || usage 64
[[ -z $mb || $mb =~ ^[0-9]+$ ]] || usage 64

ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" time coreutils
configure_and_build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
    -DVARNOKI_BUILD_GUI=OFF
genlog=$root/build-release/bin/varnoki-genlog
tally=${tally:-$root/build-release/bin/varnoki-tally}

memtotal=$(awk '/^MemTotal:/ {printf "%.0f\n", $2 * 1024}' /proc/meminfo)
if [[ -n $mb ]]; then
    bytes=$((mb * 1048576))
else
    bytes=$(awk -v m="$memtotal" -v f="$factor" 'BEGIN {printf "%.0f\n", m * f}')
fi
mkdir -p "$dir"
avail=$(df -B1 --output=avail "$dir" | tail -n 1 | tr -d ' ')
margin=$((1 << 30))
if ((avail < bytes + margin)); then
    printf 'error: %s has %.1f GiB free; the log needs %.1f GiB and 1 GiB to spare\n' "$dir" \
        "$(awk -v b="$avail" 'BEGIN {print b / 2^30}')" \
        "$(awk -v b="$bytes" 'BEGIN {print b / 2^30}')" >&2
    exit 1
fi

work=$(mktemp -d "$dir/varnoki-larger-than-ram.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
log=$work/big.log
printf 'writing %.1f GiB (%.2f × MemTotal %.1f GiB) to %s\n' \
    "$(awk -v b="$bytes" 'BEGIN {print b / 2^30}')" \
    "$(awk -v b="$bytes" -v m="$memtotal" 'BEGIN {print b / m}')" \
    "$(awk -v m="$memtotal" 'BEGIN {print m / 2^30}')" "$log"
"$genlog" --mb "$(awk -v b="$bytes" 'BEGIN {printf "%.3f\n", b / 1048576}')" --crlf \
    --urls 50000 --ips 200000 >"$log"
bytes=$(stat -c %s "$log")

echo "counting: $tally $log cs-uri-stem (limit $limit s)"
code=0
timeout -k 10 "$limit" /usr/bin/time -f '%e %M' -o "$work/time" "$tally" "$log" cs-uri-stem \
    >"$work/out" 2>"$work/err" || code=$?
read -r seconds rss < <(tail -n 1 "$work/time" 2>/dev/null || echo "0 0")
[[ $seconds =~ ^[0-9.]+$ ]] || seconds=0
[[ $rss =~ ^[0-9]+$ ]] || rss=0
total=$(tail -n 1 "$work/out" | sed -n 's/^cs-uri-stem( total:\([0-9]*\))$/\1/p')
if [[ $code == 124 || $code == 137 ]]; then
    status=timeout
elif [[ $code == 0 && -n $total ]]; then
    status=ok
else
    status=failed
fi
printf 'log %.1f GiB, %.2f × memory: %s in %.1f s, peak RSS %d MiB (%.3f × the log), exit %s%s\n' \
    "$(awk -v b="$bytes" 'BEGIN {print b / 2^30}')" \
    "$(awk -v b="$bytes" -v m="$memtotal" 'BEGIN {print b / m}')" "$status" "$seconds" \
    $((rss / 1024)) "$(awk -v r="$rss" -v b="$bytes" 'BEGIN {print r * 1024 / b}')" "$code" \
    "${total:+, total $total}"
[[ ! -s $work/err ]] || sed 's/^/  stderr: /' "$work/err"
[[ -z $tsv ]] || echo "$bytes $memtotal $status $seconds $rss $code ${total:-}" | tr ' ' '\t' >>"$tsv"
