#!/usr/bin/env bash
# Makes the armor fixtures with independent implementations:
#   sq (Sequoia) armors the binary inputs: *.bin -> *.sq.asc, and signs one
#     without compression (signed-onepass.sq.pgp)
#   Python's pgpy (Debian /usr/bin/python3) makes clear-signed texts:
#     clear-*.asc, the signature packet pgpy wrote (clear-*.sig), the text in
#     the canonical form the signature covers (clear-*.text) and the signer's
#     public key (pgpy-signer.pub.asc)
#   the independent fixture set provides armor with CR LF line ends and a
#   clear-signed message with a dash-escaped line.
# The binary inputs are deterministic (SHA-256 in counter mode); pgpy's key
# and signatures are random, so rerunning changes those files.
set -euo pipefail
cd "$(dirname "$0")"
shared=${SRLM_SHARED_FIXTURES:-/work/shared/fixtures}

/usr/bin/python3 - <<'PY'
import hashlib
def stream(n, label):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b"%s-%d" % (label.encode(), i)).digest()
        i += 1
    return out[:n]
for n in (1, 2, 3, 4, 47, 48, 49, 100, 1000):
    open("data-%d.bin" % n, "wb").write(stream(n, "armor"))
PY

for f in data-*.bin; do
    sq armor --label file "$f" >"${f%.bin}.sq.asc"
done
sq armor --label message data-100.bin >message-100.sq.asc
sq armor --label sig data-47.bin >sig-47.sq.asc
# Two armored blocks in one file; they decode to both inputs in turn.
cat data-48.sq.asc data-100.sq.asc >two-blocks.sq.asc

# A binary signed message as today's implementations write it when they do
# not compress: it starts with a one-pass signature packet.
keydir=$(mktemp -d)
trap 'rm -rf "$keydir"' EXIT
sq key generate --userid "<armor@example.net>" --export "$keydir/key.pgp"
sq sign --binary --signer-key "$keydir/key.pgp" data-100.bin >signed-onepass.sq.pgp

install -m 644 "$shared/keys/ivan.pub.asc" ivan.pub.asc
sq dearmor ivan.pub.asc >ivan.pub.pgp
install -m 644 "$shared/messages/memo-ivan-sha1-clear.asc" memo-ivan-sha1-clear.asc
install -m 644 "$shared/data/memo.txt" memo.txt

/usr/bin/python3 - <<'PY'
import warnings
warnings.filterwarnings("ignore")
import pgpy
from pgpy.constants import PubKeyAlgorithm, KeyFlags, HashAlgorithm

key = pgpy.PGPKey.new(PubKeyAlgorithm.RSAEncryptOrSign, 1024)
key.add_uid(pgpy.PGPUID.new("Armor Test", email="armor@example.net"),
            usage={KeyFlags.Sign}, hashes=[HashAlgorithm.SHA1])
open("pgpy-signer.pub.asc", "w").write(str(key.pubkey))

texts = {
    # dash-escaped lines, a "From " line, an empty line, and no line end
    # after the last line (no trailing blanks: pgpy signs them, unlike
    # RFC 4880, 7.1, which leaves them out)
    "sha1": ("hello\n- dash\n-----five\nFrom me\n\nlast", HashAlgorithm.SHA1),
    # ends with a line end
    "md5": ("one line\n", HashAlgorithm.MD5),
    # a digest name this system does not know
    "sha256": ("unknown digest\n", HashAlgorithm.SHA256),
}
for name, (text, algo) in texts.items():
    msg = pgpy.PGPMessage.new(text, cleartext=True)
    msg |= key.sign(msg, hash=algo)
    open("clear-%s.asc" % name, "w").write(str(msg))
    open("clear-%s.sig" % name, "wb").write(bytes(msg.signatures[0]))
    # The signed text: trailing blanks and tabs dropped, CR LF line ends
    # (RFC 4880, 7.1).
    canon = "\r\n".join(l.rstrip(" \t\r") for l in text.split("\n"))
    assert key.pubkey.verify(canon, msg.signatures[0])
    open("clear-%s.text" % name, "wb").write(canon.encode())
PY
