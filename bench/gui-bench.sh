#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The GUI's open flow on a generated log (1 GiB by default), offscreen, next
# to varnoki-tally's time for the same file and fields. --urls, --ips and
# --zipf go to the generator (e.g. --urls 1000000 --zipf 0: about 10^6
# distinct cs-uri-stem values, so 10^6 bar rows).
#   bench/gui-bench.sh [--mb N] [--dir DIR] [--urls N] [--ips N] [--zipf S]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"
mb=1024 dir=${TMPDIR:-/tmp} urls=50000 ips=200000 zipf=1.1
while [[ $# -gt 0 ]]; do
    case $1 in
    --mb) mb=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --urls) urls=$2; shift 2 ;;
    --ips) ips=$2; shift 2 ;;
    --zipf) zipf=$2; shift 2 ;;
    *) echo "usage: $0 [--mb N] [--dir DIR] [--urls N] [--ips N] [--zipf S]" >&2; exit 64 ;;
    esac
done
ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" hyperfine
configure_and_build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
    -DVARNOKI_BUILD_GUI=ON
bin=$root/build-release/bin
if [[ $urls/$ips/$zipf == 50000/200000/1.1 ]]; then
    log=$dir/varnoki-bench-${mb}mb.log
else
    log=$dir/varnoki-bench-${mb}mb-u$urls-i$ips-z$zipf.log
fi
[[ -s $log ]] || "$bin/varnoki-genlog" --mb "$mb" --crlf --urls "$urls" --ips "$ips" --zipf "$zipf" >"$log"
cat "$log" >/dev/null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
echo "== the open flow, offscreen ($mb MiB)"
"$bin/varnoki-gui-bench" "$log" cs-uri-stem c-ip 2>/dev/null
echo "== varnoki-tally on the same file (load, count, sort, print)"
hyperfine --runs 3 --warmup 1 --style basic \
    "$bin/varnoki-tally $log cs-uri-stem" "$bin/varnoki-tally $log c-ip" 2>&1 | grep -E 'Benchmark|Time'
