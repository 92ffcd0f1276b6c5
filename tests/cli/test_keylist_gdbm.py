"""Key listing of a gdbm keyring: the keyblocks stored in it (by the
keyblock-resource operations, driven by ringtool) list exactly as the same
keyblocks do from a keyring file, with every signature checked, over the
whole keyring and by name. A gdbm database hands its keyblocks out in its
own order, so whole keyblocks are compared, not their sequence."""

import os
import re

import keyringtest as kt
import srlmtest

RINGS = ("pubring.pgp", "pubring-tampered.pgp", "pubring-foreign-cert.pgp")
# The packet parser's note on every reading of a signature with a critical
# subpacket it does not know; how often the packets are read depends on the
# kind of keyring, so these notes are left out of the comparisons.
PARSER_NOTE = re.compile(r"^\w+: subpacket of type \d+ has critical bit set$")


def diagnostics(result):
    return sorted(l for l in result.err_lines if not PARSER_NOTE.match(l))


def keyblock_listings(out, skip_heading):
    """The listing split into one text per keyblock."""
    lines = out.decode().splitlines()[2 if skip_heading else 0:]
    blocks = []
    for line in lines:
        if line.startswith(("pub", "sec")):
            blocks.append([])
        blocks[-1].append(line)
    return sorted("\n".join(b) for b in blocks)


class GdbmListingTest(kt.KeyringTestCase):

    def make_gdbm(self, src):
        db = self.path("keys.gdbm")
        r = self.ringtool("--no-default", "--keyring", "sarlo-gdbm:" + db, "insert", src)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(diagnostics(r), [], r)
        return db

    def test_gdbm_keyring_lists_like_the_keyring_file(self):
        for name in RINGS:
            with self.subTest(ring=name):
                src = os.path.join(kt.KEYS, name)
                if os.path.exists(self.path("keys.gdbm")):
                    os.remove(self.path("keys.gdbm"))
                db = self.make_gdbm(src)
                # The keys are in the trust database before either listing,
                # so both show the same trust values and insert nothing.
                srlmtest.write_new_trustdb(os.path.join(self.sarlohome, "trustdb.srl"))
                r = self.run_srlm("--batch", "--no-default-keyring", "--keyring", src,
                                  "--update-trustdb")
                self.assertEqual(r.rc, 0, r)
                for words in (["--list-keys"], ["--check-sigs", "--fingerprint", "--fingerprint"],
                              ["--with-colons", "--check-sigs"]):
                    # Named without the prefix: the database is known by
                    # its first octets.
                    from_db = self.run_srlm("--batch", "--no-default-keyring", "--keyring", db,
                                            *words)
                    from_file = self.run_srlm("--batch", "--no-default-keyring", "--keyring", src,
                                              *words)
                    self.assertEqual(from_db.rc, from_file.rc, from_db)
                    self.assertEqual(from_db.out.decode().splitlines()[:2],
                                     [db, "-" * len(db)], from_db)
                    self.assertEqual(keyblock_listings(from_db.out, True),
                                     keyblock_listings(from_file.out, True), words)
                    # The same diagnostics, though keyblocks may come in
                    # another order.
                    self.assertEqual(diagnostics(from_db), diagnostics(from_file))

    def test_by_name_and_after_an_update(self):
        # ringtool adds the user id at the end of the keyblock.
        src = os.path.join(kt.KEYS, "pubring.pgp")
        db = self.make_gdbm(src)
        carol = self.write_blocks("carol.pgp", [kt.keyblocks(kt.fixture("pubring.pgp"))[2]])
        r = self.ringtool("--no-default", "--keyring", db, "add-uid", carol,
                          "Carol Later <carol@later.example>")
        self.check(r, rc=0, err=[])
        for name in ("0xEF1055E3A5B487DF", "Carol", "0x385DAFCA9716C463A6CC35C7EF1055E3A5B487DF"):
            with self.subTest(name=name):
                r = self.run_srlm("--batch", "--no-default-keyring", "--keyring", db,
                                  "--list-keys", name)
                self.check(r, rc=0, out=b"pub  1024D/A5B487DF 2005-03-01 "
                           b"Carol Example <carol@example.org>\n"
                           b"sub  1024G/D07A1790 2005-03-01\n"
                           b"uid                            Carol Later <carol@later.example>\n",
                           err=[])


if __name__ == "__main__":
    srlmtest.main()
