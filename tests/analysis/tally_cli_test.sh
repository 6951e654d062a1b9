#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# varnoki-tally end to end on small files: output, messages and exit codes.
set -u
tally=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0 passes=0

check() { # name expected-exit expected-stdout command...
    local name=$1 want_rc=$2 want_out=$3
    shift 3
    local out rc
    out=$("$@" 2>"$dir/err")
    rc=$?
    if [[ $rc -ne $want_rc || "$out" != "$want_out" ]]; then
        echo "FAIL $name: exit $rc (want $want_rc)"
        echo "  got:  $(printf '%q' "$out")"
        echo "  want: $(printf '%q' "$want_out")"
        failures=$((failures + 1))
    else
        passes=$((passes + 1))
    fi
}

check_err() { # name pattern: the last command's stderr must match
    if ! grep -q -- "$2" "$dir/err"; then
        echo "FAIL $1: stderr lacks '$2': $(cat "$dir/err")"
        failures=$((failures + 1))
    fi
}

printf '#Version: 1.0\r\n#Fields: date time cs-method cs-uri-stem sc-status\r\n' >"$dir/w3c.log"
printf '2001-06-19 00:00:01 GET /a.htm 200\r\n2001-06-19 00:00:02 POST /form 200\r\n' >>"$dir/w3c.log"
printf '2001-06-19 00:00:03 GET /a.htm 304\r\n2001-06-19 00:00:04 GET /b.htm 200\r\n' >>"$dir/w3c.log"
printf '2001-06-19 00:00:05 GET /c.htm 200\r\n2001-06-19 00:00:06 GET /%s 200\r\n' $'\xff\xfe' >>"$dir/w3c.log"

# Equal counts stand in the order the report's sort leaves them.
check uri 0 $'/a.htm(2)\t40\n/b.htm(1)\t20\n/\xff\xfe(1)\t20\n/c.htm(1)\t20\ncs-uri-stem( total:5)' \
    "$tally" "$dir/w3c.log" cs-uri-stem
# The field is found with letter case ignored and named as given.
check status 0 $'200(4)\t80\n304(1)\t20\nSC-STATUS( total:5)' "$tally" "$dir/w3c.log" SC-STATUS
check absent-field 0 'nope( total:0)' "$tally" "$dir/w3c.log" nope
check fields 0 $'date\ntime\ncs-method\ncs-uri-stem\nsc-status' "$tally" --fields "$dir/w3c.log"
check dash-dash 0 $'200(4)\t80\n304(1)\t20\nsc-status( total:5)' "$tally" -- "$dir/w3c.log" sc-status

: >"$dir/empty.log"
check empty 1 '' "$tally" "$dir/empty.log" cs-uri-stem
check_err empty 'empty.log: the file is empty'
printf '#Version: 1.0\n#Fields: cs-method cs-uri-stem\n' >"$dir/header.log"
check header-only 1 '' "$tally" "$dir/header.log" cs-uri-stem
check_err header-only 'header lines only'
check header-only-fields 0 $'cs-method\ncs-uri-stem' "$tally" --fields "$dir/header.log"
check missing 2 '' "$tally" "$dir/missing.log" cs-uri-stem
check_err missing 'not an existing regular file'
check directory 2 '' "$tally" "$dir" cs-uri-stem
mkfifo "$dir/fifo"
check fifo 2 '' timeout 10 "$tally" "$dir/fifo" cs-uri-stem

check no-args 64 '' "$tally"
check_err no-args 'usage:'
check too-many 64 '' "$tally" a b c
check unknown-option 64 '' "$tally" --frobnicate x
check help 0 "$("$tally" --help)" "$tally" --help
"$tally" --help | grep -q 'usage: varnoki-tally FILE FIELD' || { echo "FAIL help text"; failures=$((failures + 1)); }
check version 0 'varnoki-tally 1.0' "$tally" --version

echo "tally_cli: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
