# SPDX-License-Identifier: MIT
"""Turns the measurements of bench/compare into the console tables,
performance.md and performance.png (through gnuplot).

    report.py RESULTS.tsv SCALING.tsv META COMMANDS LARGER_THAN_RAM.tsv FLOOD.tsv OUT_DIR

RESULTS.tsv has one row a run: set (main, other, compressed, combined), MiB, bytes,
field, tool, status, median, runs, peak RSS KiB, check, top-10 counts,
distinct values, peak anonymous KiB, least and largest time, the time bound of
the run. A tool whose name ends in "@multi" ran on the multi-core pin, one
with "nothp" in it under varnoki-no-thp (transparent huge pages unavailable). Sections of an existing performance.md that this
script does not write (notes added by hand or by other benchmarks) are kept,
after the generated ones.
"""
import os
import re
import subprocess
import sys
import tempfile

ONE = ["varnoki-tally", "varnoki-tally nothp", "memchr floor", "read floor", "cat", "wc -l",
       "awk hash", "awk | sort | uniq -c", "goaccess", "lnav", "duckdb"]
MULTI = ["varnoki-tally@multi", "varnoki-tally nothp@multi", "memchr floor@multi",
         "read floor@multi", "duckdb@multi"]
TOOLS = ONE + MULTI
PEERS = [t for t in ONE if not t.startswith("varnoki-tally")]
COMPRESSED = ["varnoki-tally", "varnoki-tally@multi", "pipe floor", "pipe floor@multi",
              "varnoki-tally stdin",
              "varnoki-tally stdin@multi", "varnoki-tally stdin nothp",
              "varnoki-tally stdin nothp@multi", "zcat > /dev/null", "zcat | awk hash",
              "zcat | awk hash@multi", "varnoki-tally gz", "varnoki-tally gz@multi",
              "zstdcat > /dev/null", "zstdcat | awk hash", "zstdcat | awk hash@multi",
              "varnoki-tally zst", "varnoki-tally zst@multi", "varnoki-tally zst nothp",
              "varnoki-tally zst nothp@multi"]
COMBINED = ["varnoki-tally", "varnoki-tally@multi", "varnoki-tally combined",
            "varnoki-tally combined@multi", "varnoki-tally filtered",
            "varnoki-tally filtered@multi", "varnoki-tally combined filtered",
            "varnoki-tally combined filtered@multi"]
FIELDS = ["cs-uri-stem", "c-ip"]
# The second generator's log has many distinct cs-uri-query values.
MANY = "cs-uri-query"


def fields_of(set_):
    return FIELDS + [MANY] if set_ == "other" else FIELDS


BASE_LABEL = {
    "varnoki-tally": "varnoki-tally",
    "varnoki-tally nothp": "varnoki-tally, no huge pages",
    "varnoki-tally stdin nothp": "cat FILE \\| varnoki-tally -, no huge pages",
    "varnoki-tally zst nothp": "varnoki-tally FILE.zst, no huge pages",
    "varnoki-tally filtered": "varnoki-tally, filtered",
    "varnoki-tally combined filtered": "varnoki-tally, Combined log, filtered",
    "varnoki-tally distinct": "varnoki-tally",
    "varnoki-tally distinct nothp": "varnoki-tally, no huge pages",
    "memchr floor": "mapped memchr floor",
    "read floor": "fresh read floor",
    "pipe floor": "cat FILE \\| pipe floor",
    "cat": "cat > /dev/null",
    "wc -l": "wc -l",
    "awk hash": "awk hash tally",
    "awk | sort | uniq -c": "awk \\| sort \\| uniq -c",
    "goaccess": "GoAccess",
    "lnav": "lnav",
    "duckdb": "DuckDB",
    "zcat > /dev/null": "zcat > /dev/null",
    "zstdcat > /dev/null": "zstdcat > /dev/null",
    "zcat | awk hash": "zcat \\| awk hash tally",
    "zstdcat | awk hash": "zstdcat \\| awk hash tally",
    "varnoki-tally gz": "varnoki-tally FILE.gz",
    "varnoki-tally stdin": "cat FILE \\| varnoki-tally -",
    "varnoki-tally zst": "varnoki-tally FILE.zst",
    "varnoki-tally combined": "varnoki-tally, Combined log",
}
MIB = 1 << 20
GIB = 1 << 30
MULTI_CORES = 8  # set from the meta file


def label(tool, plot=False):
    base, multi = tool.removesuffix("@multi"), tool.endswith("@multi")
    text = BASE_LABEL[base] + (f", {MULTI_CORES} cores" if multi else "")
    return text.replace("\\|", "|") if plot else text


def reference_of(tool):
    """The varnoki-tally run a tool's time is compared with: the same cores
    (a filtered tally of the Combined log: the filtered one of the W3C log)."""
    base = ("varnoki-tally filtered" if tool.removesuffix("@multi")
            == "varnoki-tally combined filtered" else "varnoki-tally")
    return base + ("@multi" if tool.endswith("@multi") else "")


def read_tsv(path, names):
    rows = []
    if not path or not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            cells = line.rstrip("\n").split("\t")
            cells += [""] * (len(names) - len(cells))
            rows.append(dict(zip(names, cells)))
    return rows


def size_name(mib):
    return f"{mib // 1024} GiB" if mib >= 1024 and mib % 1024 == 0 else f"{mib} MiB"


def seconds(t):
    if t < 1:
        return f"{t:.3f} s"
    if t < 10:
        return f"{t:.2f} s"
    if t < 100:
        return f"{t:.1f} s"
    return f"{t:.0f} s"


def ratio(x):
    if x < 0.1:
        return f"{x:.3f}×"
    if x < 10:
        return f"{x:.2f}×"
    return f"{x:.0f}×" if x >= 100 else f"{x:.1f}×"


class Results:
    def __init__(self, path, limit):
        self.limit = limit
        self.rows = read_tsv(
            path, ["set", "mib", "bytes", "field", "tool", "status", "median", "runs", "rss",
                   "check", "counts", "distinct", "anon", "min", "max", "bound"])
        for r in self.rows:
            r["mib"], r["bytes"], r["runs"] = int(r["mib"]), int(r["bytes"]), int(r["runs"])
            r["rss"], r["anon"] = int(r["rss"]) * 1024, int(r["anon"] or 0) * 1024
            r["median"] = float(r["median"])
            r["min"] = float(r["min"] or r["median"])
            r["max"] = float(r["max"] or r["median"])
            r["bound"] = int(r["bound"] or limit)
        self.by = {(r["set"], r["mib"], r["field"], r["tool"]): r
                   for r in self.rows if r["tool"] != "-"}
        self.skipped = sorted({(r["set"], r["mib"], r["status"])
                               for r in self.rows if r["tool"] == "-"})

    def sizes(self, set_):
        return sorted({r["mib"] for r in self.rows if r["set"] == set_ and r["tool"] != "-"})

    def get(self, set_, mib, field, tool):
        return self.by.get((set_, mib, field, tool))

    def ok(self, r):
        return r is not None and r["status"] == "ok"

    def time_cell(self, r):
        if r is None:
            return "–"
        if r["status"] == "ok":
            # The stability of the figure: the least and the largest run.
            runs = (f" ({seconds(r['min'])[:-2]}–{seconds(r['max'])})" if r["runs"] > 1
                    else " ¹")
            wrong = " **≠**" if r["check"] == "DISAGREE" else ""
            return seconds(r["median"]) + runs + wrong
        if r["status"] in ("timeout", "skipped"):
            return f"> {r['bound']} s"
        return "refused" if r["status"] == "refused" else "failed"

    def over(self, r, base):
        """r's time over base's, a lower bound when r was stopped."""
        if r is None or not self.ok(base) or base["median"] <= 0:
            return "–"
        if r["status"] in ("timeout", "skipped"):
            return f"> {ratio(r['bound'] / base['median'])}"
        if r["status"] != "ok":
            return "refused" if r["status"] == "refused" else "failed"
        return ratio(r["median"] / base["median"]) + (" **≠**" if r["check"] == "DISAGREE"
                                                      else "")

    def ratio_cell(self, r):
        if r is None:
            return "–"
        return self.over(r, self.get(r["set"], r["mib"], r["field"], reference_of(r["tool"])))

    def disagreements(self):
        return [r for r in self.rows if r["check"] == "DISAGREE"]

    def failures(self):
        return [r for r in self.rows if r["status"] == "failed"]


def plain(text):
    """The text without its Markdown emphasis, for the console."""
    return text.replace("**", "").replace("*", "").replace("`", "")


# The CPU every table was measured on, shown under each of them.
CPU = ""


def markdown_table(header, rows, align=None):
    align = align or ["l"] + ["r"] * (len(header) - 1)
    sep = ["---:" if a == "r" else "---" for a in align]
    out = ["| " + " | ".join(header) + " |", "| " + " | ".join(sep) + " |"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    if CPU:
        out += ["", f"<sub>CPU: {CPU}</sub>"]
    return "\n".join(out)


def text_table(header, rows):
    cells = [[c.replace("\\|", "|").replace("**", "") for c in row] for row in [header] + rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    lines = []
    for n, row in enumerate(cells):
        lines.append("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(row, widths))))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def check_cell(r, tool):
    if not (r is not None and r["status"] == "ok"):
        return "–"
    if tool in ("varnoki-tally", "varnoki-tally filtered"):
        return "ref."
    return {"agree": "=", "DISAGREE": "**≠**"}.get(r["check"], "–")


def tool_table(res, set_, mib, tools, fields):
    """Every tool on one log: time, × varnoki-tally on as many cores, RSS, check."""
    header = ["tool"]
    for field in fields:
        prefix = f"{field} " if len(fields) > 1 else ""
        header += [f"{prefix}time", "× varnoki", "peak RSS", "check"]
    rows = []
    for tool in tools:
        if all(res.get(set_, mib, f, tool) is None for f in fields):
            continue
        row = [label(tool)]
        for field in fields:
            r = res.get(set_, mib, field, tool)
            ok = res.ok(r)
            row += [res.time_cell(r), res.ratio_cell(r),
                    f"{r['rss'] / MIB:.0f} MiB" if ok and r["rss"] else "–", check_cell(r, tool)]
        rows.append(row)
    return header, rows


def summary_table(res):
    header = ["file", "field", "varnoki-tally", "RSS ÷ file"] + [label(t) for t in PEERS]
    rows = []
    for mib in res.sizes("main"):
        for field in FIELDS:
            v = res.get("main", mib, field, "varnoki-tally")
            if v is None:
                continue
            rss = f"{v['rss'] / v['bytes']:.2f}" if res.ok(v) and v["rss"] else "–"
            rows.append([size_name(mib), field, res.time_cell(v), rss]
                        + [res.over(res.get("main", mib, field, t), v) for t in PEERS])
    return header, rows


def multi_table(res):
    """The multi-core runs beside the one-core ones."""
    header = ["file", "field", "varnoki-tally, 1 core", f"{MULTI_CORES} cores", "speed-up",
              "RSS ÷ file"] + [label(t) for t in MULTI[1:]]
    rows = []
    for set_ in ("main", "other"):
        for mib in res.sizes(set_):
            for field in fields_of(set_):
                v1 = res.get(set_, mib, field, "varnoki-tally")
                vm = res.get(set_, mib, field, "varnoki-tally@multi")
                if vm is None:
                    continue
                speed = (f"{v1['median'] / vm['median']:.2f}×"
                         if res.ok(v1) and res.ok(vm) and vm["median"] > 0 else "–")
                rss = f"{vm['rss'] / vm['bytes']:.2f}" if res.ok(vm) and vm["rss"] else "–"
                name = size_name(mib) + (" (second generator)" if set_ == "other" else "")
                rows.append([name, field, res.time_cell(v1), res.time_cell(vm), speed, rss]
                            + [res.over(res.get(set_, mib, field, t), vm) for t in MULTI[1:]])
    return header, rows


def mark(value, good):
    return f"{value} {'✓' if good else '✗'}"


def targets_table(res):
    """The targets of every cell, each figure with its verdict: one row with
    transparent huge pages allowed and one with them unavailable."""
    header = ["file", "field", "huge pages", "1 core ÷ floor (≤ 2.5)",
              f"{MULTI_CORES} cores ÷ floor (≤ 3)", "DuckDB ÷ varnoki, 1 core (≥ 5)",
              f"DuckDB ÷ varnoki, {MULTI_CORES} cores (≥ 5)",
              f"peak RSS ÷ file, 1 / {MULTI_CORES} cores (≤ 1.15)",
              f"private ÷ file, 1 / {MULTI_CORES} cores (≤ 0.15)",
              f"slowest {MULTI_CORES}-core run ÷ 1-core median (≤ 1)",
              f"{MULTI_CORES} cores, max ÷ min (≤ 1.5)"]
    rows = []
    for set_ in ("main", "other"):
        for mib in res.sizes(set_):
            for field in fields_of(set_):
                for thp, tally in (("allowed", "varnoki-tally"),
                                   ("unavailable", "varnoki-tally nothp")):
                    one, multi = tally, tally + "@multi"
                    v1, vm = res.get(set_, mib, field, one), res.get(set_, mib, field, multi)
                    if v1 is None and vm is None:
                        continue
                    cells = []
                    for v, floor, goal in ((v1, "memchr floor", 2.5),
                                           (vm, "memchr floor@multi", 3)):
                        f = res.get(set_, mib, field, floor)
                        if res.ok(v) and res.ok(f) and f["median"] > 0:
                            q = v["median"] / f["median"]
                            cells.append(mark(f"{q:.2f}", q <= goal))
                        else:
                            cells.append("–")
                    for v, duck in ((v1, "duckdb"), (vm, "duckdb@multi")):
                        d = res.get(set_, mib, field, duck)
                        if res.ok(v) and res.ok(d) and v["median"] > 0:
                            q = d["median"] / v["median"]
                            cells.append(mark(f"{q:.1f}", q >= 5))
                        else:
                            cells.append("–")
                    for key, goal in (("rss", 1.15), ("anon", 0.15)):
                        parts, good = [], True
                        for v in (v1, vm):
                            if res.ok(v) and v[key]:
                                q = v[key] / v["bytes"]
                                parts.append(f"{q:.2f}")
                                good = good and q <= goal
                            else:
                                parts.append("–")
                        cells.append(mark(" / ".join(parts), good)
                                     if any(p != "–" for p in parts) else "–")
                    if res.ok(v1) and res.ok(vm) and v1["median"] > 0:
                        q = vm["max"] / v1["median"]
                        cells.append(mark(f"{q:.2f}", q <= 1))
                    else:
                        cells.append("–")
                    if res.ok(vm) and vm["runs"] > 1 and vm["min"] > 0:
                        q = vm["max"] / vm["min"]
                        cells.append(mark(f"{q:.2f}", q <= 1.5))
                    else:
                        cells.append("–")
                    name = size_name(mib) + (" (second generator)" if set_ == "other" else "")
                    rows.append([name, field, thp] + cells)
    return header, rows


def more_targets(res, meta):
    """The targets beside the cells: the log of many distinct values, standard
    input and .zst on several cores, the Combined log against the W3C log."""
    header = ["target", "huge pages", "measured", "bound", "goal", "verdict"]
    rows = []
    bounds = {}  # row number: the least ratio the input allows
    n = int(meta.get("distinct_n", "0") or 0)
    for mib in res.sizes("distinct"):
        for thp, tool in (("allowed", "varnoki-tally distinct@multi"),
                          ("unavailable", "varnoki-tally distinct nothp@multi")):
            r = res.get("distinct", mib, "cs-uri-stem", tool)
            if r is None:
                continue
            name = (f"{n:,} distinct values ({r['bytes'] / 1e6:.0f} MB), {MULTI_CORES} cores, "
                    "peak RSS")
            if res.ok(r):
                wrong = " **≠** (not as many rows)" if r["check"] == "DISAGREE" else ""
                measured = (f"{r['rss'] / MIB:,.0f} MiB in {res.time_cell(r)}, private "
                            f"{r['anon'] / MIB:,.0f} MiB{wrong}")
                good = r["rss"] <= GIB and r["check"] != "DISAGREE"
                rows.append([name, thp, measured, "≤ 1 GiB", "✓" if good else "✗"])
            else:
                rows.append([name, thp, res.time_cell(r), "≤ 1 GiB", "✗"])
    for mib in res.sizes("compressed"):
        # What no count on any number of cores can beat: the pipe alone on
        # the multi-core pin, and the one decoder of a single-frame .zst.
        for what, base, floor in (("`cat FILE \\| varnoki-tally -`", "varnoki-tally stdin",
                                   "pipe floor@multi"),
                                  ("`varnoki-tally FILE.zst`", "varnoki-tally zst",
                                   "zstdcat > /dev/null")):
            for thp, tool in (("allowed", base), ("unavailable", base + " nothp")):
                v1 = res.get("compressed", mib, "cs-uri-stem", tool)
                vm = res.get("compressed", mib, "cs-uri-stem", tool + "@multi")
                if v1 is None and vm is None:
                    continue
                f = res.get("compressed", mib, "cs-uri-stem", floor)
                if res.ok(f) and res.ok(v1) and v1["median"] > 0:
                    bounds[len(rows)] = f"{f['median'] / v1['median']:.2f}"
                name = f"{what}, {size_name(mib)}: {MULTI_CORES} cores ÷ 1 core"
                if res.ok(v1) and res.ok(vm) and v1["median"] > 0:
                    q = vm["median"] / v1["median"]
                    rows.append([name, thp, f"{res.time_cell(vm)} ÷ {res.time_cell(v1)} = "
                                 f"{q:.2f}", "≤ 0.6", "✓" if q <= 0.6 else "✗"])
                else:
                    rows.append([name, thp, f"{res.time_cell(vm)} ÷ {res.time_cell(v1)}",
                                 "≤ 0.6", "–"])
    for mib in res.sizes("combined"):
        for field in FIELDS:
            for kind in ("", " filtered"):
                for multi in ("", "@multi"):
                    c = res.get("combined", mib, field, f"varnoki-tally combined{kind}{multi}")
                    w = res.get("combined", mib, field, f"varnoki-tally{kind}{multi}")
                    if c is None:
                        continue
                    cores = f"{MULTI_CORES} cores" if multi else "1 core"
                    name = (f"Combined log ÷ W3C log, {size_name(mib)}, {field}"
                            f"{', filtered' if kind else ''}, {cores}")
                    if res.ok(c) and res.ok(w) and w["median"] > 0:
                        q = c["median"] / w["median"]
                        wrong = " **≠**" if c["check"] == "DISAGREE" else ""
                        rows.append([name, "allowed", f"{res.time_cell(c)} ÷ "
                                     f"{res.time_cell(w)} = {q:.2f}{wrong}", "≤ 1.5",
                                     "✓" if q <= 1.5 and not wrong else "✗"])
                    else:
                        rows.append([name, "allowed", f"{res.time_cell(c)} ÷ {res.time_cell(w)}",
                                     "≤ 1.5", "–"])
    for k, row in enumerate(rows):
        row.insert(3, bounds.get(k, "–"))
    return header, rows


def growth(avg, last):
    """How a cost grows, from its average per added unit and that of the last step."""
    if last > 1.5 * max(avg, 0):
        return "*faster* than linearly"
    if last >= avg / 1.5:
        return "linearly"
    return "slower than linearly"


def file_scaling(res):
    header = ["file"]
    for field in FIELDS:
        header += [f"distinct {field}", "time", "s per GiB", "peak RSS", "RSS ÷ file"]
    rows = []
    sizes = res.sizes("main")
    for mib in sizes:
        row = [size_name(mib)]
        for field in FIELDS:
            v = res.get("main", mib, field, "varnoki-tally")
            if not res.ok(v):
                row += ["–"] * 5
                continue
            g = v["median"] / (v["bytes"] / GIB)
            q = v["rss"] / v["bytes"]
            d = f"{int(v['distinct']):,}" if v["distinct"] else "–"
            row += [d, seconds(v["median"]), f"{g:.2f}", f"{v['rss'] / MIB:.0f} MiB", f"{q:.3f}"]
        rows.append(row)
    verdicts = []
    for field in FIELDS:
        pts = [(v["bytes"] / GIB, v["median"], v["rss"], mib)
               for mib in sizes
               for v in [res.get("main", mib, field, "varnoki-tally")]
               if res.ok(v)]
        if len(pts) < 3:
            continue
        # The cost of each added GiB over the whole series and over its last
        # step: a last step dearer than the average means faster than linear.
        (g0, t0, m0, mib0), (ga, ta, ma, miba), (g1, t1, m1, mib1) = pts[0], pts[-2], pts[-1]
        t_avg, t_last = (t1 - t0) / (g1 - g0), (t1 - ta) / (g1 - ga)
        m_avg, m_last = (m1 - m0) / ((g1 - g0) * GIB), (m1 - ma) / ((g1 - ga) * GIB)
        step = f"{size_name(miba)} → {size_name(mib1)}"
        text = f"**{field}**: "
        for what, avg, last, unit in (("time", t_avg, t_last, "s per added GiB"),
                                      ("peak RSS", m_avg, m_last, "bytes per added byte")):
            how = growth(avg, last)
            text += (f"{what} grows {how} with the file, {avg:.2f} {unit} from "
                     f"{size_name(mib0)} to {size_name(mib1)} and {last:.2f} on the last step "
                     f"({step}); ")
        text = text[:-2] + "."
        small, large = t0 / g0, t1 / g1
        if small > 1.25 * large:
            text += (f" A small file costs more per GiB ({small:.2f} s at {size_name(mib0)}, "
                     f"{large:.2f} s at {size_name(mib1)})")
            v0 = res.get("main", mib0, field, "varnoki-tally")
            v1 = res.get("main", mib1, field, "varnoki-tally")
            if v0["distinct"] and v1["distinct"]:
                per0 = int(v0["distinct"]) / (v0["bytes"] / MIB)
                per1 = int(v1["distinct"]) / (v1["bytes"] / MIB)
                text += (f": it holds far more distinct values per MiB ({per0:,.0f} against "
                         f"{per1:,.0f}), and each distinct value costs its own insertion, sort "
                         "and output line on top of the per-line work (see below)")
            text += "."
        verdicts.append(text)
    return header, rows, verdicts


def distinct_scaling(path, scaling_mb):
    rows = read_tsv(path, ["n", "bytes", "field", "distinct", "status", "median", "runs", "rss"])
    if not rows:
        return None
    by = {(int(r["n"]), r["field"]): r for r in rows}
    ns = sorted({int(r["n"]) for r in rows})
    header = ["--urls, --ips"]
    for field in FIELDS:
        header += [f"distinct {field}", "time", "peak RSS", "RSS − file"]
    table = []
    for n in ns:
        row = [f"{n:,}"]
        for field in FIELDS:
            r = by.get((n, field))
            if r is None or r["status"] != "ok":
                row += ["–"] * 4
                continue
            rss = int(r["rss"]) * 1024
            row += [f"{int(r['distinct']):,}", seconds(float(r["median"])), f"{rss / MIB:.0f} MiB",
                    f"{(rss - int(r['bytes'])) / MIB:.0f} MiB"]
        table.append(row)
    verdicts = []
    for field in FIELDS:
        pts = [(int(by[(n, field)]["distinct"]), float(by[(n, field)]["median"]),
                int(by[(n, field)]["rss"]) * 1024)
               for n in ns if (n, field) in by and by[(n, field)]["status"] == "ok"]
        if len(pts) < 3:
            continue
        (d0, t0, m0), (d1, t1, m1) = pts[0], pts[-1]
        grow = t1 / t0
        # Cost per added distinct value over the whole series and over its
        # last step: a last step dearer than the average means faster than
        # linear growth.
        t_avg, m_avg = (t1 - t0) / max(1, d1 - d0), (m1 - m0) / max(1, d1 - d0)
        (da, ta, ma) = pts[-2]
        t_last, m_last = (t1 - ta) / max(1, d1 - da), (m1 - ma) / max(1, d1 - da)
        text = (f"**{field}**: from {d0:,} to {d1:,} distinct values at a fixed {scaling_mb} MiB, "
                f"time goes from {seconds(t0)} to {seconds(t1)} (×{grow:.2f}) and peak RSS grows "
                f"by {(m1 - m0) / MIB:.0f} MiB. ")
        for what, avg, last, unit in (("time", t_avg * 1e6, t_last * 1e6, "µs"),
                                      ("memory", m_avg, m_last, "bytes")):
            digits = 2 if unit == "µs" else 0
            avg_s, last_s = f"{avg:.{digits}f} {unit}", f"{last:.{digits}f} {unit}"
            how = growth(avg, last)
            text += (f"The {what} grows {how} in the distinct values: {avg_s} per added value "
                     f"on average, {last_s} on the last step. ")
        text = text.rstrip()
        verdicts.append(text)
    return header, table, verdicts


def larger_than_ram(path):
    """The run of bench/larger-than-ram.sh, when there was one."""
    rows = read_tsv(path, ["bytes", "memtotal", "status", "seconds", "rss", "code", "total"])
    if not rows:
        return None
    r = rows[-1]
    size, mem = int(r["bytes"]), int(r["memtotal"])
    header = ["log", "memory", "log ÷ memory", "result", "time", "peak RSS", "RSS ÷ log"]
    if r["status"] == "ok":
        result = f"counted, total {r['total']}"
    elif r["status"] == "timeout":
        result = "stopped (time bound)"
    else:
        result = f"failed (exit {r['code']})"
    rss = int(r["rss"]) * 1024
    row = [f"{size / GIB:.1f} GiB", f"{mem / GIB:.1f} GiB", f"{size / mem:.2f}", result,
           seconds(float(r["seconds"])), f"{rss / MIB:.0f} MiB", f"{rss / size:.3f}"]
    return header, [row]


def flooding(path, limit):
    """The rows of bench/flood.sh: random against crafted values."""
    rows = read_tsv(path, ["n", "bytes", "rs", "rt", "rr", "rm", "cs", "ct", "cr", "cm"])
    if not rows:
        return None

    def cell(status, t, runs, rss):
        if status == "timeout":
            return f"> {limit} s"
        if status != "ok":
            return status
        return seconds(float(t)) + ("" if int(runs) > 1 else " ¹")

    header = ["values", "log", "random values", "peak RSS", "crafted values", "peak RSS",
              "crafted ÷ random (≤ 2)"]
    table = []
    for r in rows:
        if r["rs"] == "ok" and r["cs"] == "ok":
            q = float(r["ct"]) / float(r["rt"])
            verdict = f"{ratio(q)} {'✓' if q <= 2 else '✗'}"
        elif r["rs"] == "ok" and r["cs"] == "timeout":
            verdict = f"> {ratio(limit / float(r['rt']))} ✗"
        else:
            verdict = "–"
        table.append([f"{int(r['n']):,}", f"{int(r['bytes']) / 1e6:.1f} MB",
                      cell(r["rs"], r["rt"], r["rr"], r["rm"]),
                      f"{int(r['rm']) / 1024:.0f} MiB" if r["rs"] == "ok" else "–",
                      cell(r["cs"], r["ct"], r["cr"], r["cm"]),
                      f"{int(r['cm']) / 1024:.0f} MiB" if r["cs"] == "ok" else "–", verdict])
    return header, table


def plot(res, out_png):
    """Throughput against file size, one line per tool, one panel per field."""
    tmp = tempfile.mkdtemp()
    series = ([t for t in ONE if "nothp" not in t]
              + ["varnoki-tally@multi", "memchr floor@multi", "duckdb@multi"])
    sizes = res.sizes("main")
    data = {}
    for field in FIELDS:
        path = os.path.join(tmp, f"{field}.dat")
        with open(path, "w") as f:
            f.write("mib " + " ".join(f'"{label(t, True)}"' for t in series) + "\n")
            for mib in sizes:
                cells = []
                for tool in series:
                    r = res.get("main", mib, field, tool)
                    ok = res.ok(r) and r["median"] > 0
                    cells.append(f"{r['bytes'] / 1e6 / r['median']:.3f}" if ok else "?")
                f.write(f"{mib} " + " ".join(cells) + "\n")
        data[field] = path
    speeds = [r["bytes"] / 1e6 / r["median"] for r in res.rows
              if r["set"] == "main" and r["tool"] in series and r["status"] == "ok"
              and r["median"] > 0]
    ylo, yhi = (min(speeds) / 1.6, max(speeds) * 1.6) if speeds else (1, 10)
    xtics = ", ".join(f'"{size_name(m)}" {m}' for m in sizes)
    lo, hi = (min(sizes), max(sizes)) if sizes else (1, 10)
    script = f"""
set terminal pngcairo size 1500,680 enhanced font "DejaVu Sans,11"
set output "{out_png}"
set datafile missing "?"
set logscale xy
set xrange [{lo / 1.5}:{hi * 1.5}]
set yrange [{ylo}:{yhi}]
set xtics ({xtics})
set mytics 10
set grid xtics ytics mytics lc rgb "#dddddd"
set xlabel "file size"
set ylabel "throughput, MB/s (10^6 bytes per second)"
set key spacing 1.2
set style line 1 lc rgb "#d62728" lw 3 pt 7 ps 1.3
set style line 2 lc rgb "#000000" lw 1.5 dt 3 pt 1
set style line 3 lc rgb "#8c564b" lw 1.5 dt 3 pt 2
set style line 4 lc rgb "#7f7f7f" lw 1.5 dt 2 pt 6
set style line 5 lc rgb "#000000" lw 1.5 dt 2 pt 4
set style line 6 lc rgb "#1f77b4" lw 2 pt 5
set style line 7 lc rgb "#17becf" lw 2 pt 9
set style line 8 lc rgb "#2ca02c" lw 2 pt 11
set style line 9 lc rgb "#9467bd" lw 2 pt 13
set style line 10 lc rgb "#ff7f0e" lw 2 pt 15
set style line 11 lc rgb "#d62728" lw 3 dt 4 pt 7 ps 1.3
set style line 12 lc rgb "#000000" lw 1.5 dt 4 pt 1
set style line 13 lc rgb "#ff7f0e" lw 2 dt 4 pt 15
set multiplot layout 1,2 title "Counting GET requests by one field, page cache warm: one core, and {MULTI_CORES} cores (dash-dot)" font ",13"
"""
    # Two panels of the same width, the key to the right of the second.
    margins = [(0.06, 0.39), (0.46, 0.79)]
    for n, field in enumerate(FIELDS):
        key = "set key at screen 0.995, 0.88 right top" if n == 1 else "unset key"
        left, right = margins[n]
        script += f"""
set title "{field}"
set lmargin at screen {left}
set rmargin at screen {right}
set tmargin at screen 0.88
set bmargin at screen 0.11
{key}
plot for [i=2:{len(series) + 1}] "{data[field]}" using 1:i with linespoints ls (i-1) title columnheader(i)
"""
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


# Sections of earlier reports that the tables above now replace (the
# multi-core section is named after the machine's core count).
REPLACED = re.compile(r"On (several|\d+) cores")


def kept_sections(path, titles):
    """The "## " sections of an earlier performance.md that this script does
    not write, in their order."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        text = f.read()
    parts = re.split(r"(?m)^(?=## )", text)
    return [p.rstrip("\n") + "\n" for p in parts[1:]
            if p.splitlines()[0][3:].strip() not in titles
            and not REPLACED.fullmatch(p.splitlines()[0][3:].strip())]


def short_symbol(sym):
    """A symbol without its parameter lists and namespace prefix, for the table."""
    sym = sym.replace("(anonymous namespace)::", "")
    while True:
        shorter = re.sub(r"\([^()]*\)", "", sym)
        if shorter == sym:
            break
        sym = shorter
    return sym.replace("varnoki::", "")


def profile_tables(path):
    """The perf profiles: per field, each symbol's share on one core and on many."""
    rows = read_tsv(path, ["mib", "field", "which", "pct", "symbol"])
    tables = []
    for field in FIELDS:
        mine = [r for r in rows if r["field"] == field]
        if not mine:
            continue
        shares = {}
        order = []
        for r in mine:
            if r["symbol"] not in shares:
                shares[r["symbol"]] = {}
                order.append(r["symbol"])
            shares[r["symbol"]][r["which"]] = float(r["pct"])
        order.sort(key=lambda sym: -max(shares[sym].values()))
        header = ["function", "1 core", f"{MULTI_CORES} cores"]
        body = []
        for sym in order:
            cells = [f"{shares[sym][w]:.1f} %" if w in shares[sym] else "–"
                     for w in ("one", "multi")]
            body.append(["`" + short_symbol(sym).replace("`", "'").replace("|", "\\|") + "`"]
                        + cells)
        tables.append((f"1 GiB log, {field}", (header, body)))
    return tables


def main():
    global MULTI_CORES
    results_path, scaling_path, meta_path, commands_path, ltr_path, flood_path, out = \
        sys.argv[1:8]
    profile_path = sys.argv[8] if len(sys.argv) > 8 else ""
    meta = {}
    with open(meta_path) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    limit = int(meta["limit"])
    global CPU
    CPU = meta.get("cpu", "")
    MULTI_CORES = int(meta.get("multi", "8"))
    cores = MULTI_CORES
    res = Results(results_path, limit)
    scaling_mb = int(meta["scaling_mb"])
    with open(commands_path) as f:
        commands = f.read().rstrip("\n")

    titles = []
    md = []

    def section(title):
        titles.append(title)
        md.append(f"## {title}\n")

    md.append("# Performance\n")
    md.append(
        "How fast `varnoki-tally` counts the GET requests of a log by one field, side by side with "
        "what a user would run instead, on one core and on several, and how its time and memory "
        "grow. Written by `bench/compare`; run it again to measure your own machine.\n")
    section("How it is measured")
    md.append(
        "* The main logs are IIS-style W3C extended logs from the project's own generator: "
        "`varnoki-genlog --mb SIZE --crlf --urls 50000 --ips 200000` (fields `date time s-ip "
        "cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) cs(Referer) "
        "sc-status sc-substatus sc-win32-status time-taken`; 85 % GET; URLs and clients follow "
        "a Zipf-like law).\n"
        "* A second log comes from a generator written apart from it, `bench/genlog2.py --mb "
        "SIZE`: the fields in another order (`c-ip cs-username date time cs-method cs-host "
        "cs-uri-stem cs-uri-query sc-status sc-bytes time-taken cs(User-Agent) cs(Referer) "
        "s-ip`), LF line ends, 60 % IPv6 clients, a flatter Zipf law over 300,000 URLs and "
        "500,000 clients, query strings (55 % of them a session's own `sid=…`, so that "
        "`cs-uri-query` has about 1.5 million distinct values among the GET lines of 1 GiB: "
        "the many-values shape), user agents with `+` for spaces, 70 % GET among six "
        "methods and a lowercase `get` that must not count, and the header block repeated "
        "every 240,000 lines.\n"
        f"* A log of {int(meta.get('distinct_n') or 0):,} distinct values: `#Fields: cs-method "
        "cs-uri-stem`, then one line `GET /I` for each I from 0 to N − 1 (129 MB for 10⁷), "
        f"counted by `cs-uri-stem` on {cores} cores.\n"
        "* Every tool counts the GET requests by `cs-uri-stem` and by `c-ip` (on the second "
        "generator's log also by `cs-uri-query`). The page cache is "
        "warm: each log is read once before each tool's runs. The one-core runs are "
        f"under `{meta['pin']}`: the whole command, a pipeline "
        f"included, shares one core. `varnoki-tally`, the floors and DuckDB also run under "
        f"`{meta['pin_multi']}` ({cores} cores; the floors and DuckDB get {cores} threads, "
        "`varnoki-tally` takes what its affinity allows).\n"
        "* Every cell of `varnoki-tally` (and its pipe and `.zst` cells, and the log of "
        "distinct values) is measured twice: as it is, and with transparent huge pages "
        "unavailable to the process, through `varnoki-no-thp` (a wrapper of the project's own, "
        "`bench/no-thp.cpp`, that sets `prctl(PR_SET_THP_DISABLE)` and executes the command), "
        "the rows marked \"no huge pages\". The floors and DuckDB run once, as they are.\n"
        "* The floors are programs of the project's own: the *mapped memchr floor* "
        "(`varnoki-floor-memchr`) maps the file and counts its line feeds with `memchr`, one "
        "range per thread; the *fresh read floor* (`varnoki-floor-read`) `read()`s the file "
        "into fresh anonymous memory, then counts the same way. No loader that maps, or that "
        "copies, can be faster than its floor. The *pipe floor* (`cat FILE | "
        "varnoki-floor-pipe`) reads standard input as `varnoki-tally -` does (a pipe of 1 MiB, "
        "reads of up to 1 MiB into a reused buffer) and counts the line feeds of each read, "
        "nothing else. Each floor's count is checked against `wc -l`.\n"
        "* DuckDB comes from the npm registry (`@duckdb/node-api`, installed into the run's "
        "scratch folder); `bench/compare.d/duckdb.mjs` runs one query over the log read as "
        "space-separated CSV, `#` lines skipped, every column `VARCHAR` and named from the "
        "`#Fields:` directive: `SELECT field, count(*) AS hits FROM read_csv(FILE, delim = ' ', "
        "header = false, comment = '#', quote = '', escape = '', auto_detect = false, columns = "
        "{…}) WHERE \"cs-method\" = 'GET' GROUP BY field ORDER BY hits DESC`, on 1 thread and on "
        f"{cores} (node's start-up included).\n"
        "* Time is hyperfine's median wall time: 10 runs when a run takes under 1 s, 3 under "
        "20 s (5 for `varnoki-tally`, the reference of every ratio), otherwise the single "
        "bounded run (marked ¹); in brackets beside a median of several runs, the least and "
        "the largest of them. To keep the run short, the slow peers (the awk tallies, "
        "GoAccess and lnav) get the single bounded run only on the logs of 1 GiB and more, "
        f"and on those larger than 1 GiB it is bounded by {meta.get('peer_limit', limit)} s "
        f"(\"> {meta.get('peer_limit', limit)} s\": stopped there, its ratio a lower bound). "
        "Peak RSS is `/usr/bin/time -f %M` of "
        "that bounded run (file pages of a mapping included); for a pipeline it is the largest "
        "single process. `varnoki-tally`'s peak anonymous memory comes from one more run, "
        "sampled from `/proc/PID/status` (`RssAnon`) every millisecond.\n"
        f"* A run that takes more than {limit} s is stopped and shown as \"> {limit} s\"; the "
        "tool is then not run on the larger files.\n"
        "* × varnoki is the tool's time over `varnoki-tally`'s for the same file and field on "
        "as many cores: above 1 the tool is slower.\n"
        "* Before a time counts, the ten largest counts of the tool's answer must equal "
        "`varnoki-tally`'s (compared as sorted counts, since equal counts may come in any "
        "order): `=` agrees, **≠** disagrees.\n")
    md.append("The commands, with `FILE` the log (`$4` is `cs-method`; `$9` and `c_ip` for "
              "c-ip):\n")
    md.append("```sh\n" + commands + "\n```\n")
    md.append(
        "GoAccess has no method filter and no per-field tally of its own, so awk passes it the "
        "GET lines and the wanted field goes to its virtual-host column (`%v`), every other "
        "panel ignored; its answer is the `vhosts` rows of the CSV. It needs a valid address "
        "in `%h`, so for c-ip `%h` takes the `s-ip` column and `%v` the `c-ip` column. lnav "
        "runs with `HOME` in a scratch folder, since it writes its settings there. DuckDB's "
        "`comment` option also cuts a data line at a `#` inside it; no value of these logs "
        "holds one.\n")

    section("Machine")
    machine = (f"* CPU: {meta['cpu']}, `nproc` = {meta['nproc']}\n"
               f"* Memory: {meta['memory']}\n"
               f"* System: {meta['os']}\n"
               f"* Compiler: {meta['compiler']}, `-DCMAKE_BUILD_TYPE=Release`\n"
               f"* Peers: {meta['versions']}; locale {meta['locale']}\n")
    if len(meta.get("host_start", "").split()) == 2 and len(meta.get("host_end", "").split()) == 2:
        (dep0, fly0), (dep1, fly1) = (meta[k].split() for k in ("host_start", "host_end"))
        machine += (f"* The host: a random load in 256 MiB took {dep0} ns when each waited on "
                    f"the one before and {fly0} ns with many in flight at the start of the run, "
                    f"{dep1} and {fly1} ns at its end (`varnoki-memlat 256` on the one-core "
                    "pin). A shared host's busy phases show here: they slow the tally's table "
                    "more than the floors.\n")
    md.append(machine)
    md.append("Made by\n")
    md.append(f"```sh\n{meta['command']}\n```\n")
    md.append(f"in {float(meta['elapsed']) / 60:.0f} minutes"
              f"{' (' + meta['started'] + ')' if meta.get('started') else ''}.\n")
    for set_, mib, status in res.skipped:
        why = "disk" if status == "no-disk" else "available memory"
        what = {"main": "log", "other": "second generator's log",
                "compressed": "compressed log", "combined": "Combined log"}[set_]
        md.append(f"The {size_name(mib)} {what} was left out: not enough {why}.\n")
    if not meta.get("duckdb"):
        md.append("DuckDB could not be installed from the npm registry: its rows are left out.\n")

    section("Summary")
    md.append("Each peer's time over `varnoki-tally`'s on one core (above 1: the peer is "
              "slower), and `varnoki-tally`'s peak RSS over the file size.\n")
    header, rows = summary_table(res)
    md.append(markdown_table(header, rows, ["l", "l"] + ["r"] * (len(header) - 2)) + "\n")
    console = ["\nEach peer's time over varnoki-tally's, one core (above 1: slower)\n"
               + text_table(header, rows)]
    bad, failed = res.disagreements(), res.failures()
    if not bad and not failed:
        md.append("Every tool's answer agreed with `varnoki-tally`'s (the floors' with `wc -l`), "
                  "on every log and both fields.\n")
    for r in bad:
        md.append(f"**{label(r['tool'])} disagrees on {r['field']}, {r['set']} "
                  f"{size_name(r['mib'])}**: its top-10 counts are {r['counts'] or '(none)'}.\n")
    for r in failed:
        md.append(f"**{label(r['tool'])} failed on {r['field']}, {r['set']} "
                  f"{size_name(r['mib'])}.**\n")
    md.append("![Throughput against file size](performance.png)\n")

    section("Targets")
    md.append(
        "The targets, side by side in this run, for the 1 GiB and 4 GiB logs of the project's "
        "generator and the second generator's log (the many-values shape), by `cs-uri-stem`, "
        "`c-ip` and the many-values field `cs-uri-query`: `varnoki-tally`'s median within "
        f"2.5× of the 1-thread mapped memchr floor on one core and within 3× of the "
        f"{cores}-thread floor on {cores} cores; DuckDB at least 5× slower at the same thread "
        "count; peak RSS (mapped pages included) at most 1.15 × the file and private "
        f"(anonymous) memory at most 0.15 × the file, on one core / {cores} cores; {cores} "
        f"cores never slower than one (the slowest {cores}-core run against the one-core "
        f"median) and stable (the slowest {cores}-core run over the quickest at most 1.5). "
        "Each cell twice: with transparent huge pages allowed, and unavailable to "
        "`varnoki-tally` (`varnoki-no-thp`; the floors and DuckDB as they are). ✓ met, "
        "✗ missed.\n")
    header, rows = targets_table(res)
    md.append(markdown_table(header, rows, ["l", "l", "l"] + ["r"] * (len(header) - 3)) + "\n")
    console.append("\nTargets (✓ met, ✗ missed)\n" + text_table(header, rows))
    header, rows = more_targets(res, meta)
    if rows:
        md.append(
            f"And the log of {int(meta.get('distinct_n') or 0):,} distinct values counted "
            f"within 1 GiB of peak RSS on {cores} cores (its answer must have as many rows); "
            f"`cat FILE | varnoki-tally -` and the `.zst` log on {cores} cores in at most 0.6 × "
            "their one-core time (each with huge pages allowed and unavailable; the bound is "
            "the least such ratio the input allows: the pipe floor on "
            f"{cores} cores, `cat FILE | varnoki-floor-pipe`, over the one-core time, since "
            "the writer's and the reader's copies through a pipe take turns under the pipe's "
            "lock however many cores count what is read, and `zstdcat > /dev/null` over it, "
            "since a single-frame `.zst` has one decoder); the Combined "
            "log within 1.5 × the time of the W3C log of the same requests, on one core and on "
            f"{cores}, unfiltered and with `{meta.get('filter', '')}` (\"refused\": the "
            "`varnoki-tally` under test does not filter a Combined log).\n")
        md.append(markdown_table(header, rows, ["l", "l", "r", "r", "r", "l"]) + "\n")
        console.append("\nMore targets\n" + text_table(header, rows))

    profile = profile_tables(profile_path)
    if profile:
        section("Where the time goes")
        md.append(
            "`perf record -e cpu-clock` of `varnoki-tally` on the 1 GiB log, one core and "
            f"{cores} cores: the share of the samples of every thread in each function (its "
            "inlined callees included), the ten largest. `CountBytes` is the walk over the "
            "bytes that cuts lines and finds the two fields (`FieldsOfLines` inlined, SSE2 "
            "masks of 64-byte blocks); `SipHash<1, 3>` is the keyed hash of each value; "
            "`TURLLIST::Add`/`AddURLs` the table look-ups; `MergeAll` the merge of the pieces' "
            "tallies (behind `MergeParts`); `[k]` rows are the kernel (page faults, clearing "
            "fresh pages, TLB shootdowns).\n")
        for title, (header, rows) in profile:
            md.append(f"### {title}\n")
            md.append(markdown_table(header, rows, ["l", "r", "r"]) + "\n")
            console.append(f"\n{title}\n" + text_table(header, rows))

    section(f"On {cores} cores")
    md.append(f"`varnoki-tally` on one core and on {cores}; the floors and DuckDB on {cores} "
              f"threads, as their time over `varnoki-tally`'s on {cores} cores.\n")
    header, rows = multi_table(res)
    md.append(markdown_table(header, rows, ["l", "l"] + ["r"] * (len(header) - 2)) + "\n")
    console.append(f"\nOn {cores} cores\n" + text_table(header, rows))

    section("Every tool at each size")
    for mib in res.sizes("main"):
        any_row = next(r for r in res.rows if r["set"] == "main" and r["mib"] == mib
                       and r["tool"] != "-")
        title = f"{size_name(mib)} ({any_row['bytes']:,} bytes)"
        header, rows = tool_table(res, "main", mib, TOOLS, FIELDS)
        md.append(f"### {title}\n")
        md.append(markdown_table(header, rows) + "\n")
        console.append(f"\n{title}\n" + text_table(header, rows))
    md.append("¹ a single run (the tool is slow at this size).\n")

    other_sizes = res.sizes("other")
    if other_sizes:
        section("A log of another shape")
        md.append("The second generator's log (see How it is measured): the same tools, the "
                  "awk columns `$5` (`cs-method`), `$7` (`cs-uri-stem`), `$1` (`c-ip`) and "
                  "`$8` (`cs-uri-query`, the many-values field), GoAccess with the matching "
                  "`--log-format`.\n")
        for mib in other_sizes:
            any_row = next(r for r in res.rows if r["set"] == "other" and r["mib"] == mib
                           and r["tool"] != "-")
            title = f"{size_name(mib)} from genlog2.py ({any_row['bytes']:,} bytes)"
            header, rows = tool_table(res, "other", mib, TOOLS, fields_of("other"))
            md.append(f"### {title}\n")
            md.append(markdown_table(header, rows) + "\n")
            console.append(f"\n{title}\n" + text_table(header, rows))

    compressed_sizes = res.sizes("compressed")
    if compressed_sizes:
        section("Compressed logs")
        md.append(
            "The main log compressed with `pigz -6` (one gzip member) and `zstd -3 -T0`, "
            "counted by `cs-uri-stem`: `varnoki-tally` on the compressed file beside the "
            "decompressors alone and `zcat | awk`, `zstdcat | awk`, and the plain log through a "
            "pipe (`cat FILE | varnoki-tally - cs-uri-stem`). `varnoki-tally` counts a "
            "compressed log and a pipe while it decodes or reads them, on a thread of its own, "
            "a few MiB at a time, so its peak RSS is mostly the mapped compressed file. "
            "The pipe and the `.zst` log are counted again with transparent huge pages "
            "unavailable (\"no huge pages\"). × varnoki is the time over "
            "`varnoki-tally`'s on the plain file on as many cores; the counts must equal the "
            "plain file's.\n")
        missing = meta.get("compressed_missing", "").split()
        if missing:
            md.append("The `varnoki-tally` under test does not read "
                      + " and ".join(f"`.{k}`" for k in missing)
                      + " logs (a tiny compressed log gave no total): those rows are left "
                      "out.\n")
        for mib in compressed_sizes:
            rows_here = [r for r in res.rows if r["set"] == "compressed" and r["mib"] == mib]
            sizes_of = {r["tool"]: r["bytes"] for r in rows_here}
            header, rows = tool_table(res, "compressed", mib, COMPRESSED, ["cs-uri-stem"])
            header.insert(1, "input")
            for row, tool in zip(rows, [t for t in COMPRESSED
                                        if res.get("compressed", mib, "cs-uri-stem", t)]):
                row.insert(1, f"{sizes_of[tool] / MIB:.0f} MiB")
            title = f"{size_name(mib)} log, compressed"
            md.append(f"### {title}\n")
            md.append(markdown_table(header, rows) + "\n")
            console.append(f"\n{title}\n" + text_table(header, rows))

    combined_sizes = res.sizes("combined")
    if combined_sizes:
        section("Apache and nginx logs")
        md.append(
            "The requests of the main log as Apache's and nginx's Combined Log Format, "
            "`varnoki-genlog --mb SIZE --crlf --urls 50000 --ips 200000 --format combined` "
            "(times in a zone five hours west of UTC), beside a W3C log of the same requests, "
            "`varnoki-genlog --lines N --crlf --urls 50000 --ips 200000` with N the Combined "
            "log's line count, each counted by `varnoki-tally FILE FIELD` on one core and on "
            f"{cores}, unfiltered and with `{meta.get('filter', '')}` (\"refused\" when the "
            "`varnoki-tally` under test does not filter a Combined log). Each line of the "
            "Combined log is checked for its whole shape (the "
            "time, the quoted values and their escapes) before it counts. × varnoki is the "
            "Combined log's time over the W3C log's on as many cores, filtered over filtered "
            "(the W3C log's filtered rows: over its unfiltered time); the goal is at most "
            "1.5×. The Combined log's counts must equal the W3C log's.\n")
        for mib in combined_sizes:
            rows_here = [r for r in res.rows if r["set"] == "combined" and r["mib"] == mib]
            sizes_of = {r["tool"].removesuffix("@multi"): r["bytes"] for r in rows_here}
            header, rows = tool_table(res, "combined", mib, COMBINED, FIELDS)
            header.insert(1, "input")
            for row, tool in zip(rows, [t for t in COMBINED
                                        if any(res.get("combined", mib, f, t) for f in FIELDS)]):
                if not tool.startswith("varnoki-tally combined"):
                    row[0] = row[0].replace("varnoki-tally", "varnoki-tally, W3C log", 1)
                row.insert(1, f"{sizes_of[tool.removesuffix('@multi')] / MIB:.0f} MiB")
            title = f"{size_name(mib)} Combined log and the W3C log of the same requests"
            md.append(f"### {title}\n")
            md.append(markdown_table(header, rows) + "\n")
            console.append(f"\n{title}\n" + text_table(header, rows))

    flood = flooding(flood_path, int(meta.get("flood_limit", "120")))
    if flood:
        section("Hash flooding")
        md.append(
            "`bench/flood.sh`: logs of N distinct 16-byte `cs-uri-stem` values (`/` and 15 "
            "letters of `A-Z a-z 0-9 - _`) that all share one 64-bit hash under the tally's "
            "first, unkeyed hash, computed by inverting it (`varnoki-collide --count N`), beside "
            "N random values of the same form (`varnoki-collide --count N --random`); "
            f"`varnoki-tally LOG cs-uri-stem` under `{meta['pin_multi']}`, each run bounded. A "
            "hash keyed per process must count the crafted log within 2× of the random one.\n")
        header, rows = flood
        md.append(markdown_table(header, rows) + "\n")
        console.append("\nHash flooding\n" + text_table(header, rows))

    section("Larger than the memory")
    ltr = larger_than_ram(ltr_path)
    if ltr:
        header, rows = ltr
        md.append("`bench/larger-than-ram.sh`: a log from `varnoki-genlog` of "
                  f"{rows[0][2]} × the machine's memory (1.5 × by default), counted by "
                  "`cs-uri-stem` once, then removed. A page cache that cannot hold the file "
                  "means the time includes reading the disk.\n")
        md.append(markdown_table(header, rows) + "\n")
        console.append("\nLarger than the memory\n" + text_table(header, rows))
    else:
        md.append("Not part of this run: `bench/compare --larger-than-ram` (or "
                  "`bench/larger-than-ram.sh` alone) writes a log of 1.5 × the machine's "
                  "memory, counts it and removes it.\n")

    section("How varnoki-tally grows")
    md.append("### With the file\n")
    header, rows, verdicts = file_scaling(res)
    md.append(markdown_table(header, rows) + "\n")
    md.append("\n".join(f"* {v}" for v in verdicts) + "\n" if verdicts else "")
    console.append("\nvarnoki-tally with the file\n" + text_table(header, rows))
    console += [plain(v) for v in verdicts]
    dist = distinct_scaling(scaling_path, scaling_mb)
    if dist:
        header, rows, verdicts = dist
        md.append("### With the number of distinct values\n")
        md.append(
            f"{scaling_mb} MiB logs from `varnoki-genlog --mb {scaling_mb} --crlf --urls N "
            "--ips N --zipf 0` (URLs drawn uniformly, so nearly all of them occur; client "
            "addresses keep their Zipf-like law, so fewer distinct ones occur). RSS − file is "
            "the memory beyond the file's own size.\n")
        md.append(markdown_table(header, rows) + "\n")
        md.append("\n".join(f"* {v}" for v in verdicts) + "\n")
        console.append(f"\nvarnoki-tally with the distinct values ({scaling_mb} MiB)\n"
                       + text_table(header, rows))
        console += [plain(v) for v in verdicts]

    print("\n".join(console))
    if bad:
        print(f"\n!!! {len(bad)} answer(s) disagreed with varnoki-tally; see above")
    os.makedirs(out, exist_ok=True)
    md_path = os.path.join(out, "performance.md")
    md += kept_sections(md_path, titles)
    plot(res, os.path.join(out, "performance.png"))
    with open(md_path, "w") as f:
        f.write("\n".join(md))
    print(f"\nwrote {md_path} and performance.png")


if __name__ == "__main__":
    main()
