"""--enarmor and --dearmor: round trips, the exact armor text, standard
input and output, --output, the overwrite question, and damaged input.

The expected armor is built here with Python's base64 module and the CRC-24
reference code of RFC 4880, section 6.1, not with the program."""

import base64
import os
import random
import select
import subprocess
import time

import keyringtest  # noqa: F401 (puts pgplib on the path)
import srlmtest
from pgplib import crc24  # noqa: E402

HEAD = (b"-----BEGIN PGP ARMORED FILE-----\n"
        b"Version: Sarlo v0.9.2 (OS/2)\n"
        b"Comment: For info see https://srlm.example.org/\n"
        b"Comment: Use \"srlm --dearmor\" for unpacking\n"
        b"\n")
TAIL = b"-----END PGP ARMORED FILE-----\n"


def body(data):
    """The radix-64 lines of 64 characters and the checksum line."""
    text = base64.b64encode(data)
    lines = b"".join(text[i:i + 64] + b"\n" for i in range(0, len(text), 64))
    return lines + b"=" + base64.b64encode(crc24(data).to_bytes(3, "big")) + b"\n"


def armored(data):
    return HEAD + body(data) + TAIL


def message_armor(data, headers=b""):
    return (b"-----BEGIN PGP MESSAGE-----\n" + headers + b"\n" + body(data)
            + b"-----END PGP MESSAGE-----\n")


class ArmorTest(srlmtest.TestCase):

    def srlm(self, *args, **kw):
        return self.run_srlm("--batch", *args, **kw)

    def test_exact_text_of_small_inputs(self):
        # The empty input: the checksum of no data is the initial value.
        self.assertEqual(body(b""), b"=twTO\n")
        for data in (b"", b"a", b"ab", b"abc", b"abcd", bytes(range(48)), bytes(range(49))):
            with self.subTest(n=len(data)):
                name = self.write_file("in", data)
                r = self.srlm("--enarmor", name)
                self.check(r, rc=0, out=b"", err=[])
                self.assertEqual(self.read_file("in.asc"), armored(data))
                os.remove(self.path("in.asc"))

    def test_round_trips_through_files(self):
        rng = random.Random(4)
        print("seed 4")
        for n in (0, 1, 2, 3, 4, 5, 100, 8191, 8192, 8193, 1 << 20):
            with self.subTest(n=n):
                data = bytes(rng.getrandbits(8) for _ in range(n))
                name = self.write_file("f%d" % n, data)
                self.check(self.srlm("--enarmor", name), rc=0, out=b"", err=[])
                text = self.read_file(name + ".asc")
                self.assertEqual(text, armored(data))
                self.check(self.srlm("--dearmor", name + ".asc"), rc=0, out=b"", err=[])
                self.assertEqual(self.read_file(name + ".asc.srl"), data)

    def test_standard_input_and_output(self):
        data = os.urandom(70000)
        r = self.srlm("--enarmor", stdin=data)
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out, armored(data))
        r2 = self.srlm("--dearmor", stdin=r.out)
        self.check(r2, rc=0, out=data, err=[])
        # "-" names the standard streams as well
        r3 = self.srlm("--dearmor", "-", stdin=r.out)
        self.check(r3, rc=0, out=data, err=[])

    def test_output_option(self):
        name = self.write_file("in", b"xyz")
        out = self.path("chosen.txt")
        self.check(self.srlm("--output", out, "--enarmor", name), rc=0, out=b"", err=[])
        self.assertEqual(self.read_file(out), armored(b"xyz"))
        self.assertFalse(os.path.exists(name + ".asc"))
        back = self.path("back.bin")
        self.check(self.srlm("-o", back, "--dearmor", out), rc=0, out=b"", err=[])
        self.assertEqual(self.read_file(back), b"xyz")
        # "-o -" is standard output
        r = self.srlm("-o", "-", "--dearmor", out)
        self.check(r, rc=0, out=b"xyz", err=[])

    def test_existing_output_file(self):
        name = self.write_file("in", b"new data")
        self.write_file("in.asc", b"old")
        # --batch never overwrites
        r = self.srlm("--enarmor", name)
        self.check(r, rc=2, out=b"", err=["srlm: enarmoring failed: file exists"])
        self.assertEqual(self.read_file("in.asc"), b"old")
        # --no answers the question with no
        r = self.run_srlm("--no-greeting", "--no", "--enarmor", name)
        self.check(r, rc=2, out=b"", err=["srlm: enarmoring failed: file exists"])
        self.assertEqual(self.read_file("in.asc"), b"old")
        # --yes overwrites
        self.check(self.srlm("--yes", "--enarmor", name), rc=0, out=b"", err=[])
        self.assertEqual(self.read_file("in.asc"), armored(b"new data"))
        # the same for --dearmor and its ".srl" output
        self.write_file("in.asc.srl", b"old")
        r = self.srlm("--dearmor", self.path("in.asc"))
        self.check(r, rc=2, out=b"", err=["srlm: dearmoring failed: file exists"])
        self.assertEqual(self.read_file("in.asc.srl"), b"old")
        self.check(self.srlm("--yes", "--dearmor", self.path("in.asc")), rc=0, err=[])
        self.assertEqual(self.read_file("in.asc.srl"), b"new data")

    def test_output_over_its_own_input_is_refused(self):
        # Creating the output would truncate the input before it is read:
        # --enarmor wrote the armor of nothing and exited 0, --dearmor found
        # no armor and removed the file, which was the input.
        data = random.Random(7).randbytes(100000)
        cases = [
            ("--enarmor", data, "in", "in", False),
            ("--dearmor", armored(data), "in.asc", "in.asc", False),
            # another name of the same file
            ("--enarmor", data, "in", "link", False),
            # the input on standard input
            ("--dearmor", armored(data), "in.asc", "in.asc", True),
        ]
        for command, content, name, output, from_stdin in cases:
            with self.subTest(command=command, output=output, from_stdin=from_stdin):
                src = self.write_file(name, content)
                out = self.path(output)
                if out != src:
                    os.link(src, out)
                words = ["--yes", "-o", out, command]
                if from_stdin:
                    r = self.run_srlm("--batch", *words, stdin=None, env={"SRC": src},
                                      _prefix=["sh", "-c", 'exec "$0" "$@" <"$SRC"'])
                else:
                    r = self.srlm(*words, src)
                what = "enarmoring" if command == "--enarmor" else "dearmoring"
                self.check(r, rc=2, out=b"", err=[
                    "srlm: %s: can't write over the input file" % out,
                    "srlm: %s failed: file create error" % what])
                self.assertEqual(self.read_file(name), content)
                if out != src:
                    os.unlink(out)
        # an output that is not the input is still overwritten
        self.write_file("other", b"old")
        r = self.srlm("--yes", "-o", self.path("other"), "--enarmor", self.path("in"))
        self.check(r, rc=0, out=b"", err=[])
        self.assertEqual(self.read_file("other"), armored(data))

    def test_overwrite_question_without_terminal_is_no(self):
        name = self.write_file("in", b"new")
        self.write_file("in.asc", b"old")
        r = self.run_srlm("--no-greeting", "--enarmor", name, stdin=b"yes\n")
        self.assertEqual(r.rc, 2, r)
        self.assertIn(b"File `%s.asc' exists. Overwrite (y/N)? " % name.encode(), r.err)
        self.assertTrue(r.err.endswith(b"srlm: enarmoring failed: file exists\n"), r)
        self.assertEqual(self.read_file("in.asc"), b"old")

    def run_on_terminal(self, args, answer):
        """srlm with a new pseudo-terminal as its controlling terminal; the
        answer is typed once the question is shown."""
        master, slave = os.openpty()
        slave_name = os.ttyname(slave)

        def own_terminal():
            os.setsid()
            os.close(os.open(slave_name, os.O_RDWR))

        proc = subprocess.Popen([srlmtest.SRLM, "--no-greeting"] + args,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(), cwd=self.tmp,
                                preexec_fn=own_terminal)
        screen = b""
        deadline = time.time() + 30
        try:
            while b"Overwrite (y/N)? " not in screen:
                self.assertLess(time.time(), deadline, screen)
                if select.select([master], [], [], 0.1)[0]:
                    screen += os.read(master, 4096)
            os.write(master, answer)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
            os.close(slave)
        return proc.returncode, out, err, screen

    def test_overwrite_question_on_a_terminal(self):
        name = self.write_file("in", b"fresh")
        for answer, replaced in ((b"n\n", False), (b"\n", False), (b"y\n", True)):
            with self.subTest(answer=answer):
                self.write_file("in.asc", b"old")
                rc, out, err, screen = self.run_on_terminal(["--enarmor", name], answer)
                self.assertIn(b"File `%s.asc' exists. " % name.encode(), screen)
                if replaced:
                    self.assertEqual((rc, out, err), (0, b"", b""))
                    self.assertEqual(self.read_file("in.asc"), armored(b"fresh"))
                else:
                    self.assertEqual((rc, out, err),
                                     (2, b"", b"srlm: enarmoring failed: file exists\n"))
                    self.assertEqual(self.read_file("in.asc"), b"old")

    def test_missing_input(self):
        for cmd in ("--enarmor", "--dearmor"):
            with self.subTest(cmd=cmd):
                r = self.srlm(cmd, self.path("nosuch"))
                self.check(r, rc=2, out=b"", err=[
                    "srlm: can't open %s: No such file or directory" % self.path("nosuch"),
                    "srlm: %s failed: file open error" % ("enarmoring" if cmd == "--enarmor"
                                                          else "dearmoring")])

    def test_comment_option(self):
        r = self.srlm("--comment", "two\nlines", "--enarmor", stdin=b"abc")
        self.check(r, rc=0, err=[])
        self.assertEqual(r.out, b"-----BEGIN PGP ARMORED FILE-----\n"
                                b"Version: Sarlo v0.9.2 (OS/2)\n"
                                b"Comment: two\\nlines\n"
                                b"Comment: Use \"srlm --dearmor\" for unpacking\n\n"
                                + body(b"abc") + TAIL)

    def test_dearmor_of_other_armor(self):
        data = os.urandom(500)
        text = message_armor(data, b"Version: other\nComment: a b c\n")
        r = self.srlm("--dearmor", stdin=text)
        self.check(r, rc=0, out=data, err=[])
        # CR LF line ends, text before the header, two blocks in a row
        text2 = b"leading text\n" + message_armor(b"second").replace(b"\n", b"\r\n")
        r = self.srlm("--dearmor", stdin=text + text2)
        self.check(r, rc=0, out=data + b"second", err=[])

    def test_binary_input_passes_through(self):
        # A signed message starting with its one-pass signature packet, made
        # by sq without compression, is not armor: --dearmor copies it.
        msg = self.read_file(os.path.join(srlmtest.TEST_DATA, "armor", "signed-onepass.sq.pgp"))
        self.assertEqual(msg[0], 0xC4)
        r = self.srlm("--dearmor", stdin=msg)
        self.check(r, rc=0, out=msg, err=[])
        # A first line of more than 20000 bytes is not cut.
        data = b"\x99" + b"k" * 30000 + b"\n" + os.urandom(1000)
        r = self.srlm("--dearmor", stdin=data)
        self.check(r, rc=0, out=data, err=[])

    def test_damaged_armor(self):
        data = b"some data for the checks"
        good = message_armor(data)
        crc_line = body(data).splitlines()[-1]
        wrong = b"=" + base64.b64encode((crc24(data) ^ 1).to_bytes(3, "big"))
        cases = [
            (good.replace(crc_line, wrong), [
                "srlm: CRC error; %06x - %06x" % (crc24(data), crc24(data) ^ 1)]),
            (good.replace(crc_line, crc_line[:4]), ["srlm: malformed CRC"]),
            (good[:good.index(crc_line) + 3], ["srlm: premature eof (in CRC)"]),
            (good[:good.index(crc_line) + 1], ["srlm: premature eof (no CRC)"]),
        ]
        for text, errors in cases:
            with self.subTest(text=text):
                out = self.path("out.bin")
                r = self.srlm("-o", out, "--dearmor", stdin=text)
                self.check(r, rc=2, out=b"", err=errors + ["srlm: dearmoring failed: invalid armor"])
                # a failed conversion leaves no output file
                self.assertFalse(os.path.exists(out))

    def test_invalid_radix64_characters_are_skipped(self):
        data = b"0123456789"
        text = message_armor(data)
        lines = text.split(b"\n")
        lines[2] = lines[2][:3] + b"*" + lines[2][3:6] + b"\x80" + lines[2][6:]
        r = self.srlm("--dearmor", stdin=b"\n".join(lines))
        self.check(r, rc=2, out=data, err=["srlm: invalid radix64 character 2a skipped",
                                           "srlm: invalid radix64 character 80 skipped"])

    def test_no_armor_found(self):
        for text in (b"", b"just text\n", b"-----BEGIN PGP MESSAGE----- \n\nYWJj\n=uhx7\n"):
            with self.subTest(text=text):
                r = self.srlm("--dearmor", stdin=text)
                self.check(r, rc=2, out=b"", err=["srlm: no valid OpenPGP data found."])

    def test_armor_ending_before_its_checksum_leaves_no_output_file(self):
        data = b"some data for the checks"
        good = message_armor(data)
        cut_before_crc = good[:good.index(body(data).splitlines()[-1])]
        for i, text in enumerate((b"", b"just text\n", cut_before_crc)):
            with self.subTest(text=text):
                name = self.write_file("in%d.asc" % i, text)
                r = self.srlm("--dearmor", name)
                self.check(r, rc=2, out=b"", err=["srlm: no valid OpenPGP data found."])
                self.assertFalse(os.path.exists(name + ".srl"))

    def test_failed_output_through_a_link_leaves_no_half_written_file(self):
        # -o naming a symbolic link writes the file it leads to; when the
        # input turns out damaged that file goes, as an output file named
        # directly does, and is never left with part of the data.
        data = bytes(random.Random(15).randrange(256) for _ in range(200000))
        good = message_armor(data)
        cut = good[:len(good) // 2]
        bad_crc = good.replace(body(data).splitlines()[-1] + b"\n", b"=AAAA\n")
        cases = [
            (bad_crc, ["srlm: CRC error; %06x - 000000" % crc24(data),
                       "srlm: dearmoring failed: invalid armor"], False),
            (cut, ["srlm: no valid OpenPGP data found."], False),
            (good, [], True),
        ]
        for i, (text, err, kept) in enumerate(cases):
            with self.subTest(case=i):
                target = self.write_file("target%d" % i, b"old contents\n")
                link = self.path("link%d" % i)
                os.symlink(target, link)
                name = self.write_file("in%d.asc" % i, text)
                r = self.srlm("--yes", "-o", link, "--dearmor", name)
                self.check(r, rc=0 if kept else 2, out=b"", err=err)
                self.assertTrue(os.path.islink(link))
                if kept:
                    self.assertEqual(self.read_file(target), data)
                else:
                    self.assertFalse(os.path.exists(target))

    def test_long_lines(self):
        data = bytes(range(256)) * 80
        lines = body(data).split(b"\n")
        joined = b"".join(lines[:-2])  # all radix-64 on one line of 27308 characters
        text = b"-----BEGIN PGP MESSAGE-----\n\n" + joined + b"\n" + lines[-2] + b"\n"
        r = self.srlm("--dearmor", stdin=text)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(len(r.err_lines), 3, r)
        self.assertTrue(r.err_lines[0].startswith("srlm: CRC error; "), r)
        self.assertEqual(r.err_lines[1:], [
            "srlm: invalid armor: line longer than 20000 characters",
            "srlm: dearmoring failed: invalid armor"])

    def test_quoted_printable(self):
        text = message_armor(b"abc").replace(b"YWJj\n", b"YWJj=3D\n")
        r = self.srlm("--dearmor", stdin=text)
        self.check(r, rc=2, out=b"abc", err=[
            "srlm: quoted printable character in armor - probably a buggy MTA has been used"])

    def test_invalid_header_lines_end_the_run_with_badarmor(self):
        # A bad header in a later block comes when the output is written
        # already (in part, for a large first block): it is removed too.
        cases = [
            (message_armor(b"abc", b"Version\n"), ["srlm: invalid armor header: Version"]),
            (message_armor(b"abc", b"Comment:\n"), ["srlm: invalid armor header: Comment:"]),
            (message_armor(b"abc") + message_armor(b"abc", b"Version\n"),
             ["srlm: invalid armor header: Version"]),
            (message_armor(bytes(range(256)) * 400) + message_armor(b"abc", b"Comment:\n"),
             ["srlm: invalid armor header: Comment:"]),
        ]
        for text, errors in cases:
            with self.subTest(text=text[:60], size=len(text)):
                name = self.write_file("bad.asc", text)
                out = self.path("out.bin")
                r = self.srlm("--status-fd", "1", "-o", out, "--dearmor", name)
                self.check(r, rc=1, out=b"[SARLO:] BADARMOR\n", err=errors)
                self.assertFalse(os.path.exists(out))

    def test_clear_signed_header_errors(self):
        sig = b"-----BEGIN PGP SIGNATURE-----\n\n" + body(b"abc") + b"-----END PGP SIGNATURE-----\n"

        def signed(headers, text=b"text\n"):
            return b"-----BEGIN PGP SIGNED MESSAGE-----\n" + headers + b"\n" + text + sig

        cases = [
            (signed(b"Hash: SHA256\n"), ["srlm: invalid clearsig header"]),
            (signed(b"Comment: x\n"), ["srlm: invalid clearsig header"]),
            (signed(b"Hash: SHA1\n", b"outer\n" + signed(b"Hash: SHA1\n")),
             ["srlm: unexpected armor:-----BEGIN PGP SIGNED MESSAGE-----",
              "srlm: nested clear text signatures"]),
        ]
        for text, errors in cases:
            with self.subTest(text=text):
                r = self.srlm("--status-fd", "1", "-o", self.path("o"), "--dearmor",
                              self.write_file("s.asc", text))
                self.check(r, rc=1, out=b"[SARLO:] BADARMOR\n", err=errors)
                self.assertFalse(os.path.exists(self.path("o")))

    def test_filter_trace_and_verbose_notes(self):
        r = self.srlm("--debug", "8", "--enarmor", stdin=b"abc")
        self.check(r, rc=0, out=armored(b"abc"))
        # description, init, one flush, free
        self.assertEqual([l for l in r.err_lines if "DBG:" in l],
                         ["srlm: DBG: armor-filter: control: %d" % c for c in (5, 1, 4, 2)])
        r = self.srlm("-vv", "--dearmor", stdin=armored(b"abc"))
        self.check(r, rc=0, out=b"abc", err=[
            "srlm: armor: BEGIN PGP ARMORED FILE",
            "srlm: armor header: Version: Sarlo v0.9.2 (OS/2)",
            "srlm: armor header: Comment: For info see https://srlm.example.org/",
            "srlm: armor header: Comment: Use \"srlm --dearmor\" for unpacking",
            "srlm: writing to stdout"])

    def test_truncation_at_every_position(self):
        data = b"a small file"
        text = armored(data)
        complete = text.index(b"\n-----END")  # the checksum line, without its newline
        for cut in range(len(text)):
            with self.subTest(cut=cut):
                r = self.srlm("--dearmor", stdin=text[:cut], timeout=30)
                if cut >= complete:
                    self.check(r, rc=0, out=data, err=[])
                elif r.rc == 1:
                    # a header line cut before its colon or its text
                    self.assertEqual(len(r.err_lines), 1, r)
                    self.assertTrue(r.err_lines[0].startswith("srlm: invalid armor header: "), r)
                    shown = r.err_lines[0][len("srlm: invalid armor header: "):]
                    self.assertTrue(text[:cut].rstrip().endswith(b"\n" + shown.encode()), r)
                else:
                    self.assertEqual(r.rc, 2, r)
                    self.assertTrue(r.err_lines, r)
                    self.assertIn(r.err_lines[0], (
                        "srlm: no valid OpenPGP data found.",
                        "srlm: premature eof (no CRC)",
                        "srlm: premature eof (in CRC)",
                        "srlm: malformed CRC"), r)


if __name__ == "__main__":
    srlmtest.main()
