#!/usr/bin/env bash
# Key listing and signature checking with the srlm commands, end to end, on
# keyrings made by scripts/fixtures/benchring.py (N keys: DSA 1024 with an
# ElGamal 1024 subkey, one user id, self-signature and binding; the
# "certring" adds N certifications by other keys of the ring).
#
# For 2000 keys, interleaved in the same run, best of RUNS each:
#   srlm --list-keys  pubring   against  sq inspect                  pubring
#   srlm --check-sigs certring  against  sq inspect --certifications certring
#   srlm --check-sigs pubring   against  sq inspect                  pubring
# (sq verifies the self-signatures and bindings but not third-party
# certifications, which it only lists; the last pair is the same work for
# both.) Then, for every size in SIZES, the times of --list-keys, of
# --list-sigs on the certring (one key lookup by key id per certification
# and per keyblock: the time per key shows whether lookups stay constant),
# of one lookup by long key id and one by user id text, and of --check-sigs.
#
# Every output is checked: the listing must show exactly the keyring's keys
# (count, first and last key id from the generator's facts), the check must
# show every signature good, sq must report every certificate.
#
#   bash bench/keylist.sh                       # 2000 keys; sizes 200 2000
#   SIZES="200 2000 20000" RUNS=5 bash bench/keylist.sh
#   RINGS=/tmp/rings bash bench/keylist.sh      # keep the generated keyrings
set -euo pipefail
cd "$(dirname "$0")/.."
export SRLM=${SRLM:-build/srlm}
export RUNS=${RUNS:-5}
export SIZES=${SIZES:-"200 2000"}
export RINGS=${RINGS:-$(mktemp -d /tmp/srlm-bench-keylist-XXXXXX)}
[[ -x "$SRLM" ]] || { echo "keylist.sh: no program at $SRLM (build first)" >&2; exit 1; }
for n in 2000 $SIZES; do
  [[ -f "$RINGS/certring-$n.pgp" ]] ||
    /usr/bin/python3 scripts/fixtures/benchring.py "$RINGS" --keys "$n" >/dev/null
done
exec /usr/bin/python3 - <<'PY'
import json, os, re, shutil, subprocess, tempfile, time

srlm = os.path.abspath(os.environ["SRLM"])
runs = int(os.environ["RUNS"])
sizes = [int(n) for n in os.environ["SIZES"].split()]
rings = os.environ["RINGS"]
have_sq = shutil.which("sq") and shutil.which("faketime")
# sq's policy rejects SHA-1 and DSA 1024 at today's date; the keyrings date
# from 2005.
SQ = ["faketime", "2012-01-01 00:00:00", "sq", "inspect"]

def facts(n):
    with open(os.path.join(rings, "facts-%d.json" % n)) as f:
        return json.load(f)

def home_with(ring):
    """A home directory whose public keyring is `ring`."""
    home = tempfile.mkdtemp(prefix="srlm-bench-home-")
    shutil.copyfile(ring, os.path.join(home, "pubring.srl"))
    open(os.path.join(home, "secring.srl"), "wb").close()
    return home

def srlm_run(home, *words):
    env = {"PATH": os.environ["PATH"], "HOME": home, "SARLOHOME": home, "LC_ALL": "C",
           "TZ": "UTC"}
    t = time.perf_counter()
    p = subprocess.run([srlm, "--batch", "--no-options", *words], env=env, capture_output=True)
    return time.perf_counter() - t, p

def sq_run(*args):
    t = time.perf_counter()
    p = subprocess.run(SQ + list(args), capture_output=True)
    return time.perf_counter() - t, p

def check_listing(out, f):
    pubs = re.findall(rb"^pub  1024D/([0-9A-F]{8}) ", out, re.M)
    subs = re.findall(rb"^sub  1024g/", out, re.M)
    if len(pubs) != f["keys"] or len(subs) != f["keys"] or \
            pubs[0].decode() != f["first_keyid"][8:] or pubs[-1].decode() != f["last_keyid"][8:]:
        raise SystemExit("keylist.sh: wrong --list-keys output")

def check_sigs(out, nsigs):
    good = len(re.findall(rb"^sig!", out, re.M))
    other = len(re.findall(rb"^(sig|rev)[^! ]", out, re.M))
    if good != nsigs or other:
        raise SystemExit("keylist.sh: --check-sigs shows %d good of %d, %d others"
                         % (good, nsigs, other))

def check_sq(p, n):
    if p.returncode or len(re.findall(rb"^\s*Fingerprint: ", p.stdout, re.M)) != n:
        raise SystemExit("keylist.sh: sq inspect did not report %d certificates" % n)

def best(fn):
    return min(fn() for _ in range(runs))

# ---- 2000 keys against sq ----
n = 2000
f = facts(n)
pub, cert = (os.path.join(rings, "%s-%d.pgp" % (k, n)) for k in ("pubring", "certring"))
hpub, hcert = home_with(pub), home_with(cert)
rows = []

def srlm_list():
    t, p = srlm_run(hpub, "--list-keys")
    check_listing(p.stdout, f)
    return t

def srlm_check(home, nsigs):
    def run():
        t, p = srlm_run(home, "--check-sigs")
        check_sigs(p.stdout, nsigs)
        return t
    return run

def sq(args, path):
    def run():
        t, p = sq_run(*args, path)
        check_sq(p, n)
        return t
    return run

pairs = [
    ("--list-keys pubring-2000", srlm_list, "sq inspect", sq([], pub)),
    ("--check-sigs certring-2000 (%d sigs)" % f["certring_signatures"],
     srlm_check(hcert, f["certring_signatures"]),
     "sq inspect --certifications", sq(["--certifications"], cert)),
    ("--check-sigs pubring-2000 (%d sigs)" % f["pubring_signatures"],
     srlm_check(hpub, f["pubring_signatures"]), "sq inspect", sq([], pub)),
]
for label, ours, peer_label, peer in pairs:
    a, b = [], []
    for _ in range(runs):  # interleaved
        a.append(ours())
        if have_sq:
            b.append(peer())
    if have_sq:
        rows.append((label, min(a), peer_label, min(b)))
        print("%-40s srlm %7.3f s   %-28s %7.3f s   srlm/sq %.2f"
              % (label, min(a), peer_label, min(b), min(a) / min(b)))
    else:
        print("%-40s srlm %7.3f s   (sq or faketime not installed)" % (label, min(a)))

# ---- growth with the keyring size ----
print()
print("%7s %12s %14s %14s %14s %14s %12s" % ("keys", "--list-keys", "--list-sigs",
      "per key", "0xKEYID", "user id", "--check-sigs"))
for n in sizes:
    f = facts(n)
    hpub = home_with(os.path.join(rings, "pubring-%d.pgp" % n))
    hcert = home_with(os.path.join(rings, "certring-%d.pgp" % n))

    def lk():
        t, p = srlm_run(hpub, "--list-keys")
        check_listing(p.stdout, f)
        return t

    def ls():
        t, p = srlm_run(hcert, "--list-sigs")
        if len(re.findall(rb"^sig ", p.stdout, re.M)) != f["certring_signatures"] or \
                b"[User id not found]" in p.stdout:
            raise SystemExit("keylist.sh: wrong --list-sigs output")
        return t

    def by_keyid():
        t, p = srlm_run(hpub, "--list-keys", "0x" + f["last_keyid"])
        if p.stdout.count(b"\npub") + p.stdout.startswith(b"pub") != 1:
            raise SystemExit("keylist.sh: lookup by key id failed")
        return t

    last = "=Bench Key %05d <key%05d@bench.example>" % (n - 1, n - 1)

    def by_uid():
        t, p = srlm_run(hpub, "--list-keys", last)
        if not p.stdout.startswith(b"pub  1024D/" + f["last_keyid"][8:].encode()):
            raise SystemExit("keylist.sh: lookup by user id failed")
        return t

    def ck():
        t, p = srlm_run(hcert, "--check-sigs")
        check_sigs(p.stdout, f["certring_signatures"])
        return t

    r = [best(lk), best(ls), None, best(by_keyid), best(by_uid), min(ck() for _ in range(1))]
    r[2] = r[1] / n
    print("%7d %10.3f s %12.3f s %11.1f us %12.4f s %12.4f s %10.2f s"
          % (n, r[0], r[1], r[2] * 1e6, r[3], r[4], r[5]))
PY
