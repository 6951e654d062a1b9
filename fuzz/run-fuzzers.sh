#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (address + undefined sanitizers)
# and runs each for the given number of seconds on a copy of the corpus.
#   fuzz/run-fuzzers.sh [SECONDS]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"
seconds=${1:-60}
ensure_packages clang libclang-rt-14-dev cmake ninja-build
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
configure_and_build "$root/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    -DVARNOKI_FUZZ=ON -DVARNOKI_BUILD_GUI=OFF -DVARNOKI_BUILD_BENCH=OFF
# The targets run at once, one core each; findings land in build-fuzz/.
run_one() {
    local target=$1 work=$root/build-fuzz/corpus-$1
    mkdir -p "$work"
    cp -n "$root"/fuzz/corpus/common/* "$root/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
    (cd "$root/build-fuzz" && "./bin/$target" -max_total_time="$seconds" -max_len=16384 \
        -print_final_stats=1 "$work" >"$target.out" 2>&1) || true
    echo "== $target ($seconds s): $(grep -E 'number_of_executed_units|peak_rss' \
        "$root/build-fuzz/$target.out" | tr -s ' ' | tr '\n' ' ')"
    grep -E '^==[0-9]+==ERROR|^SUMMARY:|deadly signal|Test unit written' \
        "$root/build-fuzz/$target.out" || echo "   no findings"
    echo "   corpus: $(ls "$work" | wc -l) inputs"
}
run_one fuzz_lines &
run_one fuzz_count &
run_one fuzz_partial &
run_one fuzz_combined &
wait
