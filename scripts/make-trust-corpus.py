#!/usr/bin/python3
"""Writes the seed corpora of the trust database fuzz targets:

    /usr/bin/python3 scripts/make-trust-corpus.py [BUILD_DIR]

fuzz/corpus/tdbio/: the database srlm (from BUILD_DIR, default build/)
builds for tests/data/keys/pubring-foreign-cert.pgp, and copies of it with
one kind of damage each (a cycle in a user-id chain, a link past the end,
a hash-table slot naming a hash list that names itself, a cut-off record,
a free list whose head is live, an invalid record type), and copies whose
tables hold long hash lists under the first byte of the input's version
record, 0x01, which the target's searches use (one naming every key and
shadow directory, one with an item past the end);
fuzz/corpus/ownertrust/: ownertrust texts with good lines and each kind
of bad line."""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")


def u32(v):
    return v.to_bytes(4, "big")


def build_db():
    home = tempfile.mkdtemp(prefix="srlm-corpus-")
    try:
        shutil.copyfile(os.path.join(ROOT, "tests", "data", "keys", "pubring-foreign-cert.pgp"),
                        os.path.join(home, "pubring.srl"))
        open(os.path.join(home, "secring.srl"), "wb").close()
        env = {"SARLOHOME": home, "HOME": home, "PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        subprocess.run([os.path.join(BUILD, "srlm"), "--batch", "--update-trustdb"], env=env,
                       check=True, stderr=subprocess.DEVNULL)
        with open(os.path.join(home, "trustdb.srl"), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(home)


def with_u32(data, at, value):
    d = bytearray(data)
    d[at:at + 4] = u32(value)
    return bytes(d)


def main():
    good = build_db()
    n = len(good) // 40
    dirs = [i for i in range(n) if good[i * 40] == 2]
    first, uid = dirs[0], int.from_bytes(good[dirs[0] * 40 + 10:dirs[0] * 40 + 14], "big")
    hlst = bytes([11, 0]) + u32(n) + bytes(34)
    looped = bytearray(good + hlst)
    looped[1 * 40 + 2:1 * 40 + 6] = u32(n)
    wrong_type = bytearray(good)
    wrong_type[first * 40] = 7
    # Long lists: three list records in slot 0x01 of both tables, naming
    # every key and shadow-directory record (and an empty slot).
    items = [i for i in range(n) if good[i * 40] in (3, 8)] + [0]

    def long_lists(extra=()):
        d = bytearray(good)
        entries = items + list(extra)
        for table_at in (24, 32):
            table = int.from_bytes(d[table_at:table_at + 4], "big")
            if not table:
                continue
            base = len(d) // 40
            chunks = [entries[i:i + 6] for i in range(0, len(entries), 6)]
            for k, chunk in enumerate(chunks):
                nxt = base + k + 1 if k + 1 < len(chunks) else 0
                d += bytes([11, 0]) + u32(nxt) + b"".join(u32(x) for x in chunk) + \
                    bytes(4 * (6 - len(chunk))) + bytes(10)
            d[table * 40 + 2 + 4:table * 40 + 2 + 8] = u32(base)
        return bytes(d)

    seeds = {
        "long-lists": long_lists(),
        "long-lists-past-end": long_lists([n + 40]),
        "fixture": good,
        "uid-cycle": with_u32(good, uid * 40 + 6, uid),
        "key-past-end": with_u32(good, first * 40 + 6, n + 3),
        "hlst-cycle": bytes(looped),
        "cut-off": good[:-9],
        "free-head-live": with_u32(good, 28, first),
        "invalid-type": bytes(wrong_type),
        "version-only": good[:40],
    }
    out = os.path.join(ROOT, "fuzz", "corpus", "tdbio")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    fpr = "DD013A093B40E429621FBF6F1FE21B92D7EE7BD6"
    texts = {
        "good": "# List of assigned trustvalues\n%s:5:\n%s:4:\n" % (fpr, fpr.lower()),
        "errors": "%s\n%s::\n%s:-1:\n%s:\n%s:6:\n\n" % (fpr, fpr, fpr, fpr[:36], fpr[:32]),
        "zero-and-big": "%s:0:\n%s:4294967297:\n%s:999999999999999999999:\n" % (fpr, fpr, fpr),
        "long-line": fpr + ":5:" + "x" * 300 + "\n",
        "no-newline": "%s:5:" % fpr,
    }
    out = os.path.join(ROOT, "fuzz", "corpus", "ownertrust")
    os.makedirs(out, exist_ok=True)
    for name, text in texts.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
