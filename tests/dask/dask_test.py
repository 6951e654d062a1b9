#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Dask recipe on a real cluster: a `dask scheduler` and two `dask worker`
processes on 127.0.0.1, started and stopped here, count eight logs (plain and
compressed, in two layouts) through examples/dask/varnoki-dask.py; its output
must be byte for byte what varnoki-tally prints for the same files in one
run.

Usage: dask_test.py TALLY RECIPE

Exits 77 (skipped) when Python's distributed package is not installed
(Debian's python3-distributed; scripts/lib.sh installs it).
"""

import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TALLY = ""
RECIPE = ""
STARTUP_SECONDS = 120  # the most the cluster may take to come up
RUN_SECONDS = 180      # the most one run of the recipe may take

LAYOUTS = ["date time c-ip cs-method cs-uri-stem sc-status cs(User-Agent)",
           "cs-uri-stem sc-status cs(User-Agent) cs-method c-ip time date"]
AGENTS = ["Mozilla/5.0+(X11;+Linux)", "Googlebot/2.1+(+http://g.co/bot.html)", "curl/8.5",
          "-", "Mozilla/5.0+(iPhone)"]


def write_logs(folder):
    """Eight logs of a web farm: two layouts, half of them switching from one
    to the other half-way (a second header block, as after a restart), plain
    and each compressor."""
    paths = []
    for k in range(8):
        rng = random.Random(k)
        text = ""
        for layout in [LAYOUTS[k % 2]] + [LAYOUTS[(k + 1) % 2]] * (k % 4 >= 2):
            text += "#Version: 1.0\r\n#Fields: " + layout + "\r\n"
            text += "".join(row + "\r\n" for row in rows_of(rng, k, layout.split()))
        path = folder / f"u_ex{k}.log"
        path.write_bytes(text.encode())
        if k >= 4:
            tool = [["gzip"], ["bzip2"], ["xz"], ["zstd", "-q"]][k - 4]
            subprocess.run([*tool, str(path)], check=True)
            path = path.with_name(path.name + [".gz", ".bz2", ".xz", ".zst"][k - 4])
        paths.append(str(path))
    return paths


def rows_of(rng, k, names):
    """1000 data lines of log `k` in the layout `names`."""
    rows = []
    for i in range(1000):
        values = {
            "date": f"2026-11-{14 + k // 4}",
            "time": f"{rng.randrange(24):02}:{rng.randrange(60):02}:{i % 60:02}",
            "c-ip": f"10.0.{rng.randrange(3)}.{rng.randrange(50)}",
            "cs-method": rng.choice(["GET"] * 5 + ["POST", "HEAD"]),
            "cs-uri-stem": f"/p{int(rng.paretovariate(1.2)) % 500}.htm",
            "sc-status": rng.choice(["200"] * 6 + ["404", "304"]),
            "cs(User-Agent)": rng.choice(AGENTS),
        }
        rows.append(" ".join(values[n] for n in names))
    return rows


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """A scheduler and two workers, each in a process group of its own so
    that stopping it stops whatever it started."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        self.port = free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"

    def start(self, *args, log):
        out = open(self.folder / log, "wb")
        self.processes.append(subprocess.Popen(
            list(args), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            cwd=self.folder, start_new_session=True))
        out.close()

    def __enter__(self):
        dask = shutil.which("dask")
        # The idle timeout ends the scheduler, and so its workers, should this
        # test be killed before it stops them.
        self.start(dask, "scheduler", "--host", "127.0.0.1", "--port", str(self.port),
                   "--no-dashboard", "--idle-timeout", "600", log="scheduler.log")
        for name in ("w1", "w2"):
            self.start(dask, "worker", self.address, "--name", name, "--host", "127.0.0.1",
                       "--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout",
                       str(STARTUP_SECONDS), "--local-directory", str(self.folder / name),
                       log=f"{name}.log")
        try:
            from distributed import Client
            with Client(self.address, timeout=STARTUP_SECONDS) as client:
                client.wait_for_workers(2, timeout=STARTUP_SECONDS)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        for p in self.processes:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.processes = []

    def logs(self):
        return "\n".join(f"--- {p.name}\n" + p.read_text(errors="replace")
                         for p in sorted(self.folder.glob("*.log")))

    def __exit__(self, *exc):
        self.stop()


def tally(*args):
    return subprocess.run([TALLY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=RUN_SECONDS)


class DaskRecipe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="varnoki-dask-test-")
        cls.dir = pathlib.Path(cls._tmp.name)
        (cls.dir / "logs").mkdir()
        cls.paths = write_logs(cls.dir / "logs")
        cls.cluster = Cluster(cls.dir)
        try:
            cls.cluster.__enter__()
        except BaseException:
            cls._tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        cls._tmp.cleanup()

    def recipe(self, *args):
        return subprocess.run([sys.executable, RECIPE, "--scheduler", self.cluster.address,
                               "--tally", TALLY, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=RUN_SECONDS)

    def assertSame(self, got, want):
        """The same output, byte for byte, and the tally's messages among
        the run's (Dask may log warnings of its own on a loaded machine)."""
        self.assertEqual(want.returncode, 0, want.stderr)
        self.assertEqual(got.returncode, 0, got.stderr.decode(errors="replace") + "\n" +
                         self.cluster.logs()[-4000:])
        self.assertEqual(got.stdout, want.stdout)
        for line in want.stderr.splitlines():
            self.assertIn(line, got.stderr.splitlines())

    def test_the_cluster_counts_what_one_run_counts(self):
        cases = [
            ([], "cs-uri-stem", []),
            (["--groups", "3"], "c-ip", []),
            (["--groups", "8", "--format", "json"], "cs-uri-stem", ["--format", "json"]),
            (["--format", "csv", "--top", "5"], "sc-status", ["--format", "csv", "--top", "5"]),
            (["--exclude-bots", "--where", "sc-status=200"], "cs-uri-stem",
             ["--exclude-bots", "--where", "sc-status=200"]),
            (["--method", "*", "--since", "2026-11-14 06:00", "--until", "2026-11-15 12:00"],
             "cs-uri-stem",
             ["--method", "*", "--since", "2026-11-14 06:00", "--until", "2026-11-15 12:00"]),
            (["--format", "partial", "--method", "POST"], "c-ip",
             ["--format", "partial", "--method", "POST"]),
        ]
        for recipe_args, field, tally_args in cases:
            with self.subTest(args=recipe_args, field=field):
                want = tally(*tally_args, *self.paths, field)
                # The filters may also follow the operands, as the recipe's
                # usage line shows them.
                self.assertSame(self.recipe(*self.paths, field, *recipe_args), want)

    def test_files_named_by_their_worker_run_there(self):
        named = [f"w{1 + k // 4}::{p}" for k, p in enumerate(self.paths)]
        want = tally(*self.paths, "cs-uri-stem")
        self.assertSame(self.recipe(*named, "cs-uri-stem"), want)
        got = self.recipe(f"nobody::{self.paths[0]}", "cs-uri-stem")
        self.assertEqual(got.returncode, 1)
        self.assertIn(b"no worker nobody", got.stderr)

    def test_a_failing_file_fails_the_run_with_its_message(self):
        missing = str(self.dir / "logs" / "missing.log")
        got = self.recipe(self.paths[0], missing, "cs-uri-stem")
        self.assertEqual(got.returncode, 2)
        self.assertEqual(got.stdout, b"")
        self.assertIn(missing.encode() + b": not an existing regular file", got.stderr)
        got = self.recipe(*self.paths, "cs-uri-stem", "--since", "yesterday")
        self.assertEqual(got.returncode, 64)
        self.assertIn(b"--since needs YYYY-MM-DD", got.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: dask_test.py TALLY RECIPE")
    try:
        import distributed  # noqa: F401
    except ImportError:
        # This interpreter lacks it (a Python of its own on the PATH): the one
        # that runs the dask command has it.
        dask = shutil.which("dask")
        if dask is not None and not os.environ.get("VARNOKI_DASK_REEXEC"):
            with open(dask, "rb") as f:
                head = f.readline()
            if head.startswith(b"#!"):
                python = head[2:].decode().split()[0]
                os.environ["VARNOKI_DASK_REEXEC"] = "1"
                os.execv(python, [python, os.path.abspath(__file__), *sys.argv[1:]])
        print("skipped: Python's distributed package (python3-distributed) is not installed")
        sys.exit(77)
    if shutil.which("dask") is None:
        print("skipped: no dask command")
        sys.exit(77)
    TALLY, RECIPE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
