# SPDX-License-Identifier: MIT
"""Prints the ten largest counts of one tool's tally, largest first,
comma-separated: equal counts may come in any order, so tools are compared
by these counts rather than by their rows.

    top10.py varnoki|first|goaccess|lnav FILE
"""
import csv
import re
import sys


def varnoki(lines):
    # value(count)<TAB>percent, then the status line, which has no TAB.
    for line in lines:
        head, tab, _ = line.rpartition("\t")
        m = re.search(r"\((\d+)\)$", head) if tab else None
        if m:
            yield int(m.group(1))


def first(lines):
    # "count value", as awk and uniq -c print it.
    for line in lines:
        words = line.split(None, 1)
        if words and words[0].isdigit():
            yield int(words[0])


def goaccess(lines):
    # GoAccess's CSV: index, -, panel, hits, hits %, visitors, ...
    for row in csv.reader(lines):
        if len(row) > 3 and row[2] == "vhosts":
            yield int(row[3])


def lnav(lines):
    # A header line, then the value and the hits in columns.
    for line in list(lines)[1:]:
        words = line.split()
        if words and words[-1].isdigit():
            yield int(words[-1])


def main():
    kind, path = sys.argv[1], sys.argv[2]
    parse = {"varnoki": varnoki, "first": first, "goaccess": goaccess, "lnav": lnav}[kind]
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            counts = sorted(parse(f.read().splitlines()), reverse=True)[:10]
    except FileNotFoundError:
        counts = []
    print(",".join(map(str, counts)))


main()
