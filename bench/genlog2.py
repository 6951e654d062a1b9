#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A second log generator for bench/compare, written apart from varnoki-genlog
so that the benchmark does not only measure logs of one shape: the fields in
another order (the client first, the method fifth), LF line ends, IPv6 and
IPv4 clients, a flatter Zipf law over more URLs, query strings, user agents
with '+' for spaces, several methods including a lowercase "get" that must
not count, and a header block repeated in the middle of the file as a server
restart writes it, and a query string that is a session of its own on 55 % of
the lines, so that cs-uri-query has many distinct values (about 1.5 million
among the GET lines of 1 GiB). The output depends only on the options. No
value holds a '#' or a space.

    genlog2.py --mb 1024 [--seed 7] > other.log
"""
import argparse
import collections
import itertools
import multiprocessing
import os
import random
import sys

FIELDS = ("c-ip cs-username date time cs-method cs-host cs-uri-stem cs-uri-query sc-status "
          "sc-bytes time-taken cs(User-Agent) cs(Referer) s-ip")
WORDS = ("alpha bravo cart checkout docs faq help item list login news order page photo "
         "profile report search shop sign static store tag user video").split()
HOSTS = ["www.example.org", "api.example.org", "cdn.example.net", "example.org"]
METHODS = (["GET"] * 70 + ["POST"] * 18 + ["HEAD"] * 5 + ["PUT"] * 3 + ["DELETE"] * 2
           + ["PATCH", "get"])
STATUSES = ["200"] * 75 + ["304"] * 8 + ["404"] * 7 + ["302"] * 4 + ["500", "503", "401",
                                                                      "403", "206", "201"]
AGENTS = [
    "Mozilla/5.0+(Macintosh;+Intel+Mac+OS+X+14_2)+AppleWebKit/605.1.15+(KHTML,+like+Gecko)"
    "+Version/17.2+Safari/605.1.15",
    "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64;+rv:122.0)+Gecko/20100101+Firefox/122.0",
    "Mozilla/5.0+(Linux;+Android+14;+Pixel+8)+AppleWebKit/537.36+(KHTML,+like+Gecko)"
    "+Chrome/121.0+Mobile+Safari/537.36",
    "Mozilla/5.0+(compatible;+bingbot/2.0;++http://www.bing.com/bingbot.htm)",
    "python-requests/2.31.0",
    "Wget/1.21.3",
    "okhttp/4.12.0",
    "Mozilla/5.0+(X11;+Ubuntu;+Linux+x86_64;+rv:120.0)+Gecko/20100101+Firefox/120.0",
    "Go-http-client/2.0",
    "-",
]


def zipf_cum(n, s):
    return list(itertools.accumulate(1.0 / (k + 1) ** s for k in range(n)))


def make_urls(rng, n):
    urls = []
    for i in range(n):
        kind = rng.randrange(10)
        if kind < 4:
            urls.append(f"/api/v{1 + rng.randrange(3)}/{rng.choice(WORDS)}s/{i}")
        elif kind < 6:
            urls.append(f"/static/{rng.choice(['js', 'css', 'img'])}/"
                        f"{rng.choice(WORDS)}.{rng.getrandbits(32):08x}."
                        f"{rng.choice(['js', 'css', 'webp', 'svg', 'woff2'])}")
        elif kind < 9:
            slug = "-".join(rng.choice(WORDS) for _ in range(1 + rng.randrange(5)))
            urls.append(f"/blog/{2015 + rng.randrange(11)}/{1 + rng.randrange(12):02d}/{slug}-{i}")
        else:
            urls.append(f"/{rng.choice(WORDS)}/{i}/")
    return urls


def make_clients(rng, n):
    clients = []
    for _ in range(n):
        if rng.random() < 0.6:
            groups = [f"{rng.getrandbits(16):x}" for _ in range(8)]
            groups[0], groups[1] = "2001", "db8"
            if rng.random() < 0.5:  # a run of zero groups written as "::"
                a = 2 + rng.randrange(4)
                b = a + 1 + rng.randrange(3)
                clients.append(":".join(groups[:a]) + "::" + ":".join(groups[b:]))
            else:
                clients.append(":".join(groups))
        else:
            clients.append(f"{rng.randrange(1, 224)}.{rng.randrange(256)}.{rng.randrange(256)}."
                           f"{rng.randrange(1, 255)}")
    return clients


def header(day, second):
    return (f"#Software: genlog2\n#Version: 1.0\n#Date: 2026-03-{day:02d} "
            f"{second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d}\n#Fields: {FIELDS}\n")


class Pools:
    """The values every chunk draws from, made once from the seed."""

    def __init__(self, o):
        rng = random.Random(o.seed)
        self.seed = o.seed
        self.urls, self.clients = make_urls(rng, o.urls), make_clients(rng, o.clients)
        self.url_cum, self.client_cum = zipf_cum(len(self.urls), 0.9), zipf_cum(len(self.clients), 0.6)
        self.agent_cum = zipf_cum(len(AGENTS), 1.2)
        self.queries = ["-"] * 6 + [f"q={a}+{b}&page={n}" for a in WORDS[:6] for b in WORDS[6:12]
                                    for n in range(1, 4)] + [f"id={n}&ref=mail" for n in range(200)]
        self.referers = ["-"] * 5 + [f"https://{h}/{w}/" for h in HOSTS for w in WORDS]
        self.users = ["-"] * 30 + [f"user{n}" for n in range(100)]


CHUNK = 20000  # lines a chunk
RESTART = 12  # a header block every this many chunks
SESSIONS = 0.55  # the share of lines whose query string is a session's own
POOLS = None


def init():
    # Only the parent writes the log: a worker holding it open would look
    # like a writer to the program that reads the log next.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


def chunk(index):
    """The bytes of chunk `index`, from its own generator: the output does not
    depend on how many processes write it."""
    p = POOLS
    rng = random.Random(p.seed * 1000003 + index)
    n = CHUNK
    cu = rng.choices(p.urls, cum_weights=p.url_cum, k=n)
    cc = rng.choices(p.clients, cum_weights=p.client_cum, k=n)
    ca = rng.choices(AGENTS, cum_weights=p.agent_cum, k=n)
    cn, cm, ch = rng.choices(p.users, k=n), rng.choices(METHODS, k=n), rng.choices(HOSTS, k=n)
    cq, cs = rng.choices(p.queries, k=n), rng.choices(STATUSES, k=n)
    # Most sessions are seen once: 48 random bits make a repeat rare.
    bits = rng.getrandbits
    cq = [f"sid={bits(48):012x}&p={1 + bits(3)}" if rng.random() < SESSIONS else q for q in cq]
    cr = rng.choices(p.referers, k=n)
    r = rng.random
    second = index * 6000
    rows = [header(1 + second // 86400 % 28, second % 86400)] if index % RESTART == 0 else []
    for k in range(n):
        second += r() < 0.3
        day = 1 + second // 86400 % 28
        t = second % 86400
        rows.append(
            f"{cc[k]} {cn[k]} 2026-03-{day:02d} {t // 3600:02d}:{t // 60 % 60:02d}:"
            f"{t % 60:02d} {cm[k]} {ch[k]} {cu[k]} {cq[k]} {cs[k]} {int(100 + r() * 500000)} "
            f"{int(1 + r() * 9000)} {ca[k]} {cr[k]} 10.1.{int(r() * 4)}.{int(1 + r() * 8)}\n")
    return "".join(rows).encode()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mb", type=float, default=10, help="size of the log in MiB")
    p.add_argument("--urls", type=int, default=300000)
    p.add_argument("--clients", type=int, default=500000)
    p.add_argument("--seed", type=int, default=7)
    o = p.parse_args()
    limit = int(o.mb * 1048576)
    out = sys.stdout.buffer
    written = 0
    workers = max(1, len(os.sched_getaffinity(0)))
    # A window of chunks in flight, taken in order: bounded memory, and the
    # output does not depend on the number of processes.
    global POOLS
    POOLS = Pools(o)  # made once; the forked workers share it
    with multiprocessing.get_context("fork").Pool(workers, initializer=init) as pool:
        pending = collections.deque(pool.apply_async(chunk, (i,)) for i in range(2 * workers))
        index = len(pending)
        while True:
            data = pending.popleft().get()
            if written + len(data) >= limit:
                # Up to the last whole line that fits.
                out.write(data[:data.rfind(b"\n", 0, limit - written) + 1])
                for rest in pending:  # let the workers finish before closing the pool
                    rest.get()
                break
            out.write(data)
            written += len(data)
            pending.append(pool.apply_async(chunk, (index,)))
            index += 1
        pool.close()
        pool.join()
    out.flush()


if __name__ == "__main__":
    main()
