#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""varnoki-tally's filters, partial tallies and --merge, end to end.

Usage: tally_filters_test.py TALLY

The filters are checked against a slow reference in Python written from the
rules (every line split, every rule tested in turn), the partial format
against a writer of its own, and --merge against the tally of the same logs
in one run, in every format.
"""

import datetime
import gzip
import os
import pathlib
import random
import re
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tally_cli_test as cli  # noqa: E402  (the helpers of the main CLI test)
from tally_cli_test import TempDirTest, log, run  # noqa: E402

FIELDS = "date time c-ip cs-method cs-uri-stem sc-status cs(User-Agent)"
AGENTS = ["Mozilla/5.0+(Windows+NT+10.0)+Chrome/120.0", "Googlebot/2.1+(+http://g.co/bot.html)",
          "curl/8.5.0", "Mozilla/5.0+(Linux;+Android+9;+CUBOT_X19)", "-", "AhrefsBot/7.0",
          "Mozilla/5.0+(compatible;+bingbot/2.0)"]


def day_log(seed, lines=400, fields=FIELDS, day="2026-11-14"):
    """A day's log with methods, statuses, clients and agents to filter by."""
    rng = random.Random(seed)
    names = fields.split()
    rows = []
    for i in range(lines):
        values = {
            "date": day if rng.random() > 0.05 else "2026-11-15",
            "time": f"{rng.randrange(24):02}:{rng.randrange(60):02}:{rng.randrange(60):02}",
            "c-ip": rng.choice(["10.0.0.1", "10.0.0.2", "192.168.1.7", "::1"]),
            "cs-method": rng.choice(["GET"] * 6 + ["POST", "HEAD", "get"]),
            "cs-uri-stem": rng.choice(["/", "/index.htm", "/a.css", "/img/x.png", "/login",
                                       "/old.htm", "/\xe3\x83\x88"]),  # a UTF-8 value, as Latin-1
            "sc-status": rng.choice(["200"] * 5 + ["404", "304", "500"]),
            "cs(User-Agent)": rng.choice(AGENTS),
        }
        rows.append(" ".join(values[n] for n in names).encode("latin-1"))
    return log(fields, *rows)


BOTS = re.compile(rb"(?i)bot\b|crawl|spider|slurp|archiver|facebookexternalhit|mediapartners|"
                  rb"feedfetcher|bingpreview|curl/|wget/|python-requests|go-http-client|"
                  rb"libwww-perl|scrapy|headlesschrome|phantomjs")


def reference(data, field, methods=("GET",), where=(), since=None, until=None):
    """The tally the rules give: [(value, count)] in order of first appearance,
    and the number of requests a time range could not test. `where` holds
    (field, op, operand) with an re pattern for ~ and !~."""
    lines = re.split(rb"\r\n|\r|\n", data)
    if lines and lines[-1] == b"":
        lines.pop()
    names = next(ln for ln in lines if b"#Fields:" in ln).split(b" ")[1:]

    def index(name):
        for i, n in enumerate(names):
            if n.lower() == name.encode().lower():
                return i
        return None

    def when_key(date, time):
        m = re.fullmatch(rb"(\d{4})-(\d\d)-(\d\d)", date)
        t = re.fullmatch(rb"(\d\d):(\d\d)(?::(\d\d)(?:\.\d+)?)?", time)
        if not m or not t:
            return None
        try:
            datetime.date(*(int(x) for x in m.groups()))
        except ValueError:
            return None
        clock = tuple(int(x or 0) for x in t.groups())
        if clock[0] > 23 or clock[1] > 59 or clock[2] > 60:
            return None
        return tuple(int(x) for x in m.groups()) + clock

    counts, untimed = {}, 0
    first = 0
    while first < len(lines) and lines[first].startswith(b"#"):
        first += 1
    for line in lines[first:]:
        f = line.split(b" ")

        def get(i):
            return f[i] if i is not None and i < len(f) else None
        value = get(index(field) if index(field) is not None else 255)
        if value is None:
            continue
        if "*" not in methods:
            method = get(index("cs-method") if index("cs-method") is not None else 255)
            if method is None or method.decode("latin-1") not in methods:
                continue
        ok = True
        for name, op, operand in where:
            got = get(index(name))
            if op == "=":
                ok = ok and got == operand
            elif op == "!=":
                ok = ok and got != operand
            elif op == "~":
                ok = ok and got is not None and operand.search(got) is not None
            else:
                ok = ok and (got is None or operand.search(got) is None)
        if not ok:
            continue
        if since or until:
            d, t = get(index("date")), get(index("time"))
            key = when_key(d, t) if d is not None and t is not None else None
            if key is None:
                untimed += 1
                continue
            if (since and key < since) or (until and key >= until):
                continue
        counts[value] = counts.get(value, 0) + 1
    return list(counts.items()), untimed


def rows_of(out):
    """The text format's rows as [(value, count)] and its total."""
    rows, status = cli.text_rows(out)
    return [(v, c) for v, c, _ in rows], cli.status_total(status)[1]


class Filters(TempDirTest):
    def check(self, paths, field, args, **rules):
        """The tally under `args` has the reference's values and counts."""
        rc, out, err = run(*args, *paths, field)
        self.assertEqual(rc, 0, err)
        want, untimed = [], 0
        merged = {}
        for path in paths:
            part, u = reference(pathlib.Path(path).read_bytes(), field, **rules)
            untimed += u
            for v, c in part:
                merged[v] = merged.get(v, 0) + c
        want = merged
        rows, total = rows_of(out)
        self.assertEqual(dict(rows), want)
        self.assertEqual(total, sum(want.values()))
        self.assertEqual(len(rows), len(want))
        return rows, err, untimed

    def test_the_questions_an_admin_asks(self):
        paths = [self.write("day1.log", day_log(1)),
                 self.write("day2.log", day_log(2, fields="cs-uri-stem cs-method sc-status "
                                                          "date time cs(User-Agent) c-ip"))]
        cases = [
            # top pages without bots
            (["--exclude-bots"], "cs-uri-stem",
             dict(where=[("cs(User-Agent)", "!~", BOTS)])),
            # 404s by URL
            (["--where", "sc-status=404"], "cs-uri-stem", dict(where=[("sc-status", "=", b"404")])),
            # one client's requests
            (["--where", "c-ip=10.0.0.2", "--method", "*"], "cs-uri-stem",
             dict(methods=("*",), where=[("c-ip", "=", b"10.0.0.2")])),
            # one hour of one day
            (["--since", "2026-11-14 10:00", "--until", "2026-11-14T11:00"], "cs-uri-stem",
             dict(since=(2026, 11, 14, 10, 0, 0), until=(2026, 11, 14, 11, 0, 0))),
            # POST requests by URL
            (["--method", "POST"], "cs-uri-stem", dict(methods=("POST",))),
            # several rules at once, fields by any letter case
            (["--method", "GET", "--method", "HEAD", "--where", "SC-STATUS!=200",
              "--where", "cs-uri-stem~\\.(css|png)$", "--where", "C-IP!~^10\\.",
              "--since", "2026-11-14"], "sc-status",
             dict(methods=("GET", "HEAD"),
                  where=[("sc-status", "!=", b"200"), ("cs-uri-stem", "~", re.compile(rb"\.(css|png)$")),
                         ("c-ip", "!~", re.compile(rb"^10\."))],
                  since=(2026, 11, 14, 0, 0, 0))),
            # a field no directive names: fails = and ~, passes != and !~
            (["--where", "cs-host!=x", "--where", "s-port!~."], "c-ip",
             dict(where=[("cs-host", "!=", b"x"), ("s-port", "!~", re.compile(b"."))])),
            (["--where", "cs-host=x"], "c-ip", dict(where=[("cs-host", "=", b"x")]), []),
            (["--where", "cs-host~."], "c-ip", dict(where=[("cs-host", "~", re.compile(b"."))]),
             []),
            # bytes: a regex . matches any byte, = compares bytes
            (["--where", "cs-uri-stem~^/.{3}$"], "cs-uri-stem",
             dict(where=[("cs-uri-stem", "~", re.compile(rb"^/.{3}$", re.S))])),
        ]
        for args, field, rules, *empty in cases:
            with self.subTest(args=args):
                rows, err, _ = self.check(paths, field, args, **rules)
                self.assertEqual(err, b"")
                if not empty:
                    self.assertTrue(rows, "the rules let nothing through")

    def test_lines_a_time_range_cannot_place_are_left_out_and_told(self):
        timed = self.write("timed.log", day_log(3))
        untimed = self.write("untimed.log", day_log(4, fields="c-ip cs-method cs-uri-stem"))
        odd = self.write("odd.log", log("date time cs-method cs-uri-stem",
                                        "2026-11-14 10:00:00 GET /a", "2026-11-14 - GET /b",
                                        "- 10:00:00 GET /c", "2026-02-30 10:00:00 GET /d",
                                        "2026-11-14 10:00:00.5 GET /e", "2026-11-14 10:00 GET /f",
                                        "2026-11-14 10:00:00 POST /g", "2026-11-14"))
        args = ["--since", "2026-11-14 10:00:00", "--until", "2026-11-15"]
        rules = dict(since=(2026, 11, 14, 10, 0, 0), until=(2026, 11, 15, 0, 0, 0))
        rows, err, n = self.check([timed, untimed, odd], "cs-uri-stem", args, **rules)
        gets = sum(1 for ln in pathlib.Path(untimed).read_bytes().split(b"\r\n")
                   if b" GET " in ln)
        self.assertEqual(err, (f"varnoki-tally: {untimed}: {gets} requests without a date and "
                               f"time that --since/--until could test, not counted\n"
                               f"varnoki-tally: {odd}: 3 requests without a date and time "
                               f"that --since/--until could test, not counted\n").encode())
        self.assertEqual(n, gets + 3)
        self.assertIn((b"/a", 1), rows)
        self.assertIn((b"/e", 1), rows)
        self.assertIn((b"/f", 1), rows)

    def test_filters_leave_a_plain_count_as_it_was(self):
        path = str(cli.COMPAT_LOG)
        for field in cli.COMPAT_FIELDS:
            with self.subTest(field=field):
                want = (HERE_COMPAT / f"compat.{field}.out").read_bytes()
                self.assertEqual(run("--method", "GET", path, field), (0, want, b""))
                self.assertEqual(run("--where", "nope!=x", path, field), (0, want, b""))

    def test_invalid_filters_are_usage_errors_before_any_file_is_read(self):
        missing = str(self.dir / "missing.log")
        cases = [
            (["--where", "cs-uri-stem"], b"--where needs FIELD=VALUE"),
            (["--where", "=x"], b"--where needs a field name"),
            (["--where", "f~("], b"--where: bad regular expression: missing ): ("),
            (["--where", "f!~a**"], b"--where: bad regular expression: bad repetition operator"),
            (["--since", "2026-02-29"], b"--since needs YYYY-MM-DD"),
            (["--until", "2026-11-14 25:00"], b"--until needs YYYY-MM-DD"),
            (["--until", "yesterday"], b"--until needs YYYY-MM-DD"),
            (["--method", ""], b"--method needs a method name"),
            (["--until"], b"option --until needs a value"),
            (["--exclude-bots=yes"], b"option --exclude-bots=yes takes no value"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                files = [missing, "cs-uri-stem"] if len(args) > 1 or "=" in args[0] else []
                rc, out, err = run(*args, *files)
                self.assertEqual((rc, out), (64, b""), err)
                self.assertTrue(err.startswith(b"varnoki-tally: " + reason), err)
                self.assertIn(b"usage: varnoki-tally", err)


HERE_COMPAT = cli.HERE


def partial_text(data):
    """The TEXT of the partial format, the reference way."""
    out = []
    for b in data:
        if b == 0x5c:
            out.append("\\\\")
        elif 0x21 <= b <= 0x7e:
            out.append(chr(b))
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out).encode()


class Partials(TempDirTest):
    def logs(self):
        """Eight logs: two field orders, plain and each compressor."""
        paths = []
        orders = [FIELDS, "cs-uri-stem cs-method sc-status date time cs(User-Agent) c-ip"]
        for k in range(8):
            data = day_log(10 + k, lines=300, fields=orders[k % 2])
            path = self.write(f"log{k}.log", data)
            if k >= 4:
                tool = ["gzip", "bzip2", "xz", "zstd -q"][k - 4]
                subprocess.run(f"{tool} -c {path} > {path}.z && rm {path}", shell=True,
                               check=True)
                path += ".z"
            paths.append(path)
        return paths

    def test_the_format_byte_for_byte(self):
        path = self.write("odd.log", log("cs-method cs-uri-stem c-ip",
                                         b"GET /a 1", b"GET /b\\x\tc 2", b"POST /p 3",
                                         b"GET /a 4", b"GET  5", b"GET /\xff\x7f 6"))
        rc, out, err = run("--format", "partial", "--method", "POST", "--method", "GET",
                           "--where", "C-IP!=9", "--where", "c-ip!~^$", "--until",
                           "2027-01-01", "--allow-missing", path, "cs uri")
        self.assertEqual((rc, err), (0, b""))
        # The field is missing: every line counts field 255, which none has.
        self.assertEqual(out, b"varnoki-tally partial 1 field=cs\\x20uri method=GET method=POST "
                              b"where=c-ip!=9 where=c-ip!~^$ until=2027-01-01T00:00:00 "
                              b"allow-missing\ntotal 0 values 0\n")
        rc, out, err = run("--format", "partial", path, "cs-uri-stem")
        want = b"varnoki-tally partial 1 field=cs-uri-stem method=GET\n"
        records = [(b"/a", 2), (b"/b\\x\tc", 1), (b"", 1), (b"/\xff\x7f", 1)]
        for value, count in records:
            want += b"%d " % count + partial_text(value) + b"\n"
        want += b"total 5 values 4\n"
        self.assertEqual((rc, out, err), (0, want, b""))
        # The order of the options does not matter; the rules have one form.
        a = run("--format", "partial", "--where", "sc-status=404", "--exclude-bots",
                "--method", "GET", path, "cs-uri-stem")
        b = run("--exclude-bots", "--format", "partial", "--where", "SC-STATUS=404",
                "--where", "sc-status=404", path, "cs-uri-stem")
        self.assertEqual(a, b)
        self.assertIn(b" where=cs(user-agent)!~(?i)bot\\\\b|crawl|", a[1])

    def test_merge_prints_what_one_run_prints(self):
        paths = self.logs()
        rng = random.Random(5)
        filters = [[], ["--exclude-bots"], ["--method", "*", "--where", "sc-status!=200"],
                   ["--since", "2026-11-14 06:00", "--until", "2026-11-14 18:00"]]
        for rules in filters:
            for field in ("cs-uri-stem", "c-ip"):
                # Consecutive groups of files, as a cluster would get them.
                cuts = sorted(rng.sample(range(1, 8), rng.randrange(1, 5)))
                groups = [paths[a:b] for a, b in zip([0] + cuts, cuts + [8])]
                partials = []
                for g, group in enumerate(groups):
                    rc, out, err = run("--format", "partial", *rules, *group, field)
                    self.assertEqual(rc, 0, err)
                    partials.append(self.write(f"g{g}.partial", out))
                for fmt in (["--format", "text"], ["--format", "tsv"], ["--format", "csv"],
                            ["--format", "json"], ["--top", "3"], ["--format", "partial"]):
                    with self.subTest(rules=rules, field=field, fmt=fmt, groups=len(groups)):
                        want = run(*fmt, *rules, *paths, field)
                        self.assertEqual(want[0], 0, want)
                        self.assertEqual(run("--merge", *fmt, *partials), (0, want[1], b""))
        # A partial on standard input, and a merge of merges.
        rc, whole, _ = run("--format", "partial", *paths, "cs-uri-stem")
        first = run("--format", "partial", *paths[:3], "cs-uri-stem")[1]
        rest = self.write("rest.partial", run("--format", "partial", *paths[3:],
                                                "cs-uri-stem")[1])
        self.assertEqual(run("--merge", "--format", "partial", "-", rest, stdin=first),
                         (0, whole, b""))
        once = self.write("once.partial", whole)
        self.assertEqual(run("--merge", once), run(*paths, "cs-uri-stem"))

    def test_partials_that_do_not_join_are_refused(self):
        path = self.write("a.log", day_log(1))
        a = self.write("a.partial", run("--format", "partial", path, "cs-uri-stem")[1])
        other = self.write("b.partial", run("--format", "partial", path, "c-ip")[1])
        ruled = self.write("c.partial", run("--format", "partial", "--exclude-bots", path,
                                            "cs-uri-stem")[1])
        cases = [
            ([a, other], other.encode() + b": a partial tally of another field than " +
             a.encode() + b"'s"),
            ([a, ruled], ruled.encode() + b": counted by other rules than " + a.encode() +
             b" (it has where=cs(user-agent)!~(?i)bot"),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                rc, out, err = run("--merge", *files)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertTrue(err.startswith(b"varnoki-tally: " + message), err)

    def test_damaged_partials_fail_cleanly(self):
        path = self.write("a.log", day_log(1))
        good = run("--format", "partial", path, "cs-uri-stem")[1]
        rng = random.Random(8)
        # Every cut fails, wherever it falls.
        for size in sorted(rng.sample(range(len(good)), 40)) + [len(good) - 1]:
            with self.subTest(size=size):
                cut = self.write("cut.partial", good[:size])
                rc, out, err = run("--merge", cut)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertTrue(err.startswith(b"varnoki-tally: " + cut.encode() +
                                               b": not a valid partial tally: line "), err)
        # A count changed: the total no longer holds.
        lines = good.split(b"\n")
        lines[1] = b"7" + lines[1]
        bad = self.write("bad.partial", b"\n".join(lines))
        rc, out, err = run("--merge", bad)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"is not the sum of the counts", err)
        # Not a partial at all, and not a file.
        self.assertEqual(run("--merge", path)[0], 1)
        self.assertEqual(run("--merge", str(self.dir))[0], 2)
        gz = self.write("a.partial.gz", gzip.compress(good))
        self.assertIn(b"not a partial tally of varnoki-tally", run("--merge", gz)[2])

    def test_merge_usage(self):
        p = self.write("a.partial", b"")
        for args in (["--merge"], ["--merge", "--where", "a=b", p], ["--merge", "--exclude-bots", p],
                     ["--merge", "--allow-missing", p], ["--merge", "--fields", p],
                     ["--format", "partial", "--top", "3", p, "f"], ["--format", "xml", p, "f"]):
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (64, b""), err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: tally_filters_test.py TALLY")
    cli.TALLY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
