#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_http_response.cpp
(fuzz/corpus/http_response/): keyserver answers as SKS gives them (a page
with the armored keys, a 404 page, an upload's answer, a rejection), binary
key bodies, and the malformed forms the reader must refuse. The first byte
of each file is the target's mode byte (cap and over-length rule)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures"))
from pgplib import armor  # noqa: E402

ROOT = os.path.dirname(HERE)
KEYS = os.path.join(ROOT, "tests", "data", "shared", "keys")
OUT = os.path.join(ROOT, "fuzz", "corpus", "http_response")


def main():
    with open(os.path.join(KEYS, "pubring.pgp"), "rb") as f:
        ring = f.read()
    with open(os.path.join(KEYS, "judy.pub.asc"), "rb") as f:
        judy = f.read()
    ok = b"HTTP/1.0 200 OK\r\nServer: sks_www/1.1.6+\r\n"
    page = b"<html><body><pre>\n" + armor(ring) + b"</pre></body></html>\r\n"
    seeds = {
        "sks-get": ok + b"Content-length: %d\r\nContent-type: text/html\r\n\r\n" % len(page)
                   + page,
        "sks-get-judy": ok + b"\r\n<pre>\n" + judy + b"</pre>\r\n",
        "sks-404": b"HTTP/1.0 404 Not found\r\nContent-length: 24\r\n\r\n<html>No results</html>\n",
        "sks-add": ok + b"\r\n<html><body>Key block added to key server database.<br></body></html>",
        "sks-add-failed": ok + b"\r\n<html><body>Add failed: Malformed Key --- unexpected "
                          b"packet type and/or order of packets<br></body></html>\r\n",
        "binary": ok + b"Content-Type: application/pgp-keys\r\nContent-Length: %d\r\n\r\n"
                  % len(ring) + ring,
        "binary-cut": ok + b"Content-Length: %d\r\n\r\n" % len(ring) + ring[:1000],
        "no-status": b"<html>hello</html>\r\n",
        "status-2000": b"HTTP/1.0 2000 Bad\r\n\r\n",
        "empty-lines": b"\r\n\n\r\n" + ok + b"\n",
        "lf-only": b"HTTP/1.0 200 OK\nContent-Length: 3\n\nabc",
        "two-lengths": ok + b"Content-Length: 3\r\ncontent-length: 4\r\n\r\nabcd",
        "huge-length": ok + b"Content-Length: 4294967296\r\n\r\n" + ring[:100],
        "no-end": ok + b"X-A: b\r\n",
    }
    os.makedirs(OUT, exist_ok=True)
    for i, (name, data) in enumerate(sorted(seeds.items())):
        mode = bytes([i % 12])
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(mode + data)


if __name__ == "__main__":
    main()
