#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes sample-access.log: one evening of the made-up web shop of
sample-u_ex.log as nginx writes it in its default Combined Log Format, with
a few lines that are not of that shape (a "-" request and a TLS handshake
sent to the HTTP port, as scanners do). Fixed counts and a fixed seed, so it
writes the same bytes every time:

    python3 examples/make-access-sample.py > examples/sample-access.log
"""

import random
import sys

URLS = [("/", 30), ("/index.html", 18), ("/shop/cart", 9), ("/shop/item?id=7", 8),
        ("/shop/item?id=12", 6), ("/css/site.css", 12), ("/js/app.js", 11),
        ("/img/logo.png", 10), ("/search?q=tea+pot", 4), ("/about", 3), ("/favicon.ico", 5)]
CLIENTS = ["192.0.2.10", "192.0.2.44", "198.51.100.7", "203.0.113.25", "2001:db8::17",
           "2001:db8:4::2"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15",
          "curl/8.5.0", 'Bot \\"Example\\" (+https://example.com/bot)']
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def main():
    rng = random.Random(24)
    requests = [url for url, n in URLS for _ in range(n)]
    rng.shuffle(requests)
    out = []
    minute = 0
    for k, url in enumerate(requests):
        minute += rng.randrange(0, 3)
        # 18:00 onward in a zone five hours west of UTC: past 19:00 the UTC
        # date is the next day.
        hour, mm = 18 + minute // 60, minute % 60
        stamp = f"14/Nov/2026:{hour:02}:{mm:02}:{rng.randrange(60):02} -0500"
        method = "POST" if url == "/shop/cart" and k % 3 == 0 else (
            "HEAD" if k % 17 == 0 else "GET")
        status = "304" if url.startswith(("/css", "/js", "/img")) and k % 2 else "200"
        size = "0" if status == "304" else str(200 + rng.randrange(20000))
        referer = "-" if url == "/" else "https://shop.example.com/"
        user = "alice" if url == "/shop/cart" else "-"
        out.append(f'{rng.choice(CLIENTS)} - {user} [{stamp}] "{method} {url} HTTP/1.1" '
                   f'{status} {size} "{referer}" "{rng.choice(AGENTS)}"')
        if k in (40, 90):
            out.append(f'203.0.113.99 - - [{stamp}] "-" 400 0 "-" "-"')
        if k == 70:
            out.append(f'203.0.113.98 - - [{stamp}] "\\x16\\x03\\x01\\x00\\xCA\\x01\\x00" '
                       f'400 166 "-" "-"')
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
