# SPDX-License-Identifier: MIT
"""Runs a command and prints its peak anonymous memory and its peak RSS in
KiB and its exit status: "anon_kib rss_kib status". The anonymous peak is
sampled from /proc/PID/status (RssAnon) every millisecond, so it can miss a
peak shorter than that; the RSS peak is the kernel's own (ru_maxrss), file
pages of a mapping included. The command's output goes to /dev/null.

    peakmem.py COMMAND [ARGS...]
"""
import os
import subprocess
import sys
import time


def main():
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    status_path = f"/proc/{child.pid}/status"
    peak = 0
    while True:
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]))
                        break
        except OSError:
            pass
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.001)
    code = os.waitstatus_to_exitcode(status)
    print(peak, usage.ru_maxrss, code)


main()
