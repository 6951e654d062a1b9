#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""varnoki-tally under real memory limits: every input that needs more memory
than the limit leaves ends with exit status 1 and its cause, never with a
signal (the out-of-memory killer), and an input that fits is counted right.

Usage: memory_limits_test.py TALLY

The limits are an address-space limit (RLIMIT_AS) and, where this process
may make memory cgroups (as root, cgroup v1 or v2), a limited group and a
group under a limited one. A limit that cannot be set here is skipped.
"""

import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

TALLY = ""
MIB = 1 << 20
# Tight enough that none of the inputs below fits, loose enough for the
# program itself.
CGROUP_LIMIT = 160 * MIB
ADDRESS_SPACE_LIMIT = 768 * MIB
NO_MEMORY = b"does not fit in memory"
NO_TEXT = b"holds no text before a NUL byte"


def mountinfo():
    """(type, mount point, super options) of every mount."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields = left.split()
            kind, _source, options = (right.split() + ["", "", ""])[:3]
            yield kind, fields[4], options.split(",")


def own_cgroup(v2):
    """This process's group folder of the memory controller, or None."""
    point = None
    for kind, where, options in mountinfo():
        if v2 and kind == "cgroup2":
            point = where
        elif not v2 and kind == "cgroup" and "memory" in options:
            point = where
    if point is None:
        return None
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (v2 and controllers == "") or (not v2 and "memory" in controllers.split(",")):
                folder = pathlib.Path(point + path)
                return folder if folder.is_dir() else None
    return None


class Limit:
    """A way of limiting the memory of one run of the tally."""

    def __init__(self, name):
        self.name = name

    def available(self):
        return None  # why not, or None

    def run(self, args, stdin):
        raise NotImplementedError


class AddressSpace(Limit):
    def available(self):
        if b"libasan" in subprocess.run(["ldd", TALLY], capture_output=True).stdout:
            return "a sanitizer build cannot run under an address-space limit"
        return None

    def run(self, args, stdin):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
        return subprocess.run([TALLY, *args], stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=limit, timeout=300)


class Cgroup(Limit):
    def __init__(self, name, v2, nested):
        super().__init__(name)
        self.v2 = v2
        self.nested = nested

    def available(self):
        base = own_cgroup(self.v2)
        if base is None:
            return "no memory cgroup here"
        if self.v2 and "memory" not in (base / "cgroup.subtree_control").read_text().split():
            return "the memory controller is not enabled for child groups"
        if not os.access(base, os.W_OK):
            return "cannot make groups under " + str(base)
        return None

    def run(self, args, stdin):
        base = own_cgroup(self.v2)
        limited = pathlib.Path(tempfile.mkdtemp(prefix="varnoki-limit-", dir=base))
        groups = [limited]
        try:
            (limited / ("memory.max" if self.v2 else "memory.limit_in_bytes")).write_text(
                str(CGROUP_LIMIT))
            if not self.v2:
                # No swap either, where the kernel accounts it: else the
                # group swaps instead of reaching its limit.
                swap = limited / "memory.memsw.limit_in_bytes"
                if swap.exists():
                    swap.write_text(str(CGROUP_LIMIT))
            elif (limited / "memory.swap.max").exists():
                (limited / "memory.swap.max").write_text("0")
            target = limited
            if self.nested:
                if self.v2:
                    (limited / "cgroup.subtree_control").write_text("+memory")
                target = limited / "inner"
                target.mkdir()
                groups.append(target)
            procs = str(target / "cgroup.procs")

            def enter():
                with open(procs, "w") as f:
                    f.write(str(os.getpid()))
            return subprocess.run([TALLY, *args], stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=enter, timeout=300)
        finally:
            for group in reversed(groups):
                try:
                    os.rmdir(group)
                except OSError:
                    pass


LIMITS = [
    AddressSpace("address space"),
    Cgroup("cgroup v1", v2=False, nested=False),
    Cgroup("cgroup v1 under a limited group", v2=False, nested=True),
    Cgroup("cgroup v2", v2=True, nested=False),
    Cgroup("cgroup v2 under a limited group", v2=True, nested=True),
]


def xz_with_dictionary_of_1_5_gib(plain):
    """An xz file of `plain` whose block header asks for a 1.5 GiB
    dictionary, which the decoder must have before it decodes a byte."""
    data = bytearray(subprocess.run(["xz", "-c", "--lzma2=dict=8MiB"], input=plain,
                                    capture_output=True, check=True).stdout)
    header = 12  # the block header follows the stream header
    size = (data[header] + 1) * 4
    assert data[header + 2] == 0x21 and data[header + 3] == 1, "one LZMA2 filter"
    data[header + 4] = 37  # (2 | 1) << (37 / 2 + 11) = 1.5 GiB
    crc = zlib.crc32(bytes(data[header:header + size - 4]))
    data[header + size - 4:header + size] = crc.to_bytes(4, "little")
    return bytes(data)


class Inputs:
    """The inputs, made once: name -> (args, stdin path or None, file)."""

    def __init__(self, folder):
        self.folder = folder
        head = b"#Fields: cs-method cs-uri-stem\n"
        self.many_values = self.write("many.log", head + b"".join(
            b"GET /%d\n" % i for i in range(3_000_000)))
        self.big_dictionary = self.write("dict.xz", xz_with_dictionary_of_1_5_gib(
            head + b"GET /a\n"))
        # A frame of unknown size keeps its 128 MiB window.
        self.big_window = self.write("window.zst", subprocess.run(
            ["zstd", "-q", "--long=27", "-c"], input=head + b"GET /a\n" * 1000,
            capture_output=True, check=True).stdout)
        # Compressed standard input is held whole before it is decoded.
        self.big_stdin = self.write("stdin.gz", gzip.compress(head, mtime=0) +
                                    b"\x1f\x8b\x08\x00" + os.urandom(300 * MIB))

    def write(self, name, data):
        path = self.folder / name
        path.write_bytes(data)
        return str(path)

    def cases(self):
        """(name, args, stdin path, a cause it may fail with, total when it fits)."""
        return [
            ("many distinct values", [self.many_values, "cs-uri-stem"], None, NO_MEMORY,
             3_000_000),
            ("a 1.5 GiB xz dictionary", [self.big_dictionary, "cs-uri-stem"], None, NO_MEMORY,
             None),
            ("a 128 MiB zstd window", [self.big_window, "cs-uri-stem"], None, NO_MEMORY, 1000),
            ("large compressed standard input", ["-", "cs-uri-stem"], self.big_stdin,
             b"standard input: ", None),
            ("a file of no stated size", ["/proc/self/pagemap", "cs-uri-stem"], None, NO_TEXT,
             None),
            ("endless plain standard input", ["-", "cs-uri-stem"], "/dev/zero", NO_TEXT, None),
        ]


class UnderALimit(unittest.TestCase):
    inputs = None

    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="varnoki-limits-"))
        cls.inputs = Inputs(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_input_ends_in_a_tally_or_its_cause(self):
        for limit in LIMITS:
            why = limit.available()
            if why is not None:
                print(f"skipped under {limit.name}: {why}", file=sys.stderr)
                continue
            for name, args, stdin, cause, total in self.inputs.cases():
                with self.subTest(limit=limit.name, input=name):
                    with open(stdin or os.devnull, "rb") as source:
                        p = limit.run(args, source)
                    self.assertIn(p.returncode, (0, 1),
                                  f"ended by signal {-p.returncode}" if p.returncode < 0 else
                                  p.stderr)
                    if p.returncode == 1:
                        self.assertEqual(p.stdout, b"")
                        self.assertIn(cause, p.stderr)
                    else:
                        self.assertIsNotNone(total, p.stdout[-200:])
                        self.assertTrue(p.stdout.endswith(b"( total:%d)\n" % total),
                                        p.stdout[-200:])


if __name__ == "__main__":
    TALLY = sys.argv.pop(1)
    unittest.main(verbosity=2)
