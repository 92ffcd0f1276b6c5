#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_mpi.cpp: sequences of OpenPGP wire-form
MPIs (two bytes of bit count, then the magnitude), well-formed and not."""
import os
import random

out = os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus", "mpi")
os.makedirs(out, exist_ok=True)
rng = random.Random(6)


def wire(value, bits=None):
    n = value.bit_length() if bits is None else bits
    mag = value.to_bytes((n + 7) // 8, "big") if n else b""
    return n.to_bytes(2, "big") + mag


def rand(bits):
    return rng.getrandbits(bits) | (1 << (bits - 1)) | 1


seeds = {
    "one": wire(1),
    "x1ff": wire(0x1FF),
    "zero": b"\x00\x00",
    "short-top": bytes([0x00, 0x21, 1, 2, 3, 4, 5]),
    "leading-zero-bytes": bytes([0x00, 0x18, 0x00, 0x00, 0x07]),
    "too-large": b"\x40\x01" + b"\xff" * 16,
    "larger-than-buffer": b"\x00\x10\x01",
    "max-16384": wire(rand(16384)),
    "pair-small": wire(12345) + wire(678) + wire(1000003),
    "rsa-1024": wire(rand(1024)) + wire(65537) + wire(rand(1024)),
    "karatsuba-edge": wire(rand(15 * 32)) + wire(rand(16 * 32)) + wire(rand(17 * 32 - 5)),
    "even-modulus": wire(rand(600)) + wire(rand(60)) + wire(rand(512) & ~1),
    "all-ones": wire((1 << 2048) - 1) + wire((1 << 64) - 1) + wire((1 << 1023) - 1),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
