"""Harness of the message-processing tests: a home whose public ring is
tests/data/verify/ring.pgp and whose secret ring holds Ursula's key (so
she is the user, ultimately trusted), with every key of the ring already in
the trust database; runs that capture the status lines; the expected lines
of a signature report.
"""

import os
import time

import msgbuild
import srlmtest
import trustdbreader

SIGNERS = msgbuild.Signers()
VERIFY = msgbuild.VERIFY


def when(t):
    """The local time format of the program's messages (C locale, UTC)."""
    return time.strftime("%c", time.gmtime(t)) + " UTC"


def short(label):
    return SIGNERS.keyid(label)[8:]


def made(label, t=msgbuild.SIG_TIME):
    return "srlm: Signature made %s using DSA key ID %s" % (when(t), short(label))


def uid_text(label):
    return SIGNERS.uids[label].decode("latin-1")


OWN_NOTE = "srlm: NOTE: secret key %s is NOT protected." % short("ursula")

UNDEFINED = ["srlm: WARNING: This key is not certified with a trusted signature!",
             "srlm:          There is no indication that the signature belongs to the owner."]
MARGINAL = ["srlm: WARNING: This key is not certified with sufficiently trusted signatures!",
            "srlm:          It is not certain that the signature belongs to the owner."]
NEVER = ["srlm: WARNING: We do NOT trust this key!",
         "srlm:          The signature is probably a FORGERY."]
REVOKED = ["srlm: WARNING: This key has been revoked by its owner!",
           "srlm:          This could mean that the signature is forgery."]

TRUST_STATUS = {"ultimate": "TRUST_ULTIMATE", "full": "TRUST_FULLY",
                "marginal": "TRUST_MARGINAL", "undefined": "TRUST_UNDEFINED",
                "never": "TRUST_NEVER"}
TRUST_LINES = {"ultimate": [], "full": [], "marginal": MARGINAL, "undefined": UNDEFINED,
               "never": NEVER}


class VerifyCase(srlmtest.TestCase):
    """A home with the verification ring; Xena is trusted fully unless a
    test sets her ownertrust otherwise."""

    xena_trust = 5

    def setUp(self):
        super().setUp()
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(VERIFY, "ring.pgp")))
        self.write_file(os.path.join(self.sarlohome, "secring.srl"),
                        self.read_file(os.path.join(VERIFY, "own.sec.pgp")), 0o600)
        r = self.run_srlm("--batch", "--update-trustdb")
        self.assertEqual(r.rc, 0, r)
        if self.xena_trust:
            self.set_ownertrust("xena", self.xena_trust)

    def set_ownertrust(self, label, value):
        line = "%s:%d:\n" % (SIGNERS.fingerprint(label), value)
        r = self.run_srlm("--batch", "--import-ownertrust", stdin=line.encode())
        self.assertEqual(r.rc, 0, r)

    def trustdb_path(self):
        return os.path.join(self.sarlohome, "trustdb.srl")

    def lid_of(self, label):
        db = trustdbreader.TrustDB.read(self.trustdb_path())
        return db.dir_of_fingerprint(SIGNERS.fingerprint(label))

    def set_cached_validity(self, label, value):
        """Stores a computed validity in the key's directory record, as a
        run that computed it would. A run first caches the user's own key
        as ultimate: a run that finds it not cached clears every cache."""
        r = self.run_srlm("--batch", stdin=b"")
        self.assertEqual(r.rc, 0, r)
        lid = self.lid_of(label)
        with open(self.trustdb_path(), "r+b") as f:
            f.seek(40 * lid)
            rec = bytearray(f.read(40))
            rec[19] |= 0x10
            rec[20] = value
            f.seek(40 * lid)
            f.write(rec)

    def verify(self, data, *words, name="msg.pgp", stdin=b"", env=None, batch=True,
               cwd=None):
        """Runs the program on the data (a file in the test's directory, or
        standard input when name is None) in a new working directory of its
        own (r.dir) unless cwd is given; the result carries the status
        lines as .status."""
        args = list(words)
        if name is not None:
            args.append(self.write_file(name, data))
            stdin_data = stdin
        else:
            stdin_data = data
        if cwd is None:
            self.runs = getattr(self, "runs", 0) + 1
            cwd = self.path("run%d" % self.runs)
            os.mkdir(cwd)
        rfd, wfd = os.pipe()
        head = ["--batch"] if batch else ["--no-greeting"]
        try:
            r = self.run_srlm(*head, "--status-fd", str(wfd), *args, stdin=stdin_data, env=env,
                              pass_fds=(wfd,), cwd=cwd)
        finally:
            os.close(wfd)
        with os.fdopen(rfd, "rb") as f:
            r.status = f.read().decode("latin-1").splitlines()
        r.dir = cwd
        return r

    def written(self, r, name="note.txt"):
        """The file the run wrote in its working directory, or None."""
        p = os.path.join(r.dir, name)
        return self.read_file(p) if os.path.exists(p) else None

    def good(self, label, trust, t=msgbuild.SIG_TIME):
        """The stderr lines and status lines of a good signature by label
        whose key has that validity."""
        err = [made(label, t), 'srlm: Good signature from "%s"' % uid_text(label)]
        err += TRUST_LINES[trust]
        status = ["[SARLO:] GOODSIG %s %s" % (SIGNERS.keyid(label), uid_text(label)),
                  "[SARLO:] VALIDSIG %s" % SIGNERS.fingerprint(label),
                  "[SARLO:] %s" % TRUST_STATUS[trust]]
        return err, status

    def bad(self, label, t=msgbuild.SIG_TIME):
        err = [made(label, t), 'srlm: BAD signature from "%s"' % uid_text(label)]
        status = ["[SARLO:] BADSIG %s %s" % (SIGNERS.keyid(label), uid_text(label))]
        return err, status

    def check_report(self, r, rc, err, status, out=None):
        self.check(r, rc=rc, err=[OWN_NOTE] + err, out=out)
        self.assertEqual(r.status, status, r)
