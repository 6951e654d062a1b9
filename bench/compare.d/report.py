# SPDX-License-Identifier: MIT
"""Turns the measurements of bench/compare into the console tables,
performance.md and performance.png (through gnuplot).

    report.py RESULTS.tsv SCALING.tsv META COMMANDS OUT_DIR
"""
import os
import subprocess
import sys
import tempfile

TOOLS = ["varnoki-tally", "cat", "wc -l", "awk hash", "awk | sort | uniq -c", "goaccess", "lnav"]
PEERS = TOOLS[1:]
FIELDS = ["cs-uri-stem", "c-ip"]
LABEL = {
    "varnoki-tally": "varnoki-tally",
    "cat": "cat > /dev/null",
    "wc -l": "wc -l",
    "awk hash": "awk hash tally",
    "awk | sort | uniq -c": "awk \\| sort \\| uniq -c",
    "goaccess": "GoAccess",
    "lnav": "lnav",
}
PLOT_LABEL = {**LABEL, "awk | sort | uniq -c": "awk | sort | uniq -c"}
MIB = 1 << 20


def read_tsv(path, names):
    rows = []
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
            path, ["mib", "bytes", "field", "tool", "status", "median", "runs", "rss", "check",
                   "counts", "distinct"])
        for r in self.rows:
            r["mib"], r["bytes"], r["runs"], r["rss"] = (
                int(r["mib"]), int(r["bytes"]), int(r["runs"]), int(r["rss"]) * 1024)
            r["median"] = float(r["median"])
        self.by = {(r["mib"], r["field"], r["tool"]): r for r in self.rows if r["tool"] != "-"}
        self.sizes = sorted({r["mib"] for r in self.rows if r["tool"] != "-"})
        self.skipped = sorted({(r["mib"], r["status"]) for r in self.rows if r["tool"] == "-"})

    def get(self, mib, field, tool):
        return self.by.get((mib, field, tool))

    def time_cell(self, r):
        if r is None:
            return "–"
        if r["status"] == "ok":
            runs = "" if r["runs"] > 1 else " ¹"
            wrong = " **≠**" if r["check"] == "DISAGREE" else ""
            return seconds(r["median"]) + runs + wrong
        if r["status"] in ("timeout", "skipped"):
            return f"> {self.limit} s"
        return "failed"

    def ratio_cell(self, r):
        if r is None or r["status"] != "ok":
            return "–"
        v = self.get(r["mib"], r["field"], "varnoki-tally")
        if v is None or v["status"] != "ok" or v["median"] <= 0:
            return "–"
        return ratio(r["median"] / v["median"])

    def summary_cell(self, mib, field, tool):
        """The peer's time over varnoki-tally's, or a lower bound."""
        r, v = self.get(mib, field, tool), self.get(mib, field, "varnoki-tally")
        if r is None or v is None or v["status"] != "ok":
            return "–"
        if r["status"] in ("timeout", "skipped"):
            return f"> {ratio(self.limit / v['median'])}"
        cell = self.ratio_cell(r)
        return cell + (" **≠**" if r["check"] == "DISAGREE" else "")

    def disagreements(self):
        return [r for r in self.rows if r["check"] == "DISAGREE"]

    def failures(self):
        return [r for r in self.rows if r["status"] == "failed"]


def plain(text):
    """The text without its Markdown emphasis, for the console."""
    return text.replace("**", "").replace("*", "")


def markdown_table(header, rows, align=None):
    align = align or ["l"] + ["r"] * (len(header) - 1)
    sep = ["---:" if a == "r" else "---" for a in align]
    out = ["| " + " | ".join(header) + " |", "| " + " | ".join(sep) + " |"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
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


def size_tables(res):
    """One table per file size: every tool, both fields."""
    header = ["tool"]
    for field in FIELDS:
        header += [f"{field} time", "× varnoki", "peak RSS", "top-10"]
    tables = []
    for mib in res.sizes:
        rows = []
        for tool in TOOLS:
            row = [LABEL[tool]]
            for field in FIELDS:
                r = res.get(mib, field, tool)
                ok = r is not None and r["status"] == "ok"
                check = {"agree": "=", "DISAGREE": "**≠**"}.get(r["check"] if r else "", "")
                if ok and tool == "varnoki-tally":
                    check = "ref."
                row += [res.time_cell(r), res.ratio_cell(r),
                        f"{r['rss'] / MIB:.0f} MiB" if ok and r["rss"] else "–",
                        check or "–"]
            rows.append(row)
        any_row = next(r for r in res.rows if r["mib"] == mib and r["tool"] != "-")
        tables.append((mib, any_row["bytes"], header, rows))
    return tables


def summary_table(res):
    header = ["file", "field", "varnoki-tally", "RSS ÷ file"] + [f"{LABEL[t]}" for t in PEERS]
    rows = []
    for mib in res.sizes:
        for field in FIELDS:
            v = res.get(mib, field, "varnoki-tally")
            if v is None:
                continue
            rss = f"{v['rss'] / v['bytes']:.2f}" if v["status"] == "ok" and v["rss"] else "–"
            rows.append([size_name(mib), field, res.time_cell(v), rss]
                        + [res.summary_cell(mib, field, t) for t in PEERS])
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
    for mib in res.sizes:
        row = [size_name(mib)]
        for field in FIELDS:
            v = res.get(mib, field, "varnoki-tally")
            if v is None or v["status"] != "ok":
                row += ["–"] * 5
                continue
            g = v["median"] / (v["bytes"] / (1 << 30))
            q = v["rss"] / v["bytes"]
            d = f"{int(v['distinct']):,}" if v["distinct"] else "–"
            row += [d, seconds(v["median"]), f"{g:.2f}", f"{v['rss'] / MIB:.0f} MiB", f"{q:.3f}"]
        rows.append(row)
    verdicts = []
    for field in FIELDS:
        pts = [(v["bytes"] / (1 << 30), v["median"], v["rss"], mib)
               for mib in res.sizes
               for v in [res.get(mib, field, "varnoki-tally")]
               if v is not None and v["status"] == "ok"]
        if len(pts) < 3:
            continue
        # The cost of each added GiB over the whole series and over its last
        # step: a last step dearer than the average means faster than linear.
        (g0, t0, m0, mib0), (ga, ta, ma, miba), (g1, t1, m1, mib1) = pts[0], pts[-2], pts[-1]
        t_avg, t_last = (t1 - t0) / (g1 - g0), (t1 - ta) / (g1 - ga)
        m_avg, m_last = (m1 - m0) / ((g1 - g0) * (1 << 30)), (m1 - ma) / ((g1 - ga) * (1 << 30))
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
            v0, v1 = res.get(mib0, field, "varnoki-tally"), res.get(mib1, field, "varnoki-tally")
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


def plot(res, out_png):
    """Throughput against file size, one line per tool, one panel per field."""
    tmp = tempfile.mkdtemp()
    data = {}
    for field in FIELDS:
        path = os.path.join(tmp, f"{field}.dat")
        with open(path, "w") as f:
            f.write("mib " + " ".join(f'"{PLOT_LABEL[t]}"' for t in TOOLS) + "\n")
            for mib in res.sizes:
                cells = []
                for tool in TOOLS:
                    r = res.get(mib, field, tool)
                    ok = r is not None and r["status"] == "ok" and r["median"] > 0
                    cells.append(f"{r['bytes'] / 1e6 / r['median']:.3f}" if ok else "?")
                f.write(f"{mib} " + " ".join(cells) + "\n")
        data[field] = path
    speeds = [r["bytes"] / 1e6 / r["median"] for r in res.rows
              if r["tool"] in TOOLS and r["status"] == "ok" and r["median"] > 0]
    ylo, yhi = (min(speeds) / 1.6, max(speeds) * 1.6) if speeds else (1, 10)
    xtics = ", ".join(f'"{size_name(m)}" {m}' for m in res.sizes)
    lo, hi = min(res.sizes), max(res.sizes)
    script = f"""
set terminal pngcairo size 1400,620 enhanced font "DejaVu Sans,11"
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
set key spacing 1.3
set style line 1 lc rgb "#d62728" lw 3 pt 7 ps 1.3
set style line 2 lc rgb "#7f7f7f" lw 1.5 dt 2 pt 6
set style line 3 lc rgb "#000000" lw 1.5 dt 2 pt 4
set style line 4 lc rgb "#1f77b4" lw 2 pt 5
set style line 5 lc rgb "#17becf" lw 2 pt 9
set style line 6 lc rgb "#2ca02c" lw 2 pt 11
set style line 7 lc rgb "#9467bd" lw 2 pt 13
set multiplot layout 1,2 title "Counting GET requests by one field, one core, page cache warm" font ",13"
"""
    # Two panels of the same width, the key to the right of the second.
    margins = [(0.07, 0.40), (0.48, 0.81)]
    for n, field in enumerate(FIELDS):
        key = "set key at screen 0.99, 0.86 right top" if n == 1 else "unset key"
        left, right = margins[n]
        script += f"""
set title "{field}"
set lmargin at screen {left}
set rmargin at screen {right}
set tmargin at screen 0.88
set bmargin at screen 0.11
{key}
plot for [i=2:{len(TOOLS) + 1}] "{data[field]}" using 1:i with linespoints ls (i-1) title columnheader(i)
"""
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    results_path, scaling_path, meta_path, commands_path, out = sys.argv[1:6]
    meta = {}
    with open(meta_path) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    limit = int(meta["limit"])
    res = Results(results_path, limit)
    scaling_mb = int(meta["scaling_mb"])
    with open(commands_path) as f:
        commands = f.read().rstrip("\n")

    md = []
    md.append("# Performance\n")
    md.append(
        "How fast `varnoki-tally` counts the GET requests of a log by one field, side by side with "
        "what a user would run instead, and how its time and memory grow. Written by "
        "`bench/compare`; run it again to measure your own machine.\n")
    md.append("## How it is measured\n")
    md.append(
        "* The logs are IIS-style W3C extended logs from the project's own generator: "
        "`varnoki-genlog --mb SIZE --crlf --urls 50000 --ips 200000` (fields `date time s-ip "
        "cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) cs(Referer) "
        "sc-status sc-substatus sc-win32-status time-taken`; 85 % GET; URLs and clients follow "
        "a Zipf-like law).\n"
        "* Every tool counts the GET requests by `cs-uri-stem` and by `c-ip`. The page cache is "
        f"warm. Every command runs under `{meta['pin']}`: the whole command, a pipeline included, "
        "shares one core.\n"
        "* Time is hyperfine's median wall time: 10 runs when a run takes under 1 s, 3 under "
        "20 s (5 for `varnoki-tally`, the reference of every ratio), otherwise the single "
        "bounded run (marked ¹). Peak RSS is `/usr/bin/time -f %M` of "
        "that bounded run; for a pipeline it is the largest single process.\n"
        f"* A run that takes more than {limit} s is stopped and shown as \"> {limit} s\"; the "
        "tool is then not run on the larger files.\n"
        "* × varnoki is the tool's time over `varnoki-tally`'s for the same file and field: "
        "above 1 the tool is slower.\n"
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
        "runs with `HOME` in a scratch folder, since it writes its settings there.\n")

    md.append("## Machine\n")
    md.append(f"* CPU: {meta['cpu']}, `nproc` = {meta['nproc']} (one core used)\n"
              f"* Memory: {meta['memory']}\n"
              f"* System: {meta['os']}\n"
              f"* Compiler: {meta['compiler']}, `-DCMAKE_BUILD_TYPE=Release`\n"
              f"* Peers: {meta['versions']}; locale {meta['locale']}\n")
    md.append("Made by\n")
    md.append(f"```sh\n{meta['command']}\n```\n")
    md.append(f"in {float(meta['elapsed']) / 60:.0f} minutes"
              f"{' (' + meta['started'] + ')' if meta.get('started') else ''}.\n")
    for mib, status in res.skipped:
        why = "disk" if status == "no-disk" else "available memory"
        md.append(f"The {size_name(mib)} log was left out: not enough {why}.\n")

    md.append("## Summary\n")
    md.append("Each peer's time over `varnoki-tally`'s (above 1: the peer is slower), and "
              "`varnoki-tally`'s peak RSS over the file size.\n")
    header, rows = summary_table(res)
    md.append(markdown_table(header, rows, ["l", "l"] + ["r"] * (len(header) - 2)) + "\n")
    bad, failed = res.disagreements(), res.failures()
    if not bad and not failed:
        md.append("Every tool's top-10 counts agreed with `varnoki-tally`'s, on every file and "
                  "both fields.\n")
    for r in bad:
        md.append(f"**{LABEL[r['tool']]} disagrees with varnoki-tally on {r['field']}, "
                  f"{size_name(r['mib'])}**: its top-10 counts are {r['counts'] or '(none)'}.\n")
    for r in failed:
        md.append(f"**{LABEL[r['tool']]} failed on {r['field']}, {size_name(r['mib'])}.**\n")
    md.append("![Throughput against file size](performance.png)\n")

    md.append("## Every tool at each size\n")
    console = []
    for mib, size, header, rows in size_tables(res):
        title = f"{size_name(mib)} ({size:,} bytes)"
        md.append(f"### {title}\n")
        md.append(markdown_table(header, rows) + "\n")
        console.append(f"\n{title}\n" + text_table(header, rows))
    md.append("¹ a single run (the tool is slow at this size).\n")

    md.append("## How varnoki-tally grows\n")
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
            "the memory beyond the file's own buffer.\n")
        md.append(markdown_table(header, rows) + "\n")
        md.append("\n".join(f"* {v}" for v in verdicts) + "\n")
        console.append(f"\nvarnoki-tally with the distinct values ({scaling_mb} MiB)\n"
                       + text_table(header, rows))
        console += [plain(v) for v in verdicts]

    header, rows = summary_table(res)
    print("\nEach peer's time over varnoki-tally's (above 1: slower)")
    print(text_table(header, rows))
    print("\n".join(console))
    if bad:
        print(f"\n!!! {len(bad)} answer(s) disagreed with varnoki-tally; see above")
    os.makedirs(out, exist_ok=True)
    plot(res, os.path.join(out, "performance.png"))
    with open(os.path.join(out, "performance.md"), "w") as f:
        f.write("\n".join(md))
    print(f"\nwrote {os.path.join(out, 'performance.md')} and performance.png")


main()
