#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man pages render without a single warning from groff, and the page of
# varnoki-tally documents every option that its --help prints and the version
# that its --version prints. The options come from the real --help, so the
# check follows the program as it grows.
#   manpage_test.sh VARNOKI-TALLY PAGE...
set -u
tally=$1
shift
if ! command -v man >/dev/null; then
    echo "SKIP: man (man-db) is not installed"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# render PAGE WIDTH: the page as a reader sees it, warnings on stderr. Dashes
# and hyphens come back as plain ASCII '-' whatever glyph groff picked.
render() {
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=$2 man --warnings -l "$1" 2>"$dir/err" |
        sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g'
    return "${PIPESTATUS[0]}"
}

tally_page=
for page in "$@"; do
    render "$page" 80 >"$dir/out"
    rc=$?
    if [[ $rc -ne 0 || -s "$dir/err" || ! -s "$dir/out" ]]; then
        fail "$(basename "$page"): man exit $rc, warnings: $(cat "$dir/err")"
    fi
    [[ $(basename "$page") == varnoki-tally.1* ]] && tally_page=$page
done
if [[ -z "$tally_page" ]]; then
    fail "no varnoki-tally page among: $*"
    exit 1
fi

# Wide enough that no option is broken across lines.
render "$tally_page" 400 >"$dir/page" 2>/dev/null
"$tally" --help >"$dir/help" 2>&1 || fail "varnoki-tally --help exits $?"

# Short (-h), long (--fields) and the bare end-of-options marker (--); not
# the inside of words such as cs-uri-stem, nor a lone '-' for standard input.
mapfile -t options < <(grep -oP '(?<![\w./-])(--[A-Za-z][A-Za-z0-9-]*|--|-[A-Za-z])(?![\w.-])' \
    "$dir/help" | sort -u)
if [[ ${#options[@]} -lt 3 ]]; then
    fail "found only ${#options[@]} options in --help: ${options[*]}"
fi
for option in "${options[@]}"; do
    # The same token boundaries as above, with the option as a literal.
    if ! grep -qP "(?<![\w./-])\Q$option\E(?![\w.-])" "$dir/page"; then
        fail "option $option of --help is missing from $(basename "$tally_page")"
    fi
done

version=$("$tally" --version | head -n 1 | awk '{print $NF}')
if [[ -z "$version" ]] || ! grep -qF "VARNOKI $version" "$dir/page"; then
    fail "the page does not name the version '$version' that varnoki-tally --version prints"
fi

echo "${#options[@]} options checked: ${options[*]}; $failures failures"
[[ $failures -eq 0 ]]
