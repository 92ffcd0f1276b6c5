"""Prompts on a real pseudo-terminal: echo and hidden input, the help key,
the end of input, the Control-D and tab rules, and the interrupt during a
hidden prompt.  The prompts must use the controlling terminal only, so the
driver runs with standard input and output on pipes that carry data the
prompt must leave untouched."""

import os
import subprocess
import termios

import ptyrun
import srlmtest

TOOL = os.path.join(os.environ.get("SRLM_BUILD_DIR",
                                   os.path.join(srlmtest.SOURCE_DIR, "build")),
                    "tests", "testtool")
DATA = b"-----data on stdin\x00\xff\n"
HELP_OVERWRITE = b'Answer "yes" if it is okay to overwrite the file'


class PtyRun(ptyrun.PtyRun):
    """The test tool on a new pseudo-terminal that is its controlling
    terminal; standard input, output and error are pipes."""

    def __init__(self, test, *args, stdin=DATA):
        super().__init__(test, [TOOL] + list(args), env=test.env(), stdin=stdin)

    def report(self, out):
        fields = dict(line.split(b"=", 1) for line in out.splitlines())
        return {k.decode(): int(v) if k == b"secure" else bytes.fromhex(v.decode())
                for k, v in fields.items()}


class TerminalTest(srlmtest.TestCase):

    def test_prompt_with_echo_leaves_the_data_streams_alone(self):
        t = PtyRun(self, "get", "Your name: ")
        t.expect(b"Your name: ")
        t.type(b"Ann\tLee\n")
        rc, out, err = t.finish()
        self.assertEqual((rc, err), (0, b""))
        # The tab became a blank; standard input was not read by the prompt.
        self.assertEqual(t.report(out), {"answer": b"Ann Lee", "stdin": DATA})
        self.assertNotIn(b"Your name", out)

    def test_long_answer_grows_the_buffer(self):
        answer = bytes(range(0x21, 0x7f)) * 3  # 282 bytes, past several 50-byte steps
        t = PtyRun(self, "get", "> ")
        t.expect(b"> ")
        t.type(answer + b"\n")
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out)["answer"], answer)
        # A hidden answer stays in secure memory as its buffer grows.
        t = PtyRun(self, "hidden", "> ")
        t.expect(b"> ")
        t.wait_echo(False)
        t.type(answer + b"\n")
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out), {"answer": answer, "secure": 1, "stdin": DATA})

    def test_hidden_input_is_not_echoed_and_echo_comes_back(self):
        t = PtyRun(self, "hidden", "Passphrase: ")
        t.expect(b"Passphrase: ")
        t.wait_echo(False)
        t.type(b"s3cr3t words\n")
        rc, out, err = t.finish()
        self.assertEqual((rc, err), (0, b""))
        # The answer is held in secure memory.
        self.assertEqual(t.report(out), {"answer": b"s3cr3t words", "secure": 1, "stdin": DATA})
        self.assertNotIn(b"s3cr3t", t.screen)
        self.assertTrue(t.echo_is_on())

    def test_hidden_answers_keep_every_byte_from_0x80(self):
        # A passphrase may be UTF-8 text: "ü" and the key emoji (F0 9F 94 91,
        # three bytes in the C1 range). Echoed answers still drop C1 bytes.
        typed = "grüße 🔑".encode()
        t = PtyRun(self, "hidden", "Passphrase: ")
        t.expect(b"Passphrase: ")
        t.wait_echo(False)
        t.type(typed + b"\x16\x7f\x01\n")  # DEL (passed on with Control-V) and ^A are dropped
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out)["answer"], typed)
        t = PtyRun(self, "get", "Name: ")
        t.expect(b"Name: ")
        t.type(typed + b"\n")
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out)["answer"], bytes(b for b in typed if not 0x7F <= b < 0xA0))

    def test_question_mark_shows_help_and_asks_again(self):
        t = PtyRun(self, "cpr", "openfile.overwrite.okay", "Overwrite (y/N)? ")
        t.expect(b"Overwrite (y/N)? ")
        t.type(b"?\n")
        t.expect(HELP_OVERWRITE + b"\r\n")
        t.expect(b"Overwrite (y/N)? ")
        t.type(b"y\n")
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out)["answer"], b"y")

    def test_help_for_keys_without_text(self):
        t = PtyRun(self, "cpr-hidden", "delete_key.secret.okay", "Really? ")
        t.expect(b"Really? ")
        t.wait_echo(False)
        t.type(b"?\n")
        t.expect(b"No help available for `delete_key.secret.okay'\r\n")
        t.expect(b"Really? ")
        t.wait_echo(False)
        t.type(b"no\n")
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out), {"answer": b"no", "secure": 1, "stdin": DATA})

    def test_yes_no_question_trims_and_asks_again_after_help(self):
        for typed, yes in ((b"  YES \n", 1), (b" y\n", 1), (b"ye\n", 0), (b"yes please\n", 0),
                           (b"\n", 0)):
            with self.subTest(typed=typed):
                t = PtyRun(self, "yes", "openfile.overwrite.okay", "Overwrite (y/N)? ")
                t.expect(b"Overwrite (y/N)? ")
                t.type(b" ? \n")
                t.expect(HELP_OVERWRITE)
                t.expect(b"Overwrite (y/N)? ")
                t.type(typed)
                rc, out, _ = t.finish()
                self.assertEqual((rc, out), (0, b"yes=%d\n" % yes))
                # The answered prompt is erased: carriage return, blanks, carriage return.
                self.assertRegex(t.screen, rb"\r +\r$")

    def test_end_of_input_gives_the_character_4(self):
        t = PtyRun(self, "get", "Name: ")
        t.expect(b"Name: ")
        t.type(t.control_char(termios.VEOF))
        rc, out, _ = t.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(t.report(out), {"answer": b"\x04", "stdin": DATA})

    def test_control_d_byte_is_noted_and_dropped(self):
        # Control-V makes the terminal pass the Control-D byte itself; other
        # control bytes are dropped silently.
        for typed, answer, notes in ((b"\x16\x04\n", b"", 1),
                                     (b"a\x16\x04b\x16\x01c\x16\x1b\n", b"abc", 1),
                                     (b"\x16\x04\x16\x04\n", b"", 2)):
            with self.subTest(typed=typed):
                t = PtyRun(self, "get", "Name: ")
                t.expect(b"Name: ")
                t.type(typed)
                rc, out, err = t.finish()
                self.assertEqual(rc, 0)
                self.assertEqual(t.report(out)["answer"], answer)
                self.assertEqual(err.decode().splitlines(), ["testtool: control d found"] * notes)

    def test_interrupt_during_hidden_prompt_restores_terminal_and_exits_8(self):
        t = PtyRun(self, "hidden", "Passphrase: ")
        t.expect(b"Passphrase: ")
        t.wait_echo(False)
        t.type(b"half typed")
        t.type(t.control_char(termios.VINTR))
        rc, out, err = t.finish()
        self.assertEqual(rc, 8)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"\ntesttool: signal 2 caught ... exiting\n")
        self.assertTrue(t.echo_is_on())

    def test_without_terminal_prompts_go_to_stderr_and_read_end_of_input(self):
        for cmd in (["get", "Name: "], ["hidden", "Passphrase: "],
                    ["cpr", "openfile.overwrite.okay", "Overwrite (y/N)? "]):
            with self.subTest(cmd=cmd[0]):
                proc = subprocess.run([TOOL] + cmd, input=DATA, capture_output=True,
                                      env=self.env(), cwd=self.tmp, start_new_session=True,
                                      timeout=60)
                self.assertEqual(proc.returncode, 0, proc)
                self.assertEqual(proc.stderr, cmd[-1].encode())
                fields = dict(line.split(b"=", 1) for line in proc.stdout.splitlines())
                self.assertEqual(bytes.fromhex(fields[b"answer"].decode()), b"\x04")
                self.assertEqual(bytes.fromhex(fields[b"stdin"].decode()), DATA)

    def test_yes_question_without_terminal_is_no(self):
        proc = subprocess.run([TOOL, "yes", "openfile.overwrite.okay", "Overwrite (y/N)? "],
                              input=b"yes\n", capture_output=True, env=self.env(), cwd=self.tmp,
                              start_new_session=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"yes=0\n"), proc)
        self.assertEqual(proc.stderr, b"Overwrite (y/N)? \r" + b" " * 17 + b"\r")

    def test_overwrite_question(self):
        name = self.write_file("data.asc", b"old")
        for typed, may in ((b"yes\n", 1), (b"\n", 0), (b"N\n", 0)):
            with self.subTest(typed=typed):
                t = PtyRun(self, "overwrite", name)
                t.expect(b"File `%s' exists. Overwrite (y/N)? " % name.encode())
                t.type(b"?\n")
                t.expect(HELP_OVERWRITE + b"\r\n")
                t.expect(b"Overwrite (y/N)? ")
                t.type(typed)
                rc, out, err = t.finish()
                self.assertEqual((rc, out, err), (0, b"overwrite=%d\n" % may, b""))
        # The question is not asked with --yes, --no or --batch.
        for opt, may in (("--yes", 1), ("--no", 0), ("--batch", 0)):
            with self.subTest(opt=opt):
                t = PtyRun(self, "overwrite", name, opt)
                rc, out, err = t.finish()
                self.assertEqual((rc, out, err, t.screen), (0, b"overwrite=%d\n" % may, b"", b""))
        self.assertEqual(self.read_file(name), b"old")

    def test_overwrite_question_without_terminal_is_no(self):
        name = self.write_file("data.asc", b"old")
        proc = subprocess.run([TOOL, "overwrite", name], input=b"y\n", capture_output=True,
                              env=self.env(), cwd=self.tmp, start_new_session=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"overwrite=0\n"), proc)
        self.assertEqual(proc.stderr, b"File `%s' exists. Overwrite (y/N)? \r%s\r"
                         % (name.encode(), b" " * 17))


if __name__ == "__main__":
    srlmtest.main()
