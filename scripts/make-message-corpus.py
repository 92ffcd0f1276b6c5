#!/usr/bin/python3
"""Writes the seed corpus of fuzz/fuzz_message.cpp: the signed messages and
detached signatures of the fixture sets, messages signed here with the
verification ring's keys in every form (one-pass, old style, text mode,
clear-signed, compressed, partial lengths, detached made of one-pass
packets, key material as data), the crafted ones of the tests (two literal
packets, a stripped signature, extra signatures, deep nesting, a deflate
quine, a name that is refused) and the decryption fixtures for Ivan; each
with its selector byte (see the target).

    /usr/bin/python3 scripts/make-message-corpus.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
os.environ.setdefault("SRLM_SOURCE_DIR", ROOT)
os.environ.setdefault("SRLM_TEST_DATA", os.path.join(ROOT, "tests", "data"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))

import msgbuild  # noqa: E402
from msgbuild import P  # noqa: E402

DATA = os.path.join(ROOT, "tests", "data")
OUT = os.path.join(ROOT, "fuzz", "corpus", "message")


def write(name, data, selector=0):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([selector]) + data)


def main():
    for setname in ("messages", "pgpy", "sq", "shared/messages", "verify", "modules"):
        d = os.path.join(DATA, setname)
        for name in sorted(os.listdir(d)):
            if name.endswith((".pgp", ".asc", ".sig")) and "ring" not in name and \
                    ".pub." not in name and ".sec." not in name:
                with open(os.path.join(d, name), "rb") as f:
                    write("%s-%s" % (setname.replace("/", "-"), name), f.read())
    for name in ("pk-ivan-signed.pgp", "pk-ivan-cast5.pgp", "pk-ivan-partial.pgp"):
        with open(os.path.join(DATA, "decrypt", name), "rb") as f:
            write("decrypt-" + name, f.read())

    m = msgbuild.Signers()
    note = b"A note for the fuzzer.\nSecond line.\n"
    lit = msgbuild.literal_packet
    made = {
        "onepass": m.onepass("frank", note),
        "onepass-partial": m.onepass("frank", note * 20, form="partial"),
        "onepass-text": m.onepass("frank", note, mode=b"t", cls=0x01),
        "onepass-md5-zip": msgbuild.compressed(1, m.onepass("mona", note, h=P.H_MD5)),
        "onepass-rmd-zlib": msgbuild.compressed(2, m.onepass("zack", note, h=P.H_RMD160)),
        "old-style": m.old_style("rita", note),
        "v3": m.onepass("eve", note, version=3),
        "console": m.onepass("ursula", note, name=b"_CONSOLE"),
        "refused-name": m.onepass("frank", note, name=b"../.profile"),
        "expiring": m.onepass("frank", note, extra=[P.subpacket(3, P.u32(86400))]),
        "missing-signer": m.onepass("olga", note),
        "two-signers": (m.onepass_packet("frank", last=0) + m.onepass_packet("zack") + lit(note) +
                        m.signature("zack", note) + m.signature("frank", note)),
        "two-literals": m.onepass("frank", note) + lit(b"second\n"),
        "stripped": m.onepass_packet("frank") + lit(note),
        "detached-two": m.detached("frank", b"signed data\n") + m.detached("zack", b"x"),
        "detached-onepass": m.onepass_packet("frank") + m.detached("frank", b"signed data\n"),
        "forged-uid": m.onepass("gary", note + b"x"),
        "escaped-uid": m.onepass("escher", note),
        "orphan": P.old_packet(13, b"Nobody") + m.onepass("frank", note),
        "quine": msgbuild.compressed_quine(),
    }
    data = m.onepass("frank", note)
    for i in range(18):
        data = msgbuild.compressed(1 + i % 2, data)
    made["nested-18"] = data
    for name, data in made.items():
        write("made-" + name, data, 1 if name == "orphan" else 0)
    write("made-clearsign", m.clearsign("frank", note))
    with open(os.path.join(DATA, "verify", "ring.pgp"), "rb") as f:
        write("made-keys", f.read()[:3000])
    # The other modes.
    write("list-onepass", made["onepass"], 2)
    write("sigs-only-detached", m.detached("frank", b"signed data\n"), 3)
    write("sigs-only-onepass", made["onepass"], 3)
    with open(os.path.join(DATA, "decrypt", "pk-ivan-signed.pgp"), "rb") as f:
        write("encrypt-only", f.read(), 4)


if __name__ == "__main__":
    main()
