#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts W3C extended logs on a Dask cluster with varnoki-tally, exactly.

    varnoki-dask.py --scheduler ADDRESS [--tally PATH] [--groups N]
                    [--format F] [--top N] FILE... FIELD [FILTERS...]

The files are cut into consecutive groups, one per worker unless --groups
says otherwise. Each group goes to a worker, which runs

    varnoki-tally --format partial FILTERS... GROUP... FIELD

where the files are and sends back the partial tally; the partials are then
joined here, in the order of the files, by

    varnoki-tally --merge [--format F] [--top N] PARTIAL...

which prints exactly what `varnoki-tally FILTERS... FILE... FIELD` would print
on one machine. FILTERS are the tally's own options: --method, --where,
--since, --until, --exclude-bots and --allow-missing.

Where the files are:
  * On a file system every worker shares (NFS, a cluster file system), name
    them by their path: any worker may count any group.
  * On the disks of the machines themselves (each web server keeps its own
    logs), name a file WORKER::PATH, with WORKER the name a worker was
    started with (`dask worker --name web1 ...`) or its address: its group
    runs on that worker only. Consecutive files of the same worker form one
    group.

varnoki-tally must be installed on every worker (or named by --tally, the
same path on all of them) and here. The exit status is the tally's: 0, 1
when a file or partial fails, 2 when a FILE is not a regular file, 64 on a
usage error; messages of the workers' tallies come out on standard error.
"""

import argparse
import os
import subprocess
import sys
import tempfile

from distributed import Client


def count_group(tally, rules, files, field):
    """Runs on a worker: the partial tally of one group of files."""
    done = subprocess.run([tally, "--format", "partial", *rules, "--", *files, field],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return done.returncode, done.stdout, done.stderr


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="varnoki-dask.py", description=__doc__.split("\n\n")[0],
        usage="%(prog)s --scheduler ADDRESS [options] FILE... FIELD [FILTERS...]")
    parser.add_argument("--scheduler", required=True, help="the scheduler, e.g. tcp://host:8786")
    parser.add_argument("--tally", default="varnoki-tally",
                        help="varnoki-tally's path here and on the workers")
    parser.add_argument("--groups", type=int, default=0,
                        help="groups of shared files (default: one per worker)")
    parser.add_argument("--format", help="the output format, as varnoki-tally's --format")
    parser.add_argument("--top", help="print only the first N rows")
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds to wait for the workers (default 3600)")
    rules = parser.add_argument_group("filters, passed to every worker's tally")
    for name in ("--method", "--where", "--since", "--until"):
        rules.add_argument(name, action="append", default=[])
    rules.add_argument("--exclude-bots", action="store_true")
    rules.add_argument("--allow-missing", action="store_true")
    parser.add_argument("operands", nargs="+", metavar="FILE... FIELD")
    args = parser.parse_intermixed_args(argv)
    if len(args.operands) < 2:
        parser.error("needs at least one FILE and a FIELD")
    if args.groups < 0:
        parser.error("--groups needs a positive count")
    filters = []
    for name in ("method", "where", "since", "until"):
        for value in getattr(args, name):
            filters += [f"--{name}", value]
    if args.exclude_bots:
        filters.append("--exclude-bots")
    if args.allow_missing:
        filters.append("--allow-missing")
    return args, filters


def groups_of(files, workers, wanted):
    """[(worker or None, [path, ...])]: consecutive files of one worker make
    one group; runs of shared files are cut into `wanted` groups at most."""
    runs = []
    for name in files:
        worker, sep, path = name.partition("::")
        if not sep:
            worker, path = None, name
        if runs and runs[-1][0] == worker and worker is not None:
            runs[-1][1].append(path)
        elif worker is None and runs and runs[-1][0] is None:
            runs[-1][1].append(path)
        else:
            runs.append((worker, [path]))
    groups = []
    for worker, paths in runs:
        if worker is not None:
            groups.append((worker, paths))
            continue
        n = max(1, min(len(paths), wanted or workers))
        for k in range(n):
            part = paths[len(paths) * k // n:len(paths) * (k + 1) // n]
            if part:
                groups.append((None, part))
    return groups


def main(argv):
    args, filters = parse(argv)
    *files, field = args.operands
    with Client(args.scheduler, timeout=60) as client:
        info = client.scheduler_info()["workers"]
        if not info:
            client.wait_for_workers(1, timeout=args.timeout)
            info = client.scheduler_info()["workers"]
        # A worker may be named by its address or by its name.
        names = {}
        for address, worker in info.items():
            names[address] = address
            names[str(worker.get("name", address))] = address
        groups = groups_of(files, len(info), args.groups)
        futures = []
        for worker, paths in groups:
            where = {}
            if worker is not None:
                if worker not in names:
                    print(f"varnoki-dask.py: no worker {worker} (the workers are "
                          f"{', '.join(sorted(names))})", file=sys.stderr)
                    return 1
                where = {"workers": [names[worker]], "allow_other_workers": False}
            futures.append(client.submit(count_group, args.tally, filters, paths, field,
                                         pure=False, **where))
        results = client.gather(futures)
    status = 0
    for rc, _, err in results:
        sys.stderr.buffer.write(err)
        status = status or rc
    sys.stderr.flush()
    if status != 0:
        return status
    output = []
    if args.format:
        output += ["--format", args.format]
    if args.top is not None:
        output += ["--top", args.top]
    with tempfile.TemporaryDirectory(prefix="varnoki-dask-") as scratch:
        partials = []
        for k, (_, out, _) in enumerate(results):
            path = os.path.join(scratch, f"{k:06}.partial")
            with open(path, "wb") as f:
                f.write(out)
            partials.append(path)
        sys.stdout.flush()
        return subprocess.run([args.tally, "--merge", *output, *partials], check=False).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
