"""Where literal data is written. The sender never chooses where: a name
from the data is only a plain name in the working directory, and an
existing file or link of that name is replaced only when the user at the
terminal says so (--yes does not). The output appears only when complete:
the data goes to a temporary file (0600) beside its target that takes the
target's name when all of it is written, and any failure removes it."""

import os
import resource
import signal
import stat
import subprocess
import time
import zlib

import msgbuild
import ptyrun
import srlmtest
from msgbuild import P
from verifytest import OWN_NOTE, SIGNERS, VerifyCase

NOTE = b"Frank here: the numbers are in.\nSee you on Monday.\n"
NOT_SAVED = 'srlm: data not saved; use option "--output" to save it'


def refused(shown):
    return ["srlm: the file name `%s' given in the data is not used" % shown, NOT_SAVED]


class NamesFromDataTest(VerifyCase):
    def test_only_the_last_component_of_a_plain_name_is_used(self):
        cases = [
            (b"../x", "x"),
            (b"../../etc/passwd", "passwd"),
            (b"/tmp/abs/name", "name"),
            (b"sub/dir/file.txt", "file.txt"),
            (b"caf\xc3\xa9.txt", "caf\u00e9.txt"),
        ]
        for name, written in cases:
            with self.subTest(name=name):
                r = self.verify(SIGNERS.onepass("frank", NOTE, name=name))
                self.check_report(r, 0, *self.good("frank", "full"))
                self.assertEqual(os.listdir(r.dir), [written])
                self.assertEqual(self.written(r, written), NOTE)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "x")))

    def test_names_that_are_no_plain_names_are_refused(self):
        cases = [
            (b".profile", ".profile"),
            (b"dir/.bashrc", "dir/.bashrc"),
            (b"-rf", "-rf"),
            (b"..", ".."),
            (b".", "."),
            (b"dir/", "dir/"),
            (b"/", "/"),
            (b"a\x1b[31mb", "a\\x1b[31mb"),
            (b"line\nbreak", "line\\nbreak"),
            (b"tab\there", "tab\\x09here"),
            (b"del\x7f", "del\\x7f"),
        ]
        err, status = self.good("frank", "full")
        for name, shown in cases:
            with self.subTest(name=name):
                r = self.verify(SIGNERS.onepass("frank", NOTE, name=name))
                self.check_report(r, 0, refused(shown) + err, status, out=b"")
                self.assertEqual(os.listdir(r.dir), [])
        # Octets from 0x80 on belong to names in other character sets (a
        # UTF-8 name holds them): they are no reason to refuse a name, and
        # messages show the C1 range escaped.
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b"c1\x9bx"), "-v")
        self.assertIn("srlm: original file name='c1\\x9bx'", r.err_lines, r)
        self.assertEqual(os.listdir(r.dir.encode()), [b"c1\x9bx"])

    def test_a_refused_name_with_output_goes_where_the_user_says(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE, name=b"../.profile"), "-o", "mine")
        self.check_report(r, 0, *self.good("frank", "full"))
        self.assertEqual(os.listdir(r.dir), ["mine"])

    def planted(self, kind):
        """A working directory where note.txt already exists: a file, a
        link to a file outside, a dangling link."""
        self.runs = getattr(self, "runs", 0) + 1
        d = self.path("run%d" % self.runs)
        os.mkdir(d)
        target = self.write_file("target-%d" % self.runs, b"precious\n")
        p = os.path.join(d, "note.txt")
        if kind == "file":
            self.write_file(p, b"precious\n")
        elif kind == "link":
            os.symlink(target, p)
        else:
            os.symlink(self.path("nowhere"), p)
        return d, target

    def test_an_existing_name_is_never_replaced_without_the_user(self):
        err, status = self.good("frank", "full")
        for kind in ("file", "link", "dangling link"):
            for words in ([], ["--yes"]):
                with self.subTest(kind=kind, words=words):
                    d, target = self.planted(kind)
                    before = os.lstat(os.path.join(d, "note.txt"))
                    r = self.verify(SIGNERS.onepass("frank", NOTE), *words, cwd=d)
                    self.check_report(r, 0, [NOT_SAVED] + err, status)
                    after = os.lstat(os.path.join(d, "note.txt"))
                    self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
                    self.assertEqual(self.read_file(target), b"precious\n")
                    self.assertFalse(os.path.exists(self.path("nowhere")))
                    self.assertEqual(os.listdir(d), ["note.txt"])

    def on_tty(self, d, answer):
        path = self.write_file("msg.pgp", SIGNERS.onepass("frank", NOTE))
        t = ptyrun.PtyRun(self, [srlmtest.SRLM, "--no-greeting", "--yes", path], env=self.env(),
                          cwd=d)
        t.expect(b"File `note.txt' exists. Overwrite (y/N)? ")
        t.type(answer + b"\n")
        rc, out, err = t.finish()
        return srlmtest.Result([path], rc, out, err)

    def test_the_user_at_the_terminal_decides(self):
        for kind in ("file", "link"):
            with self.subTest(kind=kind, answer="y"):
                d, target = self.planted(kind)
                r = self.on_tty(d, b"y")
                self.check(r, rc=0, err=[OWN_NOTE] + self.good("frank", "full")[0])
                # The name itself is replaced; a link's target stays as it was.
                st = os.lstat(os.path.join(d, "note.txt"))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(self.read_file(os.path.join(d, "note.txt")), NOTE)
                self.assertEqual(self.read_file(target), b"precious\n")
            with self.subTest(kind=kind, answer="n"):
                d, target = self.planted(kind)
                r = self.on_tty(d, b"n")
                self.check(r, rc=0, err=[OWN_NOTE, NOT_SAVED] + self.good("frank", "full")[0])
                self.assertEqual(self.read_file(target), b"precious\n")
                self.assertEqual(self.read_file(os.path.join(d, "note.txt")), b"precious\n")


class OutputOptionTest(VerifyCase):
    def test_yes_answers_for_a_name_the_user_chose(self):
        d = self.path("out")
        os.mkdir(d)
        self.write_file(os.path.join(d, "chosen"), b"old\n", 0o640)
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--yes", "-o", "chosen", cwd=d)
        self.check_report(r, 0, *self.good("frank", "full"))
        self.assertEqual(self.read_file(os.path.join(d, "chosen")), NOTE)
        # The replaced file keeps its mode.
        self.assertEqual(srlmtest.mode_of(os.path.join(d, "chosen")), 0o640)
        # Without --yes in batch mode it is not replaced; the data is
        # still hashed.
        r = self.verify(SIGNERS.onepass("frank", b"other\n"), "-o", "chosen", cwd=d)
        self.check_report(r, 0, *self.good("frank", "full"))
        self.assertEqual(self.read_file(os.path.join(d, "chosen")), NOTE)

    def test_a_chosen_link_is_written_through(self):
        d = self.path("out")
        os.mkdir(d)
        target = self.write_file("real-file", b"old\n")
        os.symlink(target, os.path.join(d, "link"))
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--yes", "-o", "link", cwd=d)
        self.check_report(r, 0, *self.good("frank", "full"))
        self.assertTrue(os.path.islink(os.path.join(d, "link")))
        self.assertEqual(self.read_file(target), NOTE)
        self.assertEqual(sorted(os.listdir(self.tmp)).count("real-file"), 1)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".srlm")], [])

    def test_devices_are_written_directly(self):
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--yes", "-o", "/dev/null")
        self.check_report(r, 0, *self.good("frank", "full"))
        r = self.verify(SIGNERS.onepass("frank", NOTE), "--yes", "-o", "/dev/full")
        self.check_report(r, 2, ["srlm: Error writing to `/dev/full': No space left on device",
                                 "srlm: handle plaintext failed: file write error"] +
                          self.good("frank", "full")[0], self.good("frank", "full")[1])

    def test_a_new_file_gets_the_mode_of_the_umask(self):
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(mask=oct(mask)), srlmtest.umask(mask):
                r = self.verify(SIGNERS.onepass("frank", NOTE))
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(srlmtest.mode_of(os.path.join(r.dir, "note.txt")), mode)


class CompleteOutputTest(VerifyCase):
    """Failures in the middle of the data leave no file, complete or not."""

    def assert_nothing_left(self, d):
        self.assertEqual(os.listdir(d), [])

    def stop_halfway(self, name):
        """A verification of a signed note started in a new directory
        `name` with half of the message written to it, once its temporary
        output file exists: (process, message, directory)."""
        msg = SIGNERS.onepass("frank", NOTE * 3000, form="partial")
        d = self.path(name)
        os.mkdir(d)
        proc = subprocess.Popen([srlmtest.SRLM, "--batch"], cwd=d, env=self.env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdin.write(msg[:len(msg) // 2])
        proc.stdin.flush()
        deadline = time.time() + 30
        while not any(n.startswith(".srlm-") for n in os.listdir(d)):
            self.assertLess(time.time(), deadline, "no temporary file appeared")
            time.sleep(0.02)
        return proc, msg, d

    @staticmethod
    def damage_inflate_sees(data, algo):
        """The data with 16 octets overwritten at the first place past the
        middle where Python's zlib reports the compressed stream broken."""
        wbits = -15 if algo == 1 else 15
        for off in range(len(data) // 2, len(data) - 40, 5):
            damaged = data[:off] + b"\xff" * 16 + data[off + 16:]
            try:
                zlib.decompressobj(wbits).decompress(damaged[2:])
            except zlib.error:
                return damaged
        raise AssertionError("no damage found that inflate reports")

    def test_damaged_compressed_data(self):
        # Text that deflate codes with Huffman tables, damaged in the middle
        # of the literal data; the first half has been written by then.
        text = b"".join(b"line %d of the report: %d\n" % (i, i * i) for i in range(20000))
        for algo in (1, 2):
            with self.subTest(algo=algo):
                data = msgbuild.compressed(algo, SIGNERS.onepass("frank", text))
                damaged = self.damage_inflate_sees(data, algo)
                r = self.verify(damaged)
                self.assertEqual(r.rc, 2, r)
                self.assertTrue(any(line.startswith("srlm: fatal: zlib inflate problem")
                                    for line in r.err_lines), r)
                self.assert_nothing_left(r.dir)

    def test_data_that_ends_too_early(self):
        msg = SIGNERS.onepass("frank", NOTE * 100)
        lit = msgbuild.literal_packet(NOTE * 100)
        start = msg.index(lit)
        cut = msg[:start + len(lit) // 2]
        r = self.verify(cut)
        self.assertEqual(r.rc, 2, r)
        self.assertIn("srlm: handle plaintext failed: file read error", r.err_lines, r)
        self.assert_nothing_left(r.dir)
        # A partial body cut inside a chunk.
        msg = SIGNERS.onepass("frank", NOTE * 100, form="partial")
        lit = msgbuild.literal_packet(NOTE * 100, form="partial")
        start = msg.index(lit)
        r = self.verify(msg[:start + 700])
        self.assertEqual(r.rc, 2, r)
        self.assert_nothing_left(r.dir)

    def test_a_write_that_fails_midway(self):
        # A file-size limit of 64 KiB and SIGXFSZ ignored: the write of the
        # temporary file fails; it is removed.
        big = NOTE * 5000

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        path = self.write_file("big.pgp", SIGNERS.onepass("frank", big, form="partial"))
        d = self.path("limited")
        os.mkdir(d)
        p = subprocess.run([srlmtest.SRLM, "--batch", path], cwd=d, env=self.env(),
                           capture_output=True, preexec_fn=limit, timeout=120)
        err = p.stderr.decode().splitlines()
        self.assertEqual(p.returncode, 2, p)
        self.assertIn("srlm: Error writing to `note.txt': File too large", err, p)
        self.assertIn("srlm: handle plaintext failed: file write error", err, p)
        # The whole data was still hashed: the signature is good.
        self.assertIn('srlm: Good signature from "Frank Full <frank@example.org>"', err, p)
        self.assert_nothing_left(d)

    def test_a_fatal_signal_while_writing(self):
        # The data comes through a pipe that stalls halfway; the run is
        # ended by SIGTERM while the temporary file exists.
        proc, msg, d = self.stop_halfway("sig")
        tmpname = [n for n in os.listdir(d) if n.startswith(".srlm-")][0]
        self.assertEqual(srlmtest.mode_of(os.path.join(d, tmpname)), 0o600)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        proc.stdin.close()
        self.assertEqual(proc.returncode, 8, err)
        self.assert_nothing_left(d)

    def test_the_output_takes_its_name_only_at_the_end(self):
        # While the data is still coming, the name does not exist yet.
        proc, msg, d = self.stop_halfway("late")
        self.assertFalse(os.path.exists(os.path.join(d, "note.txt")))
        proc.stdin.write(msg[len(msg) // 2:])
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(os.listdir(d), ["note.txt"])
        self.assertEqual(self.read_file(os.path.join(d, "note.txt")), NOTE * 3000)


if __name__ == "__main__":
    srlmtest.main()
