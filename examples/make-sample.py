#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes sample-u_ex.log: one day of a small web shop as IIS 10 logs it (W3C
# extended format, CRLF line ends). The requests per URL are fixed below and
# shuffled with a fixed seed, so the file is the same on every run. Client
# addresses come from the documentation ranges of RFC 5737.
import random
import sys

# (method, URL, query, requests, statuses to cycle through)
REQUESTS = [
    ("GET", "/", "-", 58, ["200", "200", "304"]),
    ("GET", "/css/site.css", "-", 41, ["200", "304", "304"]),
    ("GET", "/js/app.js", "-", 37, ["200", "304", "304"]),
    ("GET", "/images/logo.png", "-", 33, ["200", "304"]),
    ("GET", "/favicon.ico", "-", 24, ["200"]),
    ("GET", "/products/index.html", "-", 19, ["200"]),
    ("GET", "/products/widget.html", "-", 13, ["200", "200", "304"]),
    ("GET", "/images/banner.jpg", "-", 11, ["200", "304"]),
    ("GET", "/api/stock.aspx", "item=widget", 9, ["200"]),
    ("GET", "/about.html", "-", 7, ["200"]),
    ("GET", "/products/gadget.html", "-", 6, ["200"]),
    ("GET", "/news/2026/11/autumn-sale.html", "-", 5, ["200"]),
    ("GET", "/contact.aspx", "-", 5, ["200"]),
    ("GET", "/robots.txt", "-", 4, ["200"]),
    ("GET", "/downloads/manual.pdf", "-", 3, ["200", "206"]),
    ("GET", "/products", "-", 3, ["301"]),
    ("GET", "/sitemap.xml", "-", 2, ["200"]),
    ("GET", "/wp-login.php", "-", 2, ["404"]),
    ("GET", "/.env", "-", 1, ["404"]),
    ("GET", "/images/old-logo.gif", "-", 1, ["404"]),
    ("POST", "/contact.aspx", "-", 6, ["302"]),
    ("POST", "/api/cart.aspx", "add=widget", 8, ["200"]),
    ("HEAD", "/", "-", 5, ["200"]),
    ("HEAD", "/downloads/manual.pdf", "-", 2, ["200"]),
    ("OPTIONS", "/api/stock.aspx", "-", 3, ["200"]),
]

AGENTS = [
    "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36+(KHTML,+like+Gecko)"
    "+Chrome/131.0.0.0+Safari/537.36",
    "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64;+rv:133.0)+Gecko/20100101+Firefox/133.0",
    "Mozilla/5.0+(iPhone;+CPU+iPhone+OS+18_1+like+Mac+OS+X)+AppleWebKit/605.1.15"
    "+(KHTML,+like+Gecko)+Version/18.1+Mobile/15E148+Safari/604.1",
    "Mozilla/5.0+(compatible;+Googlebot/2.1;++http://www.google.com/bot.html)",
    "curl/8.11.0",
]
REFERERS = ["-", "-", "https://shop.example.com/", "https://shop.example.com/products/index.html",
            "https://www.google.com/"]
FIELDS = ("date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip "
          "cs(User-Agent) cs(Referer) sc-status sc-substatus sc-win32-status time-taken")


def main():
    rng = random.Random(20261114)
    requests = []
    for method, url, query, count, statuses in REQUESTS:
        for i in range(count):
            requests.append((method, url, query, statuses[i % len(statuses)]))
    rng.shuffle(requests)
    clients = [f"{net}.{host}" for net in ("192.0.2", "198.51.100", "203.0.113")
               for host in (7, 23, 41, 88, 150, 201)]
    lines = [
        "#Software: Microsoft Internet Information Services 10.0",
        "#Version: 1.0",
        "#Date: 2026-11-14 00:00:03",
        "#Fields: " + FIELDS,
    ]
    second = 3
    for method, url, query, status in requests:
        second += rng.randint(20, 400)
        h, m, s = second // 3600, second // 60 % 60, second % 60
        taken = rng.randint(0, 15) if status in ("304", "404") else rng.randint(2, 180)
        lines.append(" ".join([
            "2026-11-14", f"{h:02}:{m:02}:{s:02}", "10.0.0.5", method, url, query, "443", "-",
            rng.choice(clients), rng.choice(AGENTS), rng.choice(REFERERS), status, "0", "0",
            str(taken)]))
    sys.stdout.buffer.write(("\r\n".join(lines) + "\r\n").encode("ascii"))


if __name__ == "__main__":
    main()
