#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of varnoki-tally, sourced into this shell and asked as
# bash asks it (COMP_WORDS, COMP_CWORD), its answer read from COMPREPLY.
#   completion_test.sh COMPLETION-FILE VARNOKI-TALLY
# shellcheck disable=SC2016 # the $ and ` in single quotes are meant literally
set -u
completion=$(realpath "$1")
tally=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
failures=0
checks=0

# shellcheck source=/dev/null
source "$completion" || exit 1

# ask WORD...: the completion of the last WORD of the line "varnoki-tally WORD...".
ask() {
    COMP_WORDS=("$tally" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _varnoki_tally
}

# want "WANT..." -- WORD...: the completion is exactly WANT (one per line, in
# any order).
want() {
    local expected=$1
    shift 2
    ask "$@"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=
    checks=$((checks + 1))
    if [[ $got != "$expected" ]]; then
        echo "FAIL: varnoki-tally $(printf '%q ' "$@")"
        echo "  want: $(tr '\n' ' ' <<<"$expected")"
        echo "  got:  $(tr '\n' ' ' <<<"$got")"
        failures=$((failures + 1))
    fi
}

formats=$'text\ntsv\ncsv\njson'
# Every long option that --help lists, read from it independently.
long=$("$tally" --help | grep -oE '^  (-[A-Za-z], )?--[A-Za-z][A-Za-z0-9-]*' |
    grep -oE -- '--[A-Za-z][A-Za-z0-9-]*')
for option in --fields --format --top --allow-missing --help --version; do
    if ! grep -qxF -- "$option" <<<"$long"; then
        echo "FAIL: --help does not list $option"
        failures=$((failures + 1))
    fi
done

# Fixtures: a log whose field names a shell would expand, run or split.
printf '#Version: 1.0\r\n#Fields: cs-method cs-uri-stem cs(User-Agent) -x $(touch${IFS}ran) `touch${IFS}ran` * a\x1b]0;t\x07 ~root\r\nGET /a b c d e f g h\r\n' \
    >'my log.log'
printf '#Fields: date c-ip\nx y\n' >other.log
printf '#Fields: zz-from-tsv\n' >tsv # a file named as a format value
mkfifo fifo

# Options, from --help, also after the operands; none after --.
want "$long" -- --
want $'--fields\n--format' -- --f
want --top -- 'my log.log' cs-uri-stem --t
want "" -- --nope
want "" -- 'my log.log' -- --t
# --format values, after a space or "=", and for an abbreviated option.
want "$formats" -- --format ''
want json -- --format j
want csv -- --format = c
want "$formats" -- --format = ''
want $'--format=text\n--format=tsv' -- --format=t
want "$formats" -- --form ''
want "" -- --top ''
# FILE names after --fields, and as operands.
want $'my log.log' -- --fields m
want $'my log.log' -- --fields "'my"
want $'other.log' -- o
# FIELD: the names of the last regular file before it, plus file names.
want $'cs-method\ncs-uri-stem\ncs(User-Agent)' -- 'my\ log.log' cs
want $'cs-method\ncs-uri-stem\ncs(User-Agent)' -- "'my log.log'" --top 3 "cs"
want $'cs(User-Agent)' -- '"my log.log"' 'cs\('
want $'c-ip' -- 'my log.log' other.log c
want $'date' -- other.log --allow-missing d
want $'-x' -- 'my log.log' -- -
# Names are plain strings: offered as they are, never run or expanded;
# a name with a control character is not offered.
want '$(touch${IFS}ran)' -- 'my log.log' '\$'
want '`touch${IFS}ran`' -- 'my log.log' '\`'
want '*' -- 'my log.log' "'*'"
want '~root' -- 'my log.log' '\~'
want "" -- 'my log.log' a
if [[ -e ran ]]; then
    echo "FAIL: a field name was run"
    failures=$((failures + 1))
fi
# An option's value is no FILE: "tsv" here is the format, not the file.
want "" -- --format tsv z
# A FIFO is not read (that would block here, or use it up).
want fifo -- fifo f
# A word the shell would expand is not guessed at.
want "" -- other.log '$HOME/x'

echo "$checks checks; $failures failures"
[[ $failures -eq 0 ]]
