#!/usr/bin/python3
"""Writes tests/data/random/pool-model.txt: what the random pool must hand
out for a fixed sequence of reads when its gatherer delivers a known byte
sequence and its fast poll adds nothing.

The pool is modelled here independently of the program: two 600-byte pools
with a 64-byte hashing buffer behind each, mixed with a RIPEMD-160
compression function whose chaining state is carried through the 30 steps
of one mix (the compression function below is checked against hashlib's
RIPEMD-160 on whole messages), an output pool of input-pool words plus
0xA5A5A5A5, and the read rules of levels 0, 1 and 2.

    /usr/bin/python3 scripts/make-pool-vectors.py [output-file]
"""

import hashlib
import os
import struct
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "random", "pool-model.txt")

M = 0xFFFFFFFF
R_LEFT = [
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13]
R_RIGHT = [
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11]
S_LEFT = [
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6]
S_RIGHT = [
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11]
K_LEFT = [0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E]
K_RIGHT = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000]
H0 = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & M


def rmd_f(j, x, y, z):
    if j < 16:
        return x ^ y ^ z
    if j < 32:
        return (x & y) | (~x & M & z)
    if j < 48:
        return (x | (~y & M)) ^ z
    if j < 64:
        return (x & z) | (y & ~z & M)
    return x ^ (y | (~z & M))


def compress(h, block):
    x = struct.unpack("<16I", block)
    al, bl, cl, dl, el = h
    ar, br, cr, dr, er = h
    for j in range(80):
        t = rol((al + rmd_f(j, bl, cl, dl) + x[R_LEFT[j]] + K_LEFT[j // 16]) & M, S_LEFT[j])
        al, el, dl, cl, bl = el, dl, rol(cl, 10), bl, (t + el) & M
        t = rol((ar + rmd_f(79 - j, br, cr, dr) + x[R_RIGHT[j]] + K_RIGHT[j // 16]) & M, S_RIGHT[j])
        ar, er, dr, cr, br = er, dr, rol(cr, 10), br, (t + er) & M
    t = (h[1] + cl + dr) & M
    return [t, (h[2] + dl + er) & M, (h[3] + el + ar) & M, (h[4] + al + br) & M,
            (h[0] + bl + cr) & M]


def ripemd160(msg):
    h = list(H0)
    padded = msg + b"\x80" + bytes((55 - len(msg)) % 64) + struct.pack("<Q", 8 * len(msg))
    for i in range(0, len(padded), 64):
        h = compress(h, padded[i:i + 64])
    return struct.pack("<5I", *h)


for m in (b"", b"abc", b"a" * 55, b"a" * 56, bytes(range(256)) * 3):
    assert ripemd160(m) == hashlib.new("ripemd160", m).digest(), m

POOLSIZE, BLOCKLEN, DIGESTLEN = 600, 64, 20


def pool_mix(pool):
    h = list(H0)
    buf = pool[POOLSIZE - DIGESTLEN:POOLSIZE] + pool[:BLOCKLEN - DIGESTLEN]
    h = compress(h, bytes(buf))
    pool[0:DIGESTLEN] = struct.pack("<5I", *h)
    for n in range(1, POOLSIZE // DIGESTLEN):
        start = (n + 1) * DIGESTLEN
        buf = pool[(n - 1) * DIGESTLEN:n * DIGESTLEN] + bytes(
            pool[(start + i) % POOLSIZE] for i in range(BLOCKLEN - DIGESTLEN))
        h = compress(h, bytes(buf))
        pool[n * DIGESTLEN:(n + 1) * DIGESTLEN] = struct.pack("<5I", *h)
    pool[POOLSIZE:POOLSIZE + BLOCKLEN] = struct.pack("<5I", *h) + buf[DIGESTLEN:]


class Pool:
    def __init__(self):
        self.rnd = bytearray(POOLSIZE + BLOCKLEN)
        self.key = bytearray(POOLSIZE + BLOCKLEN)
        self.wpos = self.rpos = self.balance = 0
        self.filled = self.mixed_last = False
        self.counter = 0
        self.gathered = []

    def add(self, data, source):
        for i, b in enumerate(data):
            self.rnd[self.wpos] = b
            self.wpos += 1
            if self.wpos >= POOLSIZE:
                if source > 1:
                    self.filled = True
                self.wpos = 0
                pool_mix(self.rnd)
                self.mixed_last = i == len(data) - 1
            else:
                self.mixed_last = False

    def gather(self, requester, length, level):
        # The test gatherer: bytes (7 n + 1) mod 256 for n = 0, 1, 2, ...
        self.gathered.append((requester, length, level))
        data = bytes((7 * (self.counter + i) + 1) & 0xFF for i in range(length))
        self.counter += length
        self.add(data, requester)

    def derive(self):
        for i in range(0, POOLSIZE, 4):
            w = (struct.unpack_from("<I", self.rnd, i)[0] + 0xA5A5A5A5) & M
            struct.pack_into("<I", self.key, i, w)

    def read_pool(self, length, level):
        assert length <= POOLSIZE
        if level == 2 and length > self.balance:
            self.balance = max(self.balance, 0)
            needed = length - self.balance
            self.gather(3, needed, 2)
            self.balance += needed
        while not self.filled:
            self.gather(2, POOLSIZE // 5, 1)
        # the test's fast poll adds nothing
        if level == 0:
            self.derive()
            pool_mix(self.rnd)
            pool_mix(self.key)
            return bytes(self.key[:length])
        if not self.mixed_last:
            pool_mix(self.rnd)
        self.derive()
        pool_mix(self.rnd)
        pool_mix(self.key)
        out = bytearray()
        for _ in range(length):
            out.append(self.key[self.rpos])
            self.rpos = (self.rpos + 1) % POOLSIZE
            self.balance -= 1
        self.balance = max(self.balance, 0)
        self.key[:] = bytes(len(self.key))
        return bytes(out)

    def read(self, nbits, level):
        n = (nbits + 7) // 8
        out = b""
        while n:
            k = min(n, POOLSIZE)
            out += self.read_pool(k, level)
            n -= k
        return out


READS = [(256, 1), (128, 0), (160, 2), (5600, 1), (1, 1), (4800, 2), (8, 0)]
p = Pool()
with open(OUT, "w") as f:
    f.write("# Random pool model (scripts/make-pool-vectors.py): reads of Bits at Level\n")
    f.write("# with the gatherer bytes (7n+1) mod 256 and a fast poll that adds\n")
    f.write("# nothing; Out is what the read returns, Gathered the gatherer calls it\n")
    f.write("# made (requester:length:level), then the pool positions and the whole\n")
    f.write("# input pool after it.\n\n")
    for nbits, level in READS:
        p.gathered = []
        out = p.read(nbits, level)
        f.write("Bits = %d\nLevel = %d\nOut = %s\n" % (nbits, level, out.hex().upper()))
        f.write("Gathered = %s\n" % " ".join("%d:%d:%d" % g for g in p.gathered))
        f.write("WritePos = %d\nReadPos = %d\n" % (p.wpos, p.rpos))
        f.write("InputPool = %s\n\n" % bytes(p.rnd[:POOLSIZE]).hex().upper())
