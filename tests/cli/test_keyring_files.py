"""Keyring files: insert, update and delete of keyblocks through the
keyblock-resource operations (driven by ringtool), the files that result
(keyring, backup, permissions), reading at a position, enumeration, and
the keyring contents the reader passes over."""

import fcntl
import os
import stat
import subprocess

import keyringtest as K
import srlmtest

P = K.pgplib




def tags_and_bodies(data):
    return [(p.tag, p.body) for p in P.read_packets(data)]


class KeyringFileTest(K.KeyringTestCase):

    def setUp(self):
        super().setUp()
        self.pub = K.fixture("pubring.pgp")
        self.blocks = K.keyblocks(self.pub)  # Alice, Bob, Carol, Dave
        self.sec = K.fixture("secring.pgp")
        self.sec_blocks = K.keyblocks(self.sec)

    def fill(self, name="pubring.srl", blocks=None):
        path = self.home_file(name)
        self.write_file(path, b"".join(self.blocks if blocks is None else blocks))
        return path

    def test_insert_appends_and_keeps_the_previous_file_as_backup(self):
        src = self.write_file("in.pgp", self.pub)
        r = self.ringtool("insert", src)
        self.check(r, rc=0, out=b"insert: okay\n" * 4, err=[])
        self.assertEqual(K.read(self.home_file("pubring.srl")), self.pub)
        # The backup holds the keyring as it was before the last change.
        self.assertEqual(K.read(self.home_file("pubring.bak")), b"".join(self.blocks[:3]))
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))
        self.assertEqual(os.listdir(self.sarlohome).count("secring.bak"), 0)

    def test_update_replaces_only_that_keyblock(self):
        ring = self.fill()
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        r = self.ringtool("add-uid", carol, "Carol Later <carol@later.example>")
        self.check(r, rc=0, out=b"update: okay\n", err=[])
        new = K.keyblocks(K.read(ring))
        self.assertEqual(new[:2] + new[3:], self.blocks[:2] + self.blocks[3:])
        self.assertEqual(tags_and_bodies(new[2]), tags_and_bodies(self.blocks[2])
                         + [(13, b"Carol Later <carol@later.example>")])
        self.assertEqual(K.read(self.home_file("pubring.bak")), self.pub)

    def test_delete_removes_the_keyblock(self):
        ring = self.fill()
        bob = self.write_blocks("bob.pgp", [self.blocks[1]])
        r = self.ringtool("delete", bob)
        self.check(r, rc=0, out=b"delete: okay\n", err=[])
        self.assertEqual(K.read(ring), b"".join(self.blocks[:1] + self.blocks[2:]))
        self.assertEqual(K.read(self.home_file("pubring.bak")), self.pub)
        # Not there any more: the search finds nothing.
        self.check(self.ringtool("delete", bob), rc=0, out=b"find: eof\n", err=[])

    def test_backup_and_temporary_names(self):
        # The suffix rule applies to the whole file name.
        cases = [("keys", "keys.bak"), ("ring.srl", "ring.bak"), (".srl", ".bak"),
                 ("x.srl.old", "x.srl.old.bak")]
        alice = self.write_blocks("alice.pgp", [self.blocks[0]])
        for name, bak in cases:
            with self.subTest(name=name):
                r = self.ringtool("--no-default", "--keyring", name, "insert", alice)
                self.check(r, rc=0, out=b"insert: okay\n",
                           err=["ringtool: %s: keyring created" % self.home_file(name)])
                self.assertEqual(K.read(self.home_file(name)), self.blocks[0])
                self.assertEqual(K.read(self.home_file(bak)), b"")

    def test_secret_keyring_changes_leave_no_backup_and_stay_private(self):
        src = self.write_file("sec.pgp", self.sec)
        with srlmtest.umask(0):
            r = self.ringtool("insert", src)
            self.check(r, rc=0, out=b"insert: okay\n" * 4, err=[])
            ring = self.home_file("secring.srl")
            self.assertEqual(K.read(ring), self.sec)
            self.assertEqual(srlmtest.mode_of(ring), 0o600)
            # Replace the second secret keyblock by the fourth one's copy.
            offset = len(self.sec_blocks[0])
            dave = self.write_blocks("dave.pgp", [self.sec_blocks[3]])
            r = self.ringtool("update-at", offset, dave, "secret")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.lines(r)[-1], "update: okay")
        self.assertEqual(K.read(ring), b"".join(
            [self.sec_blocks[0], self.sec_blocks[3], self.sec_blocks[2], self.sec_blocks[3]]))
        self.assertEqual(srlmtest.mode_of(ring), 0o600)
        self.assertFalse(os.path.exists(self.home_file("secring.bak")))
        self.assertFalse(os.path.exists(self.home_file("secring.tmp")))

    def test_public_keyring_changes_keep_its_permissions(self):
        # Whatever the umask, the rewritten keyring has the mode its owner
        # gave it; the backup is the old file itself.
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        for perm in (0o600, 0o640, 0o644):
            with self.subTest(mode=oct(perm)):
                ring = self.fill()
                os.chmod(ring, perm)
                with srlmtest.umask(0o022 if perm == 0o600 else 0o077):
                    r = self.ringtool("add-uid", carol, "Carol Later <carol@later.example>")
                self.check(r, rc=0, out=b"update: okay\n", err=[])
                self.assertEqual(srlmtest.mode_of(ring), perm)
                self.assertEqual(K.read(self.home_file("pubring.bak")), self.pub)

    def test_insert_into_a_missing_keyring_creates_it_privately(self):
        alice = self.write_blocks("alice.pgp", [self.blocks[0]])
        ring = self.home_file("pubring.srl")
        with srlmtest.umask(0):
            r = self.ringtool("--remove", ring, "insert", alice)
        self.check(r, rc=0, out=b"insert: okay\n",
                   err=["ringtool: %s: keyring created" % ring])
        self.assertEqual(K.read(ring), self.blocks[0])
        self.assertEqual(srlmtest.mode_of(ring), 0o600)
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))

    def test_a_keyring_reached_through_a_symbolic_link_is_changed_where_it_lies(self):
        # The link keeps naming the keyring; the new file, its backup and
        # the temporary file are made beside the file the link leads to.
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        cases = [("keyring", self.blocks, ["ring.bak"]),
                 ("secret-keyring", self.sec_blocks, [])]
        for option, blocks, backups in cases:
            with self.subTest(option=option):
                target = os.path.join(shared, "ring.srl")
                self.write_file(target, b"".join(blocks[:2]))
                link = self.home_file("link-%s.srl" % option)
                os.symlink(target, link)
                added = self.write_blocks("added.pgp", [blocks[2]])
                r = self.ringtool("--no-default", "--" + option, link, "insert", added)
                self.check(r, rc=0, out=b"insert: okay\n", err=[])
                self.assertTrue(os.path.islink(link))
                self.assertEqual(K.read(target), b"".join(blocks[:3]))
                self.assertEqual(sorted(n for n in os.listdir(shared) if not n.endswith(".lock")),
                                 sorted(["ring.srl"] + backups))
                for b in backups:
                    self.assertEqual(K.read(os.path.join(shared, b)), b"".join(blocks[:2]))
                self.assertFalse([n for n in os.listdir(self.sarlohome)
                                  if n.startswith("link-%s." % option) and n.endswith((".bak", ".tmp"))])
                for n in os.listdir(shared):
                    os.unlink(os.path.join(shared, n))

    # ---- owners ----

    OTHER = 65534  # nobody / nogroup: a second user whose files root changes

    def as_other(self, mask=None):
        def preexec():
            os.setgroups([])
            os.setgid(self.OTHER)
            os.setuid(self.OTHER)
            if mask is not None:
                os.umask(mask)
        return preexec

    def other_users_dir(self, name):
        os.chmod(self.tmp, 0o755)
        d = os.path.join(self.tmp, name)
        os.mkdir(d, 0o755)
        os.chown(d, self.OTHER, self.OTHER)
        return d

    def owner_of(self, path):
        st = os.lstat(path)
        return (st.st_uid, st.st_gid)

    def test_a_change_by_root_keeps_the_owner_of_the_keyring(self):
        # Root changes another user's keyrings through links in its own
        # home: the keyrings, the backup and the lock files beside them stay
        # that user's, who can go on changing them.
        if os.getuid() != 0:
            self.skipTest("needs root to own files as a second user")
        shared = self.other_users_dir("other")
        cases = [("keyring", self.blocks, 0o644, ["ring.bak"]),
                 ("secret-keyring", self.sec_blocks, 0o600, [])]
        for option, blocks, perm, backups in cases:
            with self.subTest(option=option):
                target = os.path.join(shared, "ring.srl")
                self.write_file(target, b"".join(blocks[:2]), mode=perm)
                os.chown(target, self.OTHER, self.OTHER)
                link = self.home_file("link-%s.srl" % option)
                os.symlink(target, link)
                added = self.write_blocks("added.pgp", [blocks[2]])
                r = self.ringtool("--no-default", "--" + option, link, "insert", added)
                self.check(r, rc=0, out=b"insert: okay\n", err=[])
                self.assertEqual(K.read(target), b"".join(blocks[:3]))
                for name in ["ring.srl", "ring.srl.lock"] + backups:
                    path = os.path.join(shared, name)
                    self.assertEqual(self.owner_of(path), (self.OTHER, self.OTHER), name)
                self.assertEqual(srlmtest.mode_of(target), perm)
                self.assertEqual(srlmtest.mode_of(target + ".lock"), 0o600)
                # The owner changes the keyring afterwards, lock and all.
                last = self.write_blocks("last.pgp", [blocks[3]])
                os.chmod(last, 0o644)
                r = self.ringtool("--no-default", "--" + option, target, "insert", last,
                                  preexec_fn=self.as_other())
                self.check(r, rc=0, out=b"insert: okay\n", err=[])
                self.assertEqual(K.read(target), b"".join(blocks[:4]))
                self.assertEqual(self.owner_of(target), (self.OTHER, self.OTHER))
                for n in os.listdir(shared):
                    os.unlink(os.path.join(shared, n))

    def test_a_change_that_cannot_keep_the_owner_is_refused(self):
        # A user who may write someone else's keyring (and its directory)
        # but cannot give the new file to its owner changes nothing and
        # leaves no lock file of its own there.
        if os.getuid() != 0:
            self.skipTest("needs root to run as a second user")
        os.chmod(self.tmp, 0o755)
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        ring = os.path.join(shared, "ring.srl")
        self.write_file(ring, b"".join(self.blocks[:2]), mode=0o666)
        added = self.write_blocks("added.pgp", [self.blocks[2]])
        r = self.ringtool("--no-default", "--keyring", ring, "insert", added,
                          preexec_fn=self.as_other())
        self.check(r, rc=2, out=b"insert: file write error\n",
                   err=["ringtool: %s: can't keep the owner of the keyring: "
                        "Operation not permitted" % ring])
        self.assertEqual(K.read(ring), b"".join(self.blocks[:2]))
        self.assertEqual(self.owner_of(ring), (0, 0))
        self.assertEqual(sorted(os.listdir(shared)), ["ring.srl"])

    def test_secret_keyrings_and_locks_under_a_umask_that_allows_nothing(self):
        # Under umask 0777 the temporary file, the lock file and a new
        # secret keyring are still their owner's to read and write, so
        # every later change works as well.
        if os.getuid() == 0:
            d = self.other_users_dir("mine")
            run_as = self.as_other(0o777)
        else:
            d = self.path("mine")
            os.mkdir(d)

            def run_as():
                os.umask(0o777)
        src = self.write_file("sec.pgp", self.sec)
        ring = os.path.join(d, "sec.srl")
        for i in range(2):
            with self.subTest(round=i):
                r = self.ringtool("--no-default", "--secret-keyring", ring, "insert", src,
                                  preexec_fn=run_as)
                self.check(r, rc=0, out=b"insert: okay\n" * 4,
                           err=["ringtool: %s: keyring created" % ring] if i == 0 else [])
                self.assertEqual(srlmtest.mode_of(ring), 0o600)
                self.assertEqual(srlmtest.mode_of(ring + ".lock"), 0o600)
        self.assertEqual(K.read(ring), self.sec + self.sec)
        # A secret gdbm keyring made there is its owner's too.
        db = os.path.join(d, "sec.gdbm")
        r = self.ringtool("--no-default", "--secret-keyring", "sarlo-gdbm:" + db, "names",
                          "secret", preexec_fn=run_as)
        self.check(r, rc=0, out=(db + "\n").encode(), err=[])
        self.assertEqual(srlmtest.mode_of(db), 0o600)

    def test_a_change_through_a_symbolic_link_waits_for_the_lock_of_the_file(self):
        # A run naming the keyring file itself holds its lock: a change
        # through a link to it must wait, not write beside it at once.
        target = os.path.join(self.tmp, "ring.srl")
        self.write_file(target, b"".join(self.blocks[:2]))
        link = self.home_file("link.srl")
        os.symlink(target, link)
        added = self.write_blocks("added.pgp", [self.blocks[2]])
        fd = os.open(target + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            proc = self.ringtool_popen("--no-default", "--keyring", link, "insert", added)
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=1)
            self.assertEqual(K.read(target), b"".join(self.blocks[:2]))
            fcntl.lockf(fd, fcntl.LOCK_UN)
            out, err = proc.communicate(timeout=60)
        finally:
            os.close(fd)
        self.assertEqual((proc.returncode, out, err), (0, b"insert: okay\n", b""))
        self.assertEqual(K.read(target), b"".join(self.blocks[:3]))

    def refused(self, name):
        return ["ringtool: %s: can't open: not a regular file" % name,
                "ringtool: keyblock resource `%s': file open error" % name]

    def test_a_special_file_named_as_keyring_is_refused(self):
        # Only regular files are keyrings: a device is neither read nor
        # replaced by a new file.
        dev = self.home_file("null.srl")
        try:
            os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except OSError as e:
            self.skipTest("no device node: %s" % e)
        alice = self.write_blocks("alice.pgp", [self.blocks[0]])
        self.check(self.ringtool("--no-default", "--keyring", dev, "list"), rc=2,
                   out=b"start: eof\n", err=self.refused(dev))
        r = self.ringtool("--no-default", "--keyring", dev, "insert", alice)
        self.check(r, rc=2, out=b"no keyring\n", err=self.refused(dev))
        self.assertTrue(stat.S_ISCHR(os.lstat(dev).st_mode))
        for left in ("null.bak", "null.tmp"):
            self.assertFalse(os.path.exists(self.home_file(left)), left)

    def test_a_fifo_named_as_keyring_is_refused_at_once(self):
        # Opening a FIFO waits for a writer, and with one the data may never
        # end: it is refused without being opened for reading, with or
        # without a writer, by the program as by the keyring operations.
        fifo = self.home_file("fifo.srl")
        os.mkfifo(fifo)
        for writer in (False, True):
            with self.subTest(writer=writer):
                w = None
                if writer:
                    # A writer that keeps the FIFO open and would feed it keys.
                    w = subprocess.Popen(["sh", "-c", 'while cat "$1"; do :; done > "$2"',
                                          "sh", self.fixture_path(), fifo])
                    self.addCleanup(lambda p=w: p.poll() is None and (p.kill(), p.wait()))
                r = self.ringtool("--no-default", "--keyring", fifo, "list", timeout=30)
                self.check(r, rc=2, out=b"start: eof\n", err=self.refused(fifo))
                r = self.run_srlm("--no-default-keyring", "--keyring", fifo, "--list-keys",
                                  timeout=30)
                self.assertEqual(r.rc, 2, r)
                self.assertIn("srlm: %s: can't open: not a regular file" % fifo, r.err_lines)
                if w:
                    w.kill()
                    w.wait()
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def fixture_path(self):
        return os.path.join(K.KEYS, "pubring.pgp")

    def test_read_at_an_offset_counts_a_following_trust_packet(self):
        trust = P.old_packet(12, b"\x00\x07")
        ring = self.fill(blocks=[self.blocks[0] + trust, self.blocks[1]])
        r = self.ringtool("read-at", 0)
        alice_packets = len(K.packets(self.blocks[0]))
        self.assertEqual(r.rc, 0, r)
        self.assertIn("count=%d:" % (alice_packets + 1), self.lines(r)[0])
        self.assertNotIn(" 12", self.lines(r)[0].split(":", 1)[1])
        # Replacing the keyblock drops the trust packet with it.
        alice = self.write_blocks("alice.pgp", [self.blocks[0]])
        r = self.ringtool("update-at", 0, alice)
        self.assertEqual(self.lines(r)[-1], "update: okay", r)
        self.assertEqual(K.read(ring), self.blocks[0] + self.blocks[1])

    def test_read_at_other_offsets(self):
        self.fill()
        offsets = [0]
        for b in self.blocks[:-1]:
            offsets.append(offsets[-1] + len(b))
        for i, off in enumerate(offsets):
            with self.subTest(offset=off):
                r = self.ringtool("read-at", off)
                self.assertEqual(r.rc, 0, r)
                line = self.lines(r)[0]
                self.assertTrue(line.startswith("pub %s count=%d:"
                                                % (K.keyid(self.blocks[i]),
                                                   len(K.packets(self.blocks[i])))), line)
        # At the end of the keyring there is nothing to read.
        r = self.ringtool("read-at", len(self.pub))
        self.assertEqual(self.lines(r), ["read: eof"], r)

    def test_comment_first_and_compressed_packet_in_a_keyblock(self):
        comment = P.old_packet(61, b"made by a test")
        inner = K.user_id_packet("Hidden <hidden@example.org>")
        compressed = P.old_packet(8, P.compressed_body(1, inner))
        bob = K.packets(self.blocks[1])
        bob_with = b"".join(raw for _, raw in bob[:3]) + compressed + b"".join(
            raw for _, raw in bob[3:])
        ring = self.fill(blocks=[comment, self.blocks[0], bob_with, self.blocks[2]])
        r = self.ringtool("list")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.err_lines, ["ringtool: skipped compressed packet in keyring"])
        # The keyring lists as it would without the compressed packet, and
        # the comment before the first key belongs to no keyblock.
        plain = self.fill("plain.srl", blocks=self.blocks[:3])
        want = self.ringtool("--no-default", "--keyring", plain, "list")
        self.check(want, rc=0, err=[])
        self.assertEqual(r.out.replace(ring.encode(), plain.encode()), want.out)
        # Replacing Bob's keyblock takes the compressed packet away with it,
        # the keyblocks after it stay, and so does the comment before the
        # first key.
        bob_file = self.write_blocks("bob.pgp", [self.blocks[1]])
        r = self.ringtool("update", bob_file)
        self.assertEqual(r.out, b"update: okay\n", r)
        self.assertEqual(K.read(ring), comment + self.blocks[0] + self.blocks[1] + self.blocks[2])

    def test_unknown_packets_are_passed_over_and_counted(self):
        marker = P.old_packet(10, b"PGP")
        private = P.new_packet(60, b"private data")
        # Literal data has no place in a keyblock: consumed, never kept.
        literal = P.old_packet(11, b"b\x04name\0\0\0\0data")
        ring = self.fill(blocks=[self.blocks[0] + marker + private + literal, self.blocks[1]])
        r = self.ringtool("read-at", 0)
        self.assertIn("count=%d:" % (len(K.packets(self.blocks[0])) + 3), self.lines(r)[0], r)
        self.assertNotIn(" 11", self.lines(r)[0].split(":", 1)[1])
        r = self.ringtool("list")
        self.check(r, rc=0, err=[])
        alice = self.write_blocks("alice.pgp", [self.blocks[0]])
        self.ringtool("add-uid", alice, "A")
        new = K.keyblocks(K.read(ring))
        self.assertEqual(new[1], self.blocks[1])
        self.assertEqual([t for t, _ in K.packets(new[0])][-1], 13)
        self.assertNotIn(10, [t for t, _ in K.packets(new[0])])
        self.assertNotIn(11, [t for t, _ in K.packets(new[0])])

    def test_enumeration_without_signatures_and_across_keyrings(self):
        self.fill(blocks=self.blocks[:2])
        second = self.fill("second.srl", blocks=[])
        third = self.fill("third.srl", blocks=self.blocks[2:])
        r = self.ringtool("--keyring", "pubring.srl", "--keyring", second, "--keyring", third,
                          "--no-default", "list", "nosigs")
        self.check(r, rc=0, err=[], out=(
            "resource %s\n"
            "pub 1FE21B92D7EE7BD6: 6 13[Alice Example <alice@example.org>] "
            "13[Alice Example (work) <alice@work.example.org>] 14 14\n"
            "pub 5AA0D0EE4F58F71F: 6 13[Bob Example <bob@example.org>] "
            "13[Bob Old <bob@old.example.org>] 14\n"
            "resource %s\n"
            "pub EF1055E3A5B487DF: 6 13[Carol Example <carol@example.org>] 14\n"
            "pub E532A0380379FF9F: 6 13[Dave Example <dave@example.org>] 14\n"
            % (self.home_file("pubring.srl"), third)).encode())
        # The secret keyrings are enumerated on their own.
        self.fill("secring.srl", blocks=self.sec_blocks[:1])
        r = self.ringtool("list", "secret")
        self.check(r, rc=0, err=[], out=(
            "resource %s\n"
            "sec 1FE21B92D7EE7BD6: 5 13[Alice Example <alice@example.org>] 2 "
            "13[Alice Example (work) <alice@work.example.org>] 2 7 2 2 7 2\n"
            % self.home_file("secring.srl")).encode())

    def test_search_goes_on_past_a_failing_resource(self):
        pub = self.home_file("pubring.srl")
        second = self.fill("second.srl", blocks=self.blocks)
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        offset = sum(len(b) for b in self.blocks[:2])
        # Resource 0 is secring.srl, 1 the vanished pubring.srl.
        r = self.ringtool("--remove", pub, "--keyring", second, "find", carol)
        self.check(r, rc=2, out=("found: %s %d\n" % (second, offset)).encode(), err=[
            "ringtool: %s: can't open keyring file" % pub,
            "ringtool: error searching resource 1: can't open the keyring"])
        # Not found anywhere: the last error is the result.
        mallory = self.write_blocks("m.pgp", K.keyblocks(K.fixture("mallory.pub.pgp")))
        r = self.ringtool("--remove", pub, "--keyring", second, "find", mallory)
        self.assertEqual(r.out, b"find: can't open the keyring\n", r)
        # An enumeration that cannot open a keyring file stops there (the
        # first public keyring, missing again, was made anew at registration).
        r = self.ringtool("--remove", pub, "--keyring", second, "list")
        self.check(r, rc=2, out=b"start: file open error\n",
                   err=["ringtool: %s: keyring created" % pub, "ringtool: can't open `%s'" % pub])

    def test_names_of_the_registered_keyrings(self):
        self.fill("second.srl", blocks=[])
        r = self.ringtool("--keyring", "second.srl", "names")
        self.check(r, rc=0, err=[], out=("%s\n%s\n" % (self.home_file("pubring.srl"),
                                                       self.home_file("second.srl"))).encode())
        r = self.ringtool("--keyring", "second.srl", "names", "secret")
        self.check(r, rc=0, err=[], out=("%s\n" % self.home_file("secring.srl")).encode())

    def test_enumeration_of_nothing(self):
        r = self.ringtool("list")
        self.check(r, rc=0, out=b"", err=[])
        r = self.ringtool("--no-default", "--secret-keyring", "secring.srl", "list")
        self.check(r, rc=0, out=b"start: eof\n", err=[])

    def test_unreadable_keyring_content(self):
        # A packet whose body runs past the end of the file.
        ring = self.fill(blocks=[self.blocks[0], b"\xb4\x40short"])
        r = self.ringtool("list")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(self.lines(r)[-1], "enum: invalid keyring")
        self.assertIn("ringtool: read_keyblock: read error: ", r.err.decode())
        # A change that has to copy the broken part fails and leaves the
        # keyring as it was.
        bob = self.write_blocks("bob.pgp", [self.blocks[1]])
        before = K.read(ring)
        r = self.ringtool("insert", bob)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(K.read(ring), before)
        self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))

    def test_a_read_error_between_two_packets_is_no_end_of_the_keyring(self):
        # The keyring's reads fail from the octet 65536 on, where a stream
        # reading it from the start asks for new octets (its buffer is that
        # large) just after a whole packet: that is neither the end of the
        # keyblock nor of the keyring.
        cut = 65536

        def upto_cut(data):  # a user id that fills the keyblock up to the cut
            return data + P.old_packet(13, b"p" * (cut - len(data) - 3), 2)

        ring = self.home_file("secring.srl")
        added = self.write_blocks("added.pgp", [self.sec_blocks[3]])
        after = K.user_id_packet("after")
        cases = [
            # Inserting copies the whole keyring; without the part after the
            # cut the secret key there would be gone for good.
            ([upto_cut(self.sec_blocks[0] + self.sec_blocks[1]), self.sec_blocks[2]],
             ["insert", added], "insert: file read error",
             ["%s: copy to %s failed: file read error" % (ring, self.home_file("secring.tmp"))]),
            # A keyblock read would lack the user id after the cut (and a
            # change would write it back without it).
            ([upto_cut(self.sec_blocks[0]), after, self.sec_blocks[1]],
             ["read-at", 0, "secret"], "read: invalid keyring",
             ["read_keyblock: read error: file read error"]),
            ([upto_cut(self.sec_blocks[0] + self.sec_blocks[1]), after], ["list", "secret"],
             "enum: invalid keyring", ["read_keyblock: read error: file read error"]),
        ]
        for blocks, words, last, errors in cases:
            with self.subTest(words=words):
                self.fill("secring.srl", blocks)
                before = K.read(ring)
                r = self.ringtool("--no-default", "--secret-keyring", "secring.srl",
                                  "--read-error-at", ring, cut, *words)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(self.lines(r)[-1], last, r)
                self.check(r, err_contains=["ringtool: " + e for e in errors])
                self.assertTrue([e for e in r.err_lines
                                 if e.endswith(": read error: Input/output error")], r)
                self.assertEqual(K.read(ring), before)
                self.assertFalse(os.path.exists(self.home_file("secring.tmp")))

    def test_a_packet_of_an_unknown_version_is_never_written_back(self):
        # The reader keeps such a key or signature as a record that holds
        # nothing; writing the keyblock would put a key or signature of
        # nothing in its place.
        def with_version(block, tag, version):
            data = bytearray(block)
            p = [p for p in P.read_packets(block) if p.tag == tag][0]
            data[block.index(p.body, p.offset)] = version
            return bytes(data)

        alice_v5_sub = with_version(self.blocks[0], 14, 5)
        bob_v5_sig = with_version(self.blocks[1], 2, 5)
        cases = [
            # (keyring, ringtool words, the packet type refused)
            ("pubring.srl", [alice_v5_sub] + self.blocks[1:],
             ["add-uid", [alice_v5_sub], "Alice Later"], 14, "update"),
            ("pubring.srl", [self.blocks[0], bob_v5_sig] + self.blocks[2:],
             ["add-uid", [bob_v5_sig], "Bob Later"], 2, "update"),
            ("pubring.srl", self.blocks[1:], ["insert", [alice_v5_sub]], 14, "insert"),
            ("sarlo-gdbm:pub.gdbm", None, ["insert", [alice_v5_sub]], 14, "insert"),
        ]
        for name, blocks, words, tag, what in cases:
            with self.subTest(name=name, words=words[0], tag=tag):
                opts = ["--no-default", "--keyring", name]
                if blocks is not None:
                    ring = self.fill(name, blocks)
                    before = K.read(ring)
                words = [self.write_blocks("in.pgp", w) if isinstance(w, list) else w
                         for w in words]
                r = self.ringtool(*opts, *words)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(self.lines(r), ["%s: file write error" % what], r)
                self.check(r, err_contains=["ringtool: build_packet(%d) failed: invalid packet"
                                            % tag])
                if blocks is not None:
                    self.assertEqual(K.read(ring), before)
                    self.assertFalse(os.path.exists(self.home_file("pubring.tmp")))
                else:
                    self.check(self.ringtool(*opts, "list"), rc=0, out=b"", err=[])

    def test_listing_switch_is_off_while_searching(self):
        # The search reads keys quietly even when packets are listed.
        self.fill()
        carol = self.write_blocks("carol.pgp", [self.blocks[2]])
        r = self.ringtool("delete", carol)
        self.check(r, rc=0, out=b"delete: okay\n", err=[])


if __name__ == "__main__":
    srlmtest.main()
