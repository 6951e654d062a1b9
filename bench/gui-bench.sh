#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The GUI's open flow on a generated log (1 GiB by default), offscreen, next
# to varnoki-tally's time for the same file and fields.
#   bench/gui-bench.sh [--mb N] [--dir DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"
mb=1024 dir=${TMPDIR:-/tmp}
while [[ $# -gt 0 ]]; do
    case $1 in
    --mb) mb=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--mb N] [--dir DIR]" >&2; exit 64 ;;
    esac
done
ensure_packages "${VARNOKI_BUILD_PACKAGES[@]}" hyperfine
configure_and_build "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DVARNOKI_BUILD_TESTS=OFF \
    -DVARNOKI_BUILD_GUI=ON
bin=$root/build-release/bin
log=$dir/varnoki-bench-${mb}mb.log
[[ -s $log ]] || "$bin/varnoki-genlog" --mb "$mb" --crlf --urls 50000 --ips 200000 >"$log"
cat "$log" >/dev/null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
echo "== the open flow, offscreen ($mb MiB)"
"$bin/varnoki-gui-bench" "$log" cs-uri-stem c-ip 2>/dev/null
echo "== varnoki-tally on the same file (load, count, sort, print)"
hyperfine --runs 3 --warmup 1 --style basic \
    "$bin/varnoki-tally $log cs-uri-stem" "$bin/varnoki-tally $log c-ip" 2>&1 | grep -E 'Benchmark|Time'
