#!/usr/bin/python3
"""Compressed streams for the compression filter tests, made with Python's
zlib module (deterministic: a rerun writes the same octets).

  text.plain          a short text
  text.raw13.z        raw deflate (no header), window 2^13, as this system writes
  text.zlib.z         zlib framing (RFC 1950)
  far.plain           9216 pseudo-random octets, then the same octets again
  far.raw15.z         raw deflate with a 2^15 window: its matches reach back
                      9216 octets, beyond a 2^13 window
  far.zlib.z          the same in zlib framing
"""
import hashlib
import zlib

text = (b"The quick brown fox jumps over the lazy dog.\n" * 20 +
        b"Pack my box with five dozen liquor jugs.\n" * 10)


def prng(n, seed=b"srlm compress fixtures"):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(seed + i.to_bytes(4, "big")).digest()
        i += 1
    return out[:n]


block = prng(9216)
far = block + block


def raw(data, wbits):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


files = {
    "text.plain": text,
    "text.raw13.z": raw(text, -13),
    "text.zlib.z": zlib.compress(text, 9),
    "far.plain": far,
    "far.raw15.z": raw(far, -15),
    "far.zlib.z": zlib.compress(far, 9),
}


def inflate_in_pieces(data, wbits):
    """Inflates with output handed out 1000 octets at a time, as a filter
    does: matches then have to come from the window, not the output."""
    d = zlib.decompressobj(wbits)
    out = b""
    while True:
        chunk = d.decompress(data, 1000)
        out += chunk
        data = d.unconsumed_tail
        if not chunk and not data:
            return out


# The far stream must really need the larger window.
assert inflate_in_pieces(files["far.raw15.z"], -15) == far
try:
    inflate_in_pieces(files["far.raw15.z"], -13)
    raise SystemExit("far.raw15.z inflates with a 2^13 window")
except zlib.error:
    pass
for name, data in files.items():
    with open(name, "wb") as f:
        f.write(data)
