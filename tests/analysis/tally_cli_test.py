#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""varnoki-tally end to end: rows, formats, messages and exit codes.

Usage: tally_cli_test.py TALLY VERSION

Most cases write small logs of their own into a temporary folder. The folder
tally_cli/ beside this file holds one richer log (odd values, mixed line ends,
a NUL, the 53 % and 59 % shares) with the output that `FILE FIELD` and
`--fields FILE` gave before the options existed; that output must not change
by a byte.
"""

import base64
import csv
import decimal
import io
import json
import os
import pathlib
import re
import resource
import select
import socket
import stat
import subprocess
import sys
import tempfile
import tty
import unittest

TALLY = ""
VERSION = ""
HERE = pathlib.Path(__file__).resolve().parent / "tally_cli"
COMPAT_LOG = HERE / "compat.log"
COMPAT_FIELDS = ["date", "time", "c-ip", "cs-method", "cs-uri-stem", "cs-uri-query",
                 "sc-status", "cs(User-Agent)"]


def environment(**extra):
    """The environment of a run: this one without POSIXLY_CORRECT (which
    would stop the options at the first operand), plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k != "POSIXLY_CORRECT"}
    env.update(extra)
    return env


def run(*args, stdin=b"", stdout=subprocess.PIPE, preexec_fn=None, cwd=None, env=None):
    """Runs the tally; returns (exit status, stdout bytes, stderr bytes).
    `stdin` is bytes (sent through a pipe) or an open file."""
    feed = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    p = subprocess.run([TALLY, *args], **feed, stdout=stdout, stderr=subprocess.PIPE,
                       timeout=60, preexec_fn=preexec_fn, cwd=cwd,
                       env=env if env is not None else environment())
    return p.returncode, p.stdout if p.stdout is not None else b"", p.stderr


def run_on_terminal(*args):
    """Runs the tally with stdout and stderr each on a pseudo-terminal of its
    own (raw, so the bytes arrive untranslated); returns (status, out, err)."""
    masters, slaves = [], []
    for _ in range(2):
        master, slave = os.openpty()
        tty.setraw(slave)
        masters.append(master)
        slaves.append(slave)
    p = subprocess.Popen([TALLY, *args], stdin=subprocess.DEVNULL, stdout=slaves[0],
                         stderr=slaves[1], env=environment())
    for slave in slaves:
        os.close(slave)
    got = {m: bytearray() for m in masters}
    open_masters = list(masters)
    while open_masters:
        ready, _, _ = select.select(open_masters, [], [], 60)
        if not ready:
            p.kill()
            raise AssertionError("no output from the terminal run")
        for m in ready:
            try:
                chunk = os.read(m, 65536)
            except OSError:  # EIO: the other side is closed
                chunk = b""
            if chunk:
                got[m] += chunk
            else:
                open_masters.remove(m)
    status = p.wait(timeout=60)
    for m in masters:
        os.close(m)
    return status, bytes(got[masters[0]]), bytes(got[masters[1]])


def log(fields, *lines, end=b"\r\n"):
    """A log: a #Version line, the #Fields: directive and the data lines."""
    fields = fields.encode() if isinstance(fields, str) else fields
    data = b"#Version: 1.0" + end + b"#Fields: " + fields + end
    for line in lines:
        data += (line.encode() if isinstance(line, str) else line) + end
    return data


def text_rows(out):
    """The text format read back: ([(value, count, percent)], status line)."""
    lines = out.split(b"\n")
    assert lines[-1] == b"", out
    rows = []
    for line in lines[:-2]:
        head, percent = line.rsplit(b"\t", 1)
        value, count = head.rsplit(b"(", 1)
        assert count.endswith(b")"), line
        rows.append((value, int(count[:-1]), int(percent)))
    return rows, lines[-2]


def status_total(status):
    m = re.fullmatch(rb"(.*)\( total:(\d+)\)", status, re.S)
    assert m, status
    return m.group(1), int(m.group(2))


def shortest_share(count, total):
    """The share as the tally writes it: count / total in binary64, in the
    fewest digits that read back to it, without exponent."""
    return format(decimal.Decimal(repr(count / total)).normalize(), "f")


def replaced(value):
    """A value's bytes decoded as UTF-8 with each byte outside a well-formed
    sequence as U+FFFD (surrogateescape maps exactly those bytes, one each)."""
    text = value.decode("utf-8", "surrogateescape")
    return "".join("\ufffd" if 0xDC80 <= ord(ch) <= 0xDCFF else ch for ch in text)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="varnoki-cli-")
        self.dir = pathlib.Path(self._tmp.name)

    def tearDown(self):
        for path in self.dir.rglob("*"):
            if not path.is_symlink():
                os.chmod(path, 0o700 if path.is_dir() else 0o600)
        self._tmp.cleanup()

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return str(path)

    def assertFails(self, result, status, message):
        """Exit status, nothing on stdout, and exactly this one message line."""
        rc, out, err = result
        self.assertEqual((rc, out), (status, b""), err)
        self.assertEqual(err, b"varnoki-tally: " + message + b"\n")


W3C = log("date time cs-method cs-uri-stem sc-status",
          "2001-06-19 00:00:01 GET /a.htm 200",
          "2001-06-19 00:00:02 POST /form 200",
          "2001-06-19 00:00:03 GET /a.htm 304",
          "2001-06-19 00:00:04 GET /b.htm 200",
          "2001-06-19 00:00:05 GET /c.htm 200",
          b"2001-06-19 00:00:06 GET /\xff\xfe 200")


class Compatibility(TempDirTest):
    """`FILE FIELD` and `--fields FILE` print what they printed before."""

    def test_every_field_of_the_checked_in_log_byte_for_byte(self):
        cases = [(field, [str(COMPAT_LOG), field]) for field in COMPAT_FIELDS]
        cases += [
            ("SC-STATUS", [str(COMPAT_LOG), "SC-STATUS"]),  # case ignored, named as given
            ("cs-uri-stem", ["--", str(COMPAT_LOG), "cs-uri-stem"]),
            ("nope", ["--allow-missing", str(COMPAT_LOG), "nope"]),
            ("fields", ["--fields", str(COMPAT_LOG)]),
        ]
        for name, args in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, (HERE / f"compat.{name}.out").read_bytes())

    def test_small_log(self):
        path = self.write("w3c.log", W3C)
        cases = [
            # Equal counts stand in the order the report's sort leaves them.
            ([path, "cs-uri-stem"],
             b"/a.htm(2)\t40\n/b.htm(1)\t20\n/\xff\xfe(1)\t20\n/c.htm(1)\t20\n"
             b"cs-uri-stem( total:5)\n"),
            ([path, "SC-STATUS"], b"200(4)\t80\n304(1)\t20\nSC-STATUS( total:5)\n"),
            (["--", path, "sc-status"], b"200(4)\t80\n304(1)\t20\nsc-status( total:5)\n"),
            (["--fields", path], b"date\ntime\ncs-method\ncs-uri-stem\nsc-status\n"),
            (["--allow-missing", path, "nope"], b"nope( total:0)\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, want, b""))

    def test_a_file_name_that_starts_with_a_dash(self):
        self.write("-w3c.log", W3C)
        want = (0, b"200(4)\t80\n304(1)\t20\nsc-status( total:5)\n", b"")
        self.assertEqual(run("--", "-w3c.log", "sc-status", cwd=self.dir), want)
        self.assertEqual(run("-w3c.log", "sc-status", cwd=self.dir)[0], 64)

    def test_allow_missing_counts_field_255_as_the_report_window_does(self):
        # An absent name has the field index 255: the 256th field of a line.
        wide = " ".join(["GET"] + [f"f{i}" for i in range(1, 255)] + ["v255", "f256"])
        short = " ".join(["GET"] + [f"f{i}" for i in range(1, 255)])
        path = self.write("wide.log", log("cs-method cs-uri-stem", "GET /a", wide, short))
        self.assertEqual(run("--allow-missing", path, "nope"),
                         (0, b"v255(1)\t100\nnope( total:1)\n", b""))


def combined_log(layout, parts):
    """One log in `layout` holding the data lines of every part, in order:
    the single file whose tally a joint tally of the parts must equal."""
    names = layout.split()
    lines = []
    for fields, rows in parts:
        have = fields.split()
        for row in rows:
            values = dict(zip(have, row.split()))
            lines.append(" ".join(values.get(n, "-") for n in names))
    return log(layout, *lines)


# Three logs with the field at a different position in each; equal counts
# across files so that the first-appearance order shows in the rows.
PARTS = [
    ("cs-method cs-uri-stem sc-status",
     ["GET /a 200", "GET /b 200", "POST /z 200", "GET /c 404"]),
    ("date sc-status cs-uri-stem time cs-method",
     ["d 200 /d t GET", "d 200 /b t GET", "d 500 /e t GET", "d 200 /a t HEAD"]),
    ("sc-status cs-uri-stem cs-method",
     ["304 /c GET", "200 /f GET", "304 /a GET", "200 /d GET"]),
]


class SeveralFiles(TempDirTest):
    def paths(self):
        return [self.write(f"part{k}.log", log(fields, *rows))
                for k, (fields, rows) in enumerate(PARTS)]

    def test_joint_tally_equals_the_tally_of_one_file_with_every_line(self):
        paths = self.paths()
        for order in ([0, 1, 2], [2, 1, 0], [1, 0, 2], [0, 0]):
            for field in ("cs-uri-stem", "sc-status"):
                with self.subTest(order=order, field=field):
                    one = self.write("one.log", combined_log(
                        "cs-method cs-uri-stem sc-status", [PARTS[k] for k in order]))
                    want = run(one, field)
                    self.assertEqual(want[0], 0, want)
                    got = run(*[paths[k] for k in order], field)
                    self.assertEqual(got, want)

    def test_joint_counts_and_first_appearance_order(self):
        # /a 3, /d 2, /c 2, /b 2, then the ones in order of first appearance.
        rc, out, err = run(*self.paths(), "cs-uri-stem")
        self.assertEqual((rc, err), (0, b""))
        rows, status = text_rows(out)
        self.assertEqual(status, b"cs-uri-stem( total:10)")
        self.assertEqual(sorted((v, c) for v, c, _ in rows),
                         [(b"/a", 2), (b"/b", 2), (b"/c", 2), (b"/d", 2), (b"/e", 1), (b"/f", 1)])

    def test_standard_input_from_a_pipe(self):
        paths = self.paths()
        data = [p for p in map(pathlib.Path, paths)]
        # "-" alone, and "-" between files, read what the pipe carries.
        self.assertEqual(run("-", "cs-uri-stem", stdin=data[1].read_bytes()),
                         run(paths[1], "cs-uri-stem"))
        self.assertEqual(run(paths[0], "-", paths[2], "cs-uri-stem", stdin=data[1].read_bytes()),
                         run(*paths, "cs-uri-stem"))
        self.assertEqual(run("--fields", "-", stdin=data[1].read_bytes()),
                         (0, b"date\nsc-status\ncs-uri-stem\ntime\ncs-method\n", b""))
        self.assertFails(run("-", "cs-uri-stem"), 1, b"standard input: the file is empty")

    def test_a_failing_file_fails_the_whole_tally(self):
        paths = self.paths()
        empty = self.write("empty.log", b"")
        other = self.write("other.log", log("cs-method c-ip", "GET 10.0.0.1"))
        missing = str(self.dir / "missing.log")
        self.assertFails(run(paths[0], empty, "cs-uri-stem"), 1,
                         empty.encode() + b": the file is empty")
        self.assertFails(run(paths[0], other, paths[1], "cs-uri-stem"), 1,
                                      other.encode() + b" has no field cs-uri-stem; "
                         b"its fields are cs-method, c-ip")
        # A name that is not a file fails before anything is read.
        self.assertFails(run(paths[0], missing, "cs-uri-stem"), 2,
                         missing.encode() + b": not an existing regular file (no such file)")
        # With --allow-missing the other file counts as the window counts it.
        self.assertEqual(run("--allow-missing", paths[0], other, "cs-uri-stem"),
                         run(paths[0], "cs-uri-stem"))


class Streams(TempDirTest):
    """A FIFO or character device named as FILE is read as - is."""

    def feed_fifo(self, data):
        """A new FIFO in the folder that a writer process fills with `data`;
        the writer is stopped at the end of the test if no one read it."""
        name = f"fifo{len(list(self.dir.glob('fifo*')))}"
        path = self.dir / name
        os.mkfifo(path)
        source = self.write(name + ".data", data)
        writer = subprocess.Popen(["sh", "-c", 'exec cat -- "$1" > "$2"', "sh", source, path])
        self.addCleanup(writer.wait, 60)
        self.addCleanup(writer.kill)
        return str(path)

    def test_fifos_and_devices_count_as_their_bytes(self):
        paths = [self.write(f"part{k}.log", log(fields, *rows))
                 for k, (fields, rows) in enumerate(PARTS)]
        data = pathlib.Path(paths[1]).read_bytes()
        gz = subprocess.run(["gzip", "-c", paths[1]], stdout=subprocess.PIPE, check=True).stdout
        names = b"date\nsc-status\ncs-uri-stem\ntime\ncs-method\n"
        for field in ("cs-uri-stem", "sc-status"):
            want = run(paths[1], field)
            joint = run(*paths, field)
            self.assertEqual(want[0], 0, want)
            cases = [
                ("named FIFO", lambda: run(self.feed_fifo(data), field)),
                ("compressed FIFO", lambda: run(self.feed_fifo(gz), field)),
                ("/dev/stdin from a pipe", lambda: run("/dev/stdin", field, stdin=data)),
                ("/dev/stdin, compressed", lambda: run("/dev/stdin", field, stdin=gz)),
            ]
            for name, result in cases:
                with self.subTest(name, field=field):
                    self.assertEqual(result(), want)
            with self.subTest("among files", field=field):
                self.assertEqual(run(paths[0], self.feed_fifo(data), paths[2], field), joint)
                self.assertEqual(run(paths[0], "/dev/stdin", paths[2], field, stdin=data), joint)
        # Process substitution, as a user writes it; and --fields.
        for args in (['"$0" <(cat "$1") cs-uri-stem', TALLY, paths[1]],
                     ['"$0" "$1" <(gzip -c "$2") "$3" cs-uri-stem', TALLY, *paths]):
            with self.subTest(args[0]):
                p = subprocess.run(["bash", "-c", *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60, env=environment())
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 run(*args[2:], "cs-uri-stem"))
        self.assertEqual(run("--fields", self.feed_fifo(gz)), (0, names, b""))
        self.assertEqual(run("--fields", "/dev/stdin", stdin=data), (0, names, b""))

    def test_a_pipe_is_read_only_once(self):
        path = self.write("w3c.log", W3C)
        fifo = self.dir / "once.fifo"
        os.mkfifo(fifo)
        twice = b"standard input (-) is given twice; it can be read only once"
        cases = [
            (["-", "-", "sc-status"], b"", twice),
            ([path, "-", path, "-", "sc-status"], b"", twice),
            (["-", "/dev/stdin", "sc-status"], W3C,
             b"standard input and /dev/stdin are one pipe; it can be read only once"),
            ([str(fifo), path, str(fifo), "sc-status"], b"",
             str(fifo).encode() + b" and " + str(fifo).encode() +
             b" are one pipe; it can be read only once"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args, stdin=stdin)
                self.assertEqual((rc, out), (64, b""), err)
                self.assertTrue(err.startswith(b"varnoki-tally: " + message + b"\n"
                                               b"usage: varnoki-tally"), err)
        # Standard input from a file is read once too; the same plain file
        # twice is counted twice, as before.
        with open(path, "rb") as f:
            self.assertEqual(run("-", "-", "sc-status", stdin=f)[0], 64)
        with open(path, "rb") as f:
            self.assertEqual(run("-", path, "sc-status", stdin=f),
                             (0, b"200(8)\t80\n304(2)\t20\nsc-status( total:10)\n", b""))


def directives(*blocks, end=b"\r\n"):
    """A log of header blocks, each a #Fields: directive and its data lines,
    as a server writes one when it restarts."""
    data = b""
    for fields, *lines in blocks:
        data += log(fields, *lines, end=end)
    return data


NOTE_DROPPED = b"%s: %d GET request%s under a #Fields: directive that does not name %s"


class Directives(TempDirTest):
    """Every #Fields: directive sets the layout of the lines below it; TAB
    lines; a missing cs-method; the notes of what was not counted. Each log
    is read as a file, compressed, and from standard input."""

    def each_way(self, name, data, *args):
        """(label, result) of the tally of `data` as a file, gzip'd, piped."""
        path = self.write(name, data)
        subprocess.run(["gzip", "-kf", path], check=True)
        return [(path.encode(), run(*args[:-1], path, args[-1])),
                (path.encode() + b".gz", run(*args[:-1], path + ".gz", args[-1])),
                (b"standard input", run(*args[:-1], "-", args[-1], stdin=data))]

    def test_a_table_of_logs(self):
        wide = ("cs-method" + "".join(f" f{i}" for i in range(1, 254)) + " v w" +
                "".join(f" g{i}" for i in range(44)))
        wide_line = ("GET" + "".join(f" x{i}" for i in range(1, 254)) + " V W" +
                     "".join(f" y{i}" for i in range(44)))
        cases = [
            # name, log, field, exit status, stdout, stderr lines (%s: the file)
            ("reordered", directives(("cs-method u s", "GET /a 200", "GET /b 200"),
                                     ("s u cs-method", "404 /b GET", "200 /c POST")),
             "u", 0, b"/b(2)\t66\n/a(1)\t33\nu( total:3)\n", []),
            ("dropped", directives(("cs-method u s", "GET /a 200"),
                                   ("cs-method s", "GET 200", "GET 404", "POST 200")),
             "u", 0, b"/a(1)\t100\nu( total:1)\n",
             [NOTE_DROPPED % (b"%s", 2, b"s stand", b"u") + b" and are not counted"]),
            ("added", directives(("cs-method u", "GET /a"),
                                 ("cs-method cs-host u", "GET h /b", "GET h /c")),
             "cs-host", 0, b"h(2)\t100\ncs-host( total:2)\n",
             [NOTE_DROPPED % (b"%s", 1, b" stands", b"cs-host") + b" and is not counted"]),
            ("no method", directives(("m u", "GET /a")), "u", 1, b"",
             [b"%s has no cs-method field; its fields are m, u"]),
            ("no method above", directives(("m u", "GET /a"), ("cs-method u", "GET /b")), "u", 0,
             b"/b(1)\t100\nu( total:1)\n", []),
            ("no method below", directives(("cs-method u", "GET /a"), ("m u", "GET /b")), "u", 0,
             b"/a(1)\t100\nu( total:1)\n", []),
            ("field in none", directives(("cs-method u", "GET /a"), ("cs-method s", "GET 2")),
             "x", 1, b"", [b"%s has no field x; its fields are cs-method, u, s"]),
            ("word in a query", directives(("cs-method u q", "GET /a x=#Fields:+u", "GET /a -",
                                            "GET /b #Fields:")),
             "u", 0, b"/a(2)\t66\n/b(1)\t33\nu( total:3)\n", []),
            ("directive last", log("cs-method u", "GET /a") + b"#Fields: u cs-method", "u", 0,
             b"/a(1)\t100\nu( total:1)\n", []),
            ("tab lines", log("date cs-method u", "2024\tGET\t/a", "2024\tGET\t/a",
                              "2024\tHEAD\t/b"),
             "u", 0, b"/a(2)\t100\nu( total:2)\n", []),
            ("tab lines, a space", log("date cs-method u", "2024\tGET\t/a b", "2024 GET /b\tc"),
             "u", 0, b"/b\tc(1)\t100\nu( total:1)\n", []),
            ("255 names", directives(("cs-method u", "GET /a"), (wide, wide_line)), "v", 0,
             b"V(1)\t100\nv( total:1)\n",
             [NOTE_DROPPED % (b"%s", 1, b" stands", b"v") + b" and is not counted"]),
            ("past 255 names", directives(("cs-method u", "GET /a"), (wide, wide_line)), "g3", 1,
             b"", None),
            ("empty name", directives(("cs-method u", "GET /a"), ("cs-method  u", "GET - /b")),
             "u", 0, b"/a(1)\t50\n/b(1)\t50\nu( total:2)\n",
             [b"%s: a #Fields: directive holds an empty name (two spaces in a row)"]),
            ("quoted values", log("cs-method u cs(User-Agent)",
                                  *['GET /a "Mozilla/5.0 (X11; Linux)"'] * 12),
             "u", 0, b"/a(12)\t100\nu( total:12)\n",
             [b"%s: 12 of 12 lines looked at hold more or fewer fields than their #Fields: "
              b"directive names (values with spaces, such as quoted ones, are not kept whole)"]),
        ]
        for name, data, field, status, out, err in cases:
            for label, result in self.each_way(name.replace(" ", "-") + ".log", data, field):
                with self.subTest(case=name, read=label):
                    self.assertEqual(result[:2], (status, out), result[2])
                    if err is not None:
                        want = b"".join(b"varnoki-tally: " + line.replace(b"%s", label) + b"\n"
                                        for line in err)
                        self.assertEqual(result[2], want)

    def test_the_same_names_again_change_nothing(self):
        rows = ["2024 GET /a 200", "2024 GET /b 404", "2024 POST /a 200", "2024 GET /a 200"]
        fields = "date cs-method cs-uri-stem sc-status"
        one = self.write("one.log", log(fields, *rows))
        again = self.write("again.log", directives((fields, *rows[:2]), (fields, *rows[2:])))
        for args in (["cs-uri-stem"], ["sc-status"], ["--format", "json", "cs-uri-stem"]):
            with self.subTest(args=args):
                want = run(*args[:-1], one, args[-1])
                self.assertEqual(want[0], 0)
                self.assertEqual(run(*args[:-1], again, args[-1]), want)
        self.assertEqual(run("--fields", again), run("--fields", one))

    def test_fields_lists_what_later_directives_add(self):
        data = directives(("date cs-method cs-uri-stem", "2024 GET /a"),
                          ("date s-ip cs-method CS-URI-STEM cs-host", "2024 1 GET /a h"),
                          ("cs-host cs-method time", "h GET 1"))
        want = (0, b"date\ncs-method\ncs-uri-stem\ns-ip\ncs-host\ntime\n", b"")
        path = self.write("fields.log", data)
        subprocess.run(["gzip", "-kf", path], check=True)
        self.assertEqual(run("--fields", path), want)
        self.assertEqual(run("--fields", path + ".gz"), want)
        self.assertEqual(run("--fields", "-", stdin=data), want)

    def test_a_missing_method_or_field_with_allow_missing(self):
        path = self.write("m.log", directives(("m u", "GET /a"), ("m s", "GET 1")))
        self.assertEqual(run("--allow-missing", path, "u"), (0, b"u( total:0)\n", b""))
        self.assertEqual(run("--allow-missing", path, "x"), (0, b"x( total:0)\n", b""))

    def test_a_streamed_log_finds_the_field_below_a_later_directive(self):
        # Longer than the head a compressed log is loaded with, so that its
        # later directive is read while it is decoded.
        rows = [f"GET /p{i % 50}" for i in range(20000)]
        data = directives(("cs-method cs-uri-stem", *rows),
                          ("cs-method cs-uri-stem cs-host", "GET /a h1", "GET /b h2"))
        for label, result in self.each_way("long.log", data, "cs-host"):
            with self.subTest(read=label):
                self.assertEqual(result, (0, b"h1(1)\t50\nh2(1)\t50\ncs-host( total:2)\n",
                                          b"varnoki-tally: " + label + b": 20000 GET requests "
                                          b"stand under a #Fields: directive that does not name "
                                          b"cs-host and are not counted\n"))
        for label, result in self.each_way("long.log", data, "nope"):
            with self.subTest(read=label):
                self.assertEqual(result, (1, b"", b"varnoki-tally: " + label + b" has no field "
                                          b"nope; its fields are cs-method, cs-uri-stem, cs-host\n"))


class Compressed(TempDirTest):
    """Compressed logs count as their plain bytes do, rotated sets at once."""

    def rotated(self):
        """A day of rotated logs: plain, plain, then compressed each way."""
        parts = []
        for k in range(6):
            rows = [f"2001-06-19 00:{k:02}:{i % 60:02} {'GET' if i % 5 else 'POST'} "
                    f"/p{(i * 7 + k) % 97}.htm {200 + i % 3}" for i in range(3000)]
            parts.append(log("date time cs-method cs-uri-stem sc-status", *rows))
        names = ["access.log", "access.log.1"]
        self.write(names[0], parts[0])
        self.write(names[1], parts[1])
        for k, tool in enumerate(["gzip", "bzip2", "xz", "zstd -q"], start=2):
            plain = self.write(f"access.log.{k}", parts[k])
            subprocess.run(f"{tool} -c {plain} > {plain}.z", shell=True, check=True)
            os.remove(plain)
            names.append(f"access.log.{k}.z")
        return [str(self.dir / n) for n in names], parts

    def test_a_day_of_rotated_logs_counts_as_its_plain_lines(self):
        paths, parts = self.rotated()
        for k, path in enumerate(paths):
            with self.subTest(path=path):
                plain = self.write("plain.log", parts[k])
                self.assertEqual(run(path, "cs-uri-stem"), run(plain, "cs-uri-stem"))
        plain = [self.write(f"plain{k}.log", part) for k, part in enumerate(parts)]
        for field in ("cs-uri-stem", "sc-status"):
            with self.subTest(field=field):
                want = run(*plain, field)
                self.assertEqual(want[0], 0, want)
                self.assertEqual(run(*paths, field), want)

    def test_a_stream_that_does_not_decode_is_the_failure_reported(self):
        paths, _ = self.rotated()
        gz = pathlib.Path(paths[2]).read_bytes()
        cut = self.write("cut.gz", gz[:len(gz) // 2])
        header = self.write("header.log", log("cs-method cs-uri-stem"))
        subprocess.run(f"zstd -q -c {header} > {header}.zst && printf junk >> {header}.zst",
                       shell=True, check=True)
        other = self.write("other.log", log("cs-method c-ip", *["GET 10.0.0.1"] * 5000))
        subprocess.run(f"gzip -c {other} | head -c 200 > {other}.gz", shell=True, check=True)
        cases = [
            (cut, "cs-uri-stem", b"truncated"),
            (header + ".zst", "cs-uri-stem", b"zstd"),  # not "header lines only"
            (other + ".gz", "cs-uri-stem", b"truncated"),  # not "has no field"
        ]
        for path, field, word in cases:
            with self.subTest(path=path):
                rc, out, err = run(paths[0], path, field)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertTrue(err.startswith(b"varnoki-tally: " + path.encode() +
                                               b": not a valid compressed stream"), err)
                self.assertIn(word, err)


class UnknownField(TempDirTest):
    def test_a_field_the_directive_does_not_name(self):
        w3c = self.write("w3c.log", W3C)
        bare = self.write("bare.log", b"2001-06-19 GET /a.htm\n")
        cases = [
            (w3c, "nope", b"its fields are date, time, cs-method, cs-uri-stem, sc-status"),
            (w3c, "cs-uri", b"its fields are date, time, cs-method, cs-uri-stem, sc-status"),
            (bare, "cs-uri-stem", b"it names no fields"),
        ]
        for path, field, fields in cases:
            with self.subTest(path=path, field=field):
                self.assertFails(run(path, field), 1, path.encode() + b" has no field " +
                                 field.encode() + b"; " + fields)
                rc, out, err = run("--allow-missing", path, field)
                self.assertEqual((rc, out, err), (0, field.encode() + b"( total:0)\n", b""))


class Formats(TempDirTest):
    """Every machine format reads back to the numbers of the text format."""

    def read_back(self, fmt, out):
        """(field or None, total or None, [(value bytes, count, percent, share text)])"""
        if fmt == "tsv":
            self.assertTrue(out.endswith(b"\n"))
            lines = out[:-1].split(b"\n")
            self.assertEqual(lines[0], b"value\tcount\tpercent\tshare")
            rows = []
            unescape = {b"\\\\": b"\\", b"\\t": b"\t", b"\\n": b"\n", b"\\r": b"\r"}
            for line in lines[1:]:
                value, count, percent, share = line.split(b"\t")
                value = re.sub(rb"\\[\\tnr]", lambda m: unescape[m.group(0)], value)
                rows.append((value, int(count), int(percent), share.decode()))
            return None, None, rows
        if fmt == "csv":
            # RFC 4180: every record ends in CR LF.
            self.assertTrue(out.endswith(b"\r\n"))
            text = out.decode("utf-8", "surrogateescape")
            records = list(csv.reader(io.StringIO(text, newline=""), strict=True))
            self.assertEqual(records[0], ["value", "count", "percent", "share"])
            self.assertEqual(out.count(b"\r\n"), len(records))
            self.assertNotIn(b"\n", out.replace(b"\r\n", b""))
            return None, None, [(r[0].encode("utf-8", "surrogateescape"), int(r[1]), int(r[2]),
                                 r[3]) for r in records[1:]]
        self.assertEqual(fmt, "json")
        # Valid UTF-8 without a raw control (C0, DEL, C1): inert on a terminal.
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", out))
        doc = json.loads(out.decode("utf-8"), parse_float=str, parse_int=int)
        self.assertEqual(sorted(doc), sorted(["field", "total", "rows"] +
                                             (["field_base64"] if "field_base64" in doc else [])))
        rows = []
        for row in doc["rows"]:
            share = row["share"]
            share = share if isinstance(share, str) else str(share)  # "1" parses as an int
            if "value_base64" in row:
                value = base64.b64decode(row["value_base64"], validate=True)
                with self.assertRaises(UnicodeDecodeError):
                    value.decode("utf-8")
                self.assertEqual(row["value"], replaced(value))
            else:
                value = row["value"].encode("utf-8")
            self.assertLessEqual(set(row), {"value", "value_base64", "count", "percent", "share"})
            rows.append((value, row["count"], row["percent"], share))
        field = doc["field"].encode("utf-8")
        if "field_base64" in doc:
            field = base64.b64decode(doc["field_base64"], validate=True)
        return field, doc["total"], rows

    def check_against_text(self, args, field, top=None):
        rc, text, err = run(*args, field)
        self.assertEqual((rc, err), (0, b""))
        text_row_list, status = text_rows(text)
        name, total = status_total(status)
        top_args = [] if top is None else ["--top", str(top)]
        for fmt in ("text", "tsv", "csv", "json"):
            with self.subTest(field=field, format=fmt, top=top):
                rc, out, err = run("--format", fmt, *top_args, *args, field)
                self.assertEqual((rc, err), (0, b""))
                want = text_row_list if top is None else text_row_list[:top]
                if fmt == "text":
                    self.assertEqual(text_rows(out), (want, status))
                    continue
                got_field, got_total, rows = self.read_back(fmt, out)
                if fmt == "json":
                    self.assertEqual((got_field, got_total), (name, total))
                self.assertEqual([(v, c, p) for v, c, p, _ in rows], want)
                for value, count, _, share in rows:
                    self.assertEqual(share, shortest_share(count, total), value)
                    self.assertEqual(float(share), count / total)

    def test_each_format_reads_back_to_the_text_numbers(self):
        for field in COMPAT_FIELDS:
            self.check_against_text([str(COMPAT_LOG)], field)

    def test_values_that_need_quoting_or_escaping(self):
        values = [b'/q"uo,te', b"/t\tab", b"/back\\slash", b"/e\x1b]0;x\x07", b"/\xff\xfe",
                  b"/c1\xc2\x9b", b"/over\xc0\xaf", b"/sur\xed\xa0\x80", b"/cut\xe3\x83",
                  "/ト".encode(), b"/del\x7f", b"/cr\x0b", b"/\xf4\x90\x80\x80", b"/,", b'"']
        lines = [b"GET " + v for k, v in enumerate(values) for _ in range(k + 1)]
        path = self.write("odd.log", log("cs-method cs-uri-stem", *lines))
        self.check_against_text([path], "cs-uri-stem")

    def test_top_keeps_the_total_of_all_rows(self):
        for top in (0, 1, 3, 7, 1000):
            self.check_against_text([str(COMPAT_LOG)], "cs-uri-stem", top=top)
        self.assertEqual(run("--top", "1", str(COMPAT_LOG), "sc-status"),
                         (0, b"200(59)\t58\nsc-status( total:100)\n", b""))

    def test_empty_tally(self):
        path = self.write("posts.log", log("cs-method cs-uri-stem", "POST /a", "HEAD /b"))
        want = {"text": b"cs-uri-stem( total:0)\n",
                "tsv": b"value\tcount\tpercent\tshare\n",
                "csv": b"value,count,percent,share\r\n",
                "json": b'{"field": "cs-uri-stem", "total": 0, "rows": []}\n'}
        for fmt, out in want.items():
            with self.subTest(format=fmt):
                self.assertEqual(run("--format", fmt, path, "cs-uri-stem"), (0, out, b""))

    def test_json_field_that_is_not_utf8(self):
        path = self.write("w3c.log", W3C)
        field = b"na\xffme"
        rc, out, err = run("--format", "json", "--allow-missing", path, field)
        self.assertEqual((rc, err), (0, b""))
        got_field, total, rows = self.read_back("json", out)
        self.assertEqual((got_field, total, rows), (field, 0, []))


class Usage(TempDirTest):
    def test_usage_errors(self):
        path = self.write("w3c.log", W3C)
        cases = [
            [],
            [path],
            ["--frobnicate", "x"],
            ["-x", path, "cs-uri-stem"],
            ["--format", "xml", path, "cs-uri-stem"],
            ["--format"],
            ["--top", "-1", path, "cs-uri-stem"],
            ["--top", "x", path, "cs-uri-stem"],
            ["--top", "", path, "cs-uri-stem"],
            ["--top", "99999999999999999999", path, "cs-uri-stem"],
            ["--help=x"],
            ["--fields", path, "extra"],
            ["--fields", path, "--format", "json"],
            ["--format", "json", "--fields", path],
            ["--top", "3", "--fields", path],
        ]
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (64, b""), err)
                self.assertIn(b"usage: varnoki-tally [OPTIONS] FILE... FIELD\n", err)

    def test_options_anywhere_until_double_dash(self):
        path = self.write("dash.log", log("cs-method -x cs-uri-stem",
                                          "GET 1 /a", "GET 2 /b", "GET 1 /a"))
        dash = b"1(2)\t66\n2(1)\t33\n-x( total:3)\n"
        top = b"/a(2)\t66\ncs-uri-stem( total:3)\n"
        tsv = b"value\tcount\tpercent\tshare\n/a\t2\t66\t0.6666666666666666\n"
        usage = b"usage: varnoki-tally [OPTIONS] FILE... FIELD\n"
        cases = [
            # Options after and between the operands are taken, as GNU tools do.
            ([path, "cs-uri-stem", "--top", "1"], (0, top, b"")),
            ([path, "--top", "1", "cs-uri-stem"], (0, top, b"")),
            ([path, "cs-uri-stem", "--top=1", "--format", "tsv"], (0, tsv, b"")),
            ([path, "nope", "--allow-missing"], (0, b"nope( total:0)\n", b"")),
            ([path, "--fields"], (64, b"", b"varnoki-tally: option --fields needs a value\n")),
            (["x", "--fields", path], (64, b"", b"varnoki-tally: --fields takes one FILE and "
                                              b"no other option\n")),
            # Errors in options after the operands read as before them.
            ([path, "cs-uri-stem", "--top", "x"],
             (64, b"", b"varnoki-tally: --top needs a count of rows, not x\n")),
            ([path, "cs-uri-stem", "--frobnicate"],
             (64, b"", b"varnoki-tally: unknown option --frobnicate\n")),
            ([path, "cs-uri-stem", "--top"],
             (64, b"", b"varnoki-tally: option --top needs a value\n")),
            # A FIELD that starts with "-" follows "--"; without it, an option.
            ([path, "-x"], (64, b"", b"varnoki-tally: unknown option -x\n")),
            (["--", path, "-x"], (0, dash, b"")),
            ([path, "--", "-x"], (0, dash, b"")),
            (["--top", "1", path, "--", "-x"], (0, b"1(2)\t66\n-x( total:3)\n", b"")),
            # After "--" even an option's name is an operand.
            ([path, "--", "--top", "cs-uri-stem"],
             (2, b"", b"varnoki-tally: --top: not an existing regular file (no such file)\n")),
        ]
        for args, (status, out, err) in cases:
            with self.subTest(args=args):
                got = run(*args)
                self.assertEqual(got[:2], (status, out), got[2])
                self.assertEqual(got[2], err + usage * (status == 64) + (
                    b"       varnoki-tally --fields FILE\n"
                    b"       varnoki-tally --merge [--format F] [--top N] PARTIAL...\n"
                    b"       varnoki-tally --help | --version\n") * (status == 64))
        # With POSIXLY_CORRECT the options end at the first operand, as
        # getopt does by POSIX.
        posix = environment(POSIXLY_CORRECT="1")
        self.assertEqual(run(path, "-x", env=posix), (0, dash, b""))
        self.assertFails(run(path, "cs-uri-stem", "--top", "1", env=posix), 2,
                         b"cs-uri-stem: not an existing regular file (no such file)")

    def test_dot_slash_dash_is_a_file_named_dash(self):
        self.write("-", W3C)
        other = log("cs-method sc-status", "GET 404")
        want = (0, b"200(4)\t80\n304(1)\t20\nsc-status( total:5)\n", b"")
        self.assertEqual(run("./-", "sc-status", cwd=self.dir, stdin=other), want)
        self.assertEqual(run("sc-status", "./-", "--", cwd=self.dir)[0], 2)
        self.assertEqual(run("-", "sc-status", cwd=self.dir, stdin=other),
                         (0, b"404(1)\t100\nsc-status( total:1)\n", b""))
        self.assertEqual(run("--fields", "./-", cwd=self.dir, stdin=other),
                         (0, b"date\ntime\ncs-method\ncs-uri-stem\nsc-status\n", b""))

    def test_help(self):
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(run("-h"), (rc, out, err))
        text = out.decode()
        self.assertTrue(text.startswith("usage: varnoki-tally [OPTIONS] FILE... FIELD\n"
                                        "       varnoki-tally --fields FILE\n"), text)
        self.assertIn("A FILE of - is\nstandard input", text)
        self.assertIn("Several files give one tally", text)
        # Exactly these options, each on a line of its own.
        listed = re.findall(r"^  (-[^ ].*?)(?:  |$)", text, re.M)
        self.assertEqual(listed, ["-h, --help", "-V, --version", "--fields FILE",
                                  "--format FORMAT", "--top N", "--allow-missing",
                                  "--method METHOD", "--where TEST", "--since WHEN",
                                  "--until WHEN", "--exclude-bots", "--merge", "--"])
        for fmt in ("text", "tsv", "csv", "json", "partial"):
            self.assertRegex(text, rf"\n  {fmt}  ")
        self.assertIn("value_base64", text)
        words = " ".join(text.split())
        self.assertIn("Exit status: 0 on success; 1 when a file cannot be read", words)
        self.assertIn("; 2 when a FILE is not an existing regular file, FIFO or character "
                      "device; 64 on a usage error.", words)
        self.assertIn("Options may stand before, between or after the operands", words)
        self.assertIn("a FIFO or a character device, such as <(zcat old.log.gz) or /dev/stdin, "
                      "is read as standard input is", words)
        self.assertIn("of a bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, "
                      "U+2066 to U+2069)", words)
        for line in text.splitlines():
            self.assertLessEqual(len(line), 80, line)

    def test_version(self):
        want = (0, f"varnoki-tally {VERSION}\n".encode(), b"")
        self.assertEqual(run("--version"), want)
        self.assertEqual(run("-V"), want)


class Failures(TempDirTest):
    def test_write_errors_are_reported(self):
        path = self.write("w3c.log", W3C)
        cases = [["--help"], ["--version"], ["--fields", path], [path, "cs-uri-stem"],
                 ["--format", "json", path, "cs-uri-stem"]]
        for args in cases:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                rc, _, err = run(*args, stdout=full)
                self.assertEqual(rc, 1)
                self.assertEqual(err, b"varnoki-tally: cannot write the output: "
                                 b"No space left on device\n")

    def test_causes(self):
        ok = log("cs-method cs-uri-stem", "GET /a")
        locked = self.write("locked.log", ok)
        os.chmod(locked, 0)
        locked_fifo = str(self.dir / "locked.fifo")
        os.mkfifo(locked_fifo, 0)
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(str(self.dir / "sock"))
        cases = [
            # name, file, tally status, --fields status, cause
            ("missing", str(self.dir / "missing.log"), 2, 2,
             b"not an existing regular file (no such file)"),
            ("directory", str(self.dir), 2, 2, b"not an existing regular file (a directory)"),
            ("socket", str(self.dir / "sock"), 2, 2, b"not an existing regular file (a socket)"),
            # A character device is read as a stream; this one is empty.
            ("device", "/dev/null", 1, 1, b"the file is empty"),
            ("empty", self.write("empty.log", b""), 1, 1, b"the file is empty"),
            ("header-only", self.write("header.log", log("cs-method cs-uri-stem")), 1, 0,
             b"the file holds header lines only"),
            ("unreadable", locked, 1, 1, b"permission denied"),
            ("unreadable", locked_fifo, 1, 1, b"permission denied"),
        ]
        # A block device, where the machine shows one, is not read.
        block = next((str(p) for p in sorted(pathlib.Path("/dev").iterdir())
                      if stat.S_ISBLK(os.stat(p, follow_symlinks=False).st_mode)), None)
        if block is not None:
            cases.append(("block device", block, 2, 2, b"not an existing regular file (a device)"))
        for name, path, status, fields_status, cause in cases:
            with self.subTest(name, path=path):
                if name == "unreadable" and os.geteuid() == 0:
                    self.skipTest("root reads every file; run as another user to check this")
                self.assertFails(run(path, "cs-uri-stem"), status, path.encode() + b": " + cause)
                if fields_status != 0:
                    self.assertFails(run("--fields", path), fields_status,
                                     path.encode() + b": " + cause)
                else:
                    self.assertEqual(run("--fields", path), (0, b"cs-method\ncs-uri-stem\n", b""))

    def test_file_held_open_for_writing(self):
        path = self.write("busy.log", log("cs-method cs-uri-stem", "GET /a"))
        with open(path, "ab") as handle:
            writer = subprocess.Popen(["sleep", "600"], stdout=handle)
        # Today's log, which the server holds open all day, is counted as it
        # is when opened, and standard error says so.
        try:
            self.assertEqual(run(path, "cs-uri-stem"),
                             (0, b"/a(1)\t100\ncs-uri-stem( total:1)\n",
                              b"varnoki-tally: " + path.encode() +
                              b": held open for writing by another program;"
                              b" counted as it was when opened\n"))
            self.assertEqual(run("--fields", path), (0, b"cs-method\ncs-uri-stem\n", b""))
        finally:
            writer.kill()
            writer.wait()
        self.assertEqual(run(path, "cs-uri-stem"), (0, b"/a(1)\t100\ncs-uri-stem( total:1)\n",
                                                    b""))

    def test_file_that_does_not_fit_in_memory(self):
        path = self.dir / "huge.log"
        with open(path, "wb") as f:
            f.truncate(1 << 30)  # sparse: no disk space, but 1 GiB to hold

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
        result = run(str(path), "cs-uri-stem", preexec_fn=limit)
        if b"AddressSanitizer" in result[2]:
            self.skipTest("a sanitizer build cannot run under an address-space limit")
        self.assertFails(result, 1, str(path).encode() + b": does not fit in memory")


# The same requests as a W3C log writes them and as Apache (Combined and
# Common) and nginx write them: (c-ip, UTC date, UTC time, the local time as
# Apache writes it, method, stem, query, status, bytes, referer, agent).
REQUESTS = [
    ("10.0.0.1", "2023-12-31", "23:30:00", "01/Jan/2024:00:30:00 +0100", "GET", "/a", "x=1",
     "200", "512", "-", "curl/8.5.0"),
    ("2001:db8::1", "2024-01-01", "00:30:00", "31/Dec/2023:23:30:00 -0100", "GET", "/b", "-",
     "404", "-", "http://example.com/", 'Say "hi"'),
    ("10.0.0.1", "2024-02-29", "01:00:00", "28/Feb/2024:23:00:00 -0200", "POST", "/a", "-",
     "200", "5", "-", "-"),
    ("10.0.0.2", "2024-03-01", "12:00:00", "01/Mar/2024:12:00:00 +0000", "GET", "/a", "-",
     "304", "0", "-", 'Mozilla/5.0 "x"'),
]
W3C_FIELDS = ("c-ip date time cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
              "cs(Referer) cs(User-Agent)")


def w3c_line(r):
    return " ".join([r[0], r[1], r[2], r[4], r[5], r[6], r[7], r[8], r[9],
                     r[10].replace(" ", "+")])


def access_line(r, combined=True):
    target = r[5] + ("" if r[6] == "-" else "?" + r[6])
    line = f'{r[0]} - - [{r[3]}] "{r[4]} {target} HTTP/1.1" {r[7]} {r[8]}'
    if combined:
        agent = r[10].replace('"', '\\"')
        line += f' "{r[9]}" "{agent}"'
    return line


class AccessLogs(TempDirTest):
    """Apache and nginx logs count like W3C logs, joined by field name."""

    def logs(self):
        w3c = self.write("u_ex.log", log(W3C_FIELDS, *[w3c_line(r) for r in REQUESTS[:2]]))
        combined = self.write("access.log", "\n".join(
            [access_line(r) for r in REQUESTS[2:]] + ['10.0.0.9 - - [01/Mar/2024:12:00:00 +0000] '
                                                     '"-" 400 0 "-" "-"', ""]).encode())
        common = self.write("other.log", ("\r\n".join(
            access_line(r, False) for r in REQUESTS) + "\r\n").encode())
        whole = self.write("whole.log", log(W3C_FIELDS, *[w3c_line(r) for r in REQUESTS]))
        return w3c, combined, common, whole

    def test_field_names(self):
        _, combined, common, _ = self.logs()
        names = [b"c-ip", b"x-ident", b"cs-username", b"date", b"time", b"cs-method",
                 b"cs-uri-stem", b"cs-uri-query", b"cs-version", b"sc-status", b"sc-bytes"]
        self.assertEqual(run("--fields", common), (0, b"\n".join(names) + b"\n", b""))
        self.assertEqual(run("--fields", combined), (
            0, b"\n".join(names + [b"cs(Referer)", b"cs(User-Agent)"]) + b"\n", b""))
        with open(combined, "rb") as f:
            self.assertEqual(run("--fields", "-", stdin=f.read()), run("--fields", combined))

    def test_filters_count_as_on_the_same_requests_as_w3c(self):
        # Every kind of filter: an IPv6 client, times in zones east and west
        # of UTC across midnight, escaped quotes in the user agent; the
        # Combined log (one bad line among the good) as a file, compressed
        # and piped, and the Common one, against the W3C log of the same
        # requests.
        whole = self.write("whole.log", log(W3C_FIELDS, *[w3c_line(r) for r in REQUESTS]))
        bad = '10.0.0.9 - - [01/Mar/2024:12:00:00 +0000] "-" 400 0 "-" "-"'
        lines = [access_line(r) for r in REQUESTS]
        combined = self.write("access.log", "\n".join(lines[:2] + [bad] + lines[2:] + [""]).encode())
        common = self.write("other.log", ("\r\n".join(
            access_line(r, False) for r in REQUESTS) + "\r\n").encode())
        subprocess.run(["gzip", "-k", combined], check=True)
        note = (b": 1 line not in the Combined Log Format, not counted\n")
        # The W3C log writes a space of the user agent as +: the tests of
        # cs(User-Agent) are ones that either spelling meets alike.
        table = [
            (["--method", "POST"], True),
            (["--method", "*"], True),
            (["--method", "GET", "--method", "POST"], True),
            (["--where", "sc-status=404"], True),
            (["--where", "sc-status!=200", "--method", "*"], True),
            (["--where", "c-ip=2001:db8::1"], True),
            (["--where", "C-IP~^10\\."], True),
            (["--where", "cs-uri-query!=-"], True),
            (["--where", "sc-bytes=-"], True),
            (["--where", 'cs(User-Agent)~"'], False),
            (["--where", 'cs(User-Agent)!~^Say."hi"$'], False),
            (["--exclude-bots"], False),
            (["--since", "2024-01-01"], True),
            (["--until", "2024-01-01", "--method", "*"], True),
            (["--since", "2023-12-31 23:30", "--until", "2024-01-01T00:30:00"], True),
            (["--since", "2024-02-29", "--until", "2024-03-01 12:00:01", "--method", "*"], True),
            (["--method", "*", "--where", "cs-uri-stem~^/a", "--exclude-bots",
              "--since", "2023-12-31"], False),
        ]
        counted = 0
        for args, also_common in table:
            for field in ("cs-uri-stem", "c-ip", "date"):
                with self.subTest(args=args, field=field):
                    rc, out, err = run(*args, whole, field)
                    self.assertEqual((rc, err), (0, b""), out)
                    counted += status_total(text_rows(out)[1])[1]
                    self.assertEqual(run(*args, combined, field),
                                     (0, out, b"varnoki-tally: " + combined.encode() + note))
                    self.assertEqual(run(*args, combined + ".gz", field),
                                     (0, out, b"varnoki-tally: " + combined.encode() + b".gz" +
                                      note))
                    with open(combined, "rb") as f:
                        self.assertEqual(run(*args, "-", field, stdin=f.read()),
                                         (0, out, b"varnoki-tally: standard input" + note))
                    if also_common:
                        self.assertEqual(run(*args, common, field), (0, out, b""))
        self.assertGreater(counted, 60)
        # The same rules in a partial tally, whatever the kind of log.
        self.assertEqual(run("--format", "partial", "--exclude-bots", combined, "c-ip")[1],
                         run("--format", "partial", "--exclude-bots", whole, "c-ip")[1])

    def test_a_mixed_set_joins_by_field_name(self):
        w3c, combined, _, whole = self.logs()
        for field in ("c-ip", "date", "time", "cs-uri-stem", "cs-uri-query", "sc-status",
                      "sc-bytes", "cs(Referer)"):
            with self.subTest(field=field):
                want = run(whole, field)
                self.assertEqual(want[0], 0, want)
                rc, out, err = run(w3c, combined, field)
                self.assertEqual((rc, out), (0, want[1]))
                # One line for the file with a line it did not count.
                self.assertEqual(err, b"varnoki-tally: " + combined.encode() +
                                 b": 1 line not in the Combined Log Format, not counted\n")
        # The W3C log writes a space as +; the Combined one keeps it, its
        # quotes escaped.
        rc, out, err = run(w3c, combined, "cs(User-Agent)")
        self.assertEqual(text_rows(out)[0], [(b"curl/8.5.0", 1, 33), (b"Say+\"hi\"", 1, 33),
                                             (b'Mozilla/5.0 "x"', 1, 33)])

    def test_compressed_and_piped_as_plain(self):
        _, combined, common, _ = self.logs()
        for path in (combined, common):
            subprocess.run(["gzip", "-k", path], check=True)
            plain = run(path, "cs-uri-stem")
            self.assertEqual(plain[0], 0, plain)
            self.assertEqual(run(path + ".gz", "cs-uri-stem")[:2], plain[:2])
            with open(path, "rb") as f:
                piped = run("-", "cs-uri-stem", stdin=f.read())
            self.assertEqual(piped[:2], plain[:2])
            self.assertEqual(piped[2], plain[2].replace(path.encode(), b"standard input"))

    def test_a_common_log_lacks_the_combined_fields(self):
        _, _, common, _ = self.logs()
        rc, out, err = run(common, "cs(Referer)")
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b" has no field cs(Referer); its fields are c-ip, x-ident, cs-username, "
                      b"date, time,", err)
        self.assertEqual(run(common, "cs-uri-stem"),
                         (0, b"/a(2)\t66\n/b(1)\t33\ncs-uri-stem( total:3)\n", b""))


class Terminal(TempDirTest):
    """On a terminal, bytes that could drive it are shown escaped."""

    def setUp(self):
        super().setUp()
        # A build root may have no pseudo-terminals (/dev/pts not mounted).
        try:
            master, slave = os.openpty()
        except OSError as e:
            self.skipTest(f"no pseudo-terminal here: {e}")
        os.close(master)
        os.close(slave)

    SHOWN = [
        (b"/title\x1b]0;pwned\x07", b"/title\\x1b]0;pwned\\x07"),
        (b"/clear\x1b[2J\x1b[H", b"/clear\\x1b[2J\\x1b[H"),
        (b"/clip\x1b]52;c;ZXZpbA==\x1b\\", b"/clip\\x1b]52;c;ZXZpbA==\\x1b\\\\"),
        (b"/c1csi\xc2\x9b2J", b"/c1csi\\xc2\\x9b2J"),
        (b"/raw\x9b2J", b"/raw\\x9b2J"),
        (b"/del\x7f", b"/del\\x7f"),
        (b"/bell\x07", b"/bell\\x07"),
        (b"/t\tab", b"/t\\tab"),
        (b"/back\\slash", b"/back\\\\slash"),
        (b"/bad\xff\xfe", b"/bad\\xff\\xfe"),
        (b"/over\xc0\xaf", b"/over\\xc0\\xaf"),
        (b"/sur\xed\xa0\x80", b"/sur\\xed\\xa0\\x80"),
        (b"/cut\xe3\x83", b"/cut\\xe3\\x83"),
        ("/トップ".encode(), "/トップ".encode()),
        (b"/nbsp\xc2\xa0", b"/nbsp\xc2\xa0"),
        (b"/plain", b"/plain"),
        # Bidirectional controls, each as its UTF-8 bytes; their neighbours
        # in the code table are shown as they are.
        ("/rlo\u202etxt.exe".encode(), b"/rlo\\xe2\\x80\\xaetxt.exe"),
        ("/lre\u202a/rle\u202b/pdf\u202c/lro\u202d".encode(),
         b"/lre\\xe2\\x80\\xaa/rle\\xe2\\x80\\xab/pdf\\xe2\\x80\\xac/lro\\xe2\\x80\\xad"),
        ("/lri\u2066/rli\u2067/fsi\u2068/pdi\u2069".encode(),
         b"/lri\\xe2\\x81\\xa6/rli\\xe2\\x81\\xa7/fsi\\xe2\\x81\\xa8/pdi\\xe2\\x81\\xa9"),
        ("/lrm\u200e/rlm\u200f/alm\u061c".encode(),
         b"/lrm\\xe2\\x80\\x8e/rlm\\xe2\\x80\\x8f/alm\\xd8\\x9c"),
        ("/zwj\u200d/nnbsp\u202f/inv\u2064/semi\u061b/\u05d0\u05d1".encode(),
         "/zwj\u200d/nnbsp\u202f/inv\u2064/semi\u061b/\u05d0\u05d1".encode()),
    ]
    BIDI = re.compile("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")

    def test_values_field_names_and_messages(self):
        values = [raw for raw, _ in self.SHOWN]
        shown = dict(self.SHOWN)
        lines = [b"GET " + v for k, v in enumerate(values) for _ in range(k + 1)]
        path = self.write("odd.log", log("cs-method cs-uri-stem", *lines))
        field = b"cs-uri-stem"

        # Piped: the bytes as they are; on a terminal: escaped, same rows.
        rc, piped, _ = run(path, field)
        self.assertEqual(rc, 0)
        rows, status = text_rows(piped)
        self.assertEqual(sorted(v for v, _, _ in rows), sorted(values))
        total = status_total(status)[1]
        rc, out, err = run_on_terminal(path, field)
        self.assertEqual((rc, err), (0, b""))
        want = b"".join(shown[v] + b"(%d)\t%d\n" % (c, p) for v, c, p in rows) + status + b"\n"
        self.assertEqual(out, want)

        # tsv and csv escape the same way; json is the same bytes as piped.
        rc, out, _ = run_on_terminal("--format", "tsv", path, field)
        self.assertEqual(out.split(b"\n")[1:-1],
                         [shown[v] + b"\t%d\t%d\t" % (c, p) + shortest_share(c, total).encode()
                          for v, c, p in rows])
        rc, out, _ = run_on_terminal("--format", "csv", path, field)
        self.assertEqual(out.split(b"\r\n")[1:-1],
                         [shown[v] + b",%d,%d," % (c, p) + shortest_share(c, total).encode()
                          for v, c, p in rows])
        # json on a terminal writes the bidi controls as \u escapes: the
        # same document, other bytes only there.
        args = ["--format", "json", path, field]
        rc, on_terminal, err = run_on_terminal(*args)
        piped = run(*args)[1]
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(json.loads(on_terminal), json.loads(piped))
        self.assertIsNone(self.BIDI.search(on_terminal.decode()))
        self.assertIn(b'"/rlo\\u202etxt.exe"', on_terminal)
        self.assertEqual(self.BIDI.sub(lambda m: "\\u%04x" % ord(m.group(0)), piped.decode()),
                         on_terminal.decode())

        # The field as given, the names of --fields, and the names in messages.
        named = self.write("named.log", log(b"cs-method a\x1b]0;t\x07 b\tc", "GET x y"))
        self.assertEqual(run_on_terminal("--allow-missing", named, "n\x1b[2J"),
                         (0, b"n\\x1b[2J( total:0)\n", b""))
        self.assertEqual(run_on_terminal("--fields", named),
                         (0, b"cs-method\na\\x1b]0;t\\x07\nb\\tc\n", b""))
        self.assertEqual(run_on_terminal(named, "nope"), (
            1, b"", b"varnoki-tally: " + named.encode() + b" has no field nope; its fields are "
            b"cs-method, a\\x1b]0;t\\x07, b\\tc\n"))
        bad_name = self.write("x\x1b[2J.log", b"")
        self.assertEqual(run_on_terminal(bad_name, "f")[2], b"varnoki-tally: " +
                         bad_name.replace("\x1b", "\\x1b").encode() + b": the file is empty\n")
        bidi_name = self.write("x\u202egol.log", b"")
        self.assertEqual(run_on_terminal(bidi_name, "f")[2], b"varnoki-tally: " +
                         bidi_name.encode().replace("\u202e".encode(), b"\\xe2\\x80\\xae") +
                         b": the file is empty\n")
        # Messages that are not on a terminal keep the bytes.
        self.assertEqual(run(bad_name, "f")[2],
                         b"varnoki-tally: " + bad_name.encode() + b": the file is empty\n")
        self.assertEqual(run(bidi_name, "f")[2],
                         b"varnoki-tally: " + bidi_name.encode() + b": the file is empty\n")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: tally_cli_test.py TALLY VERSION")
    TALLY, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
