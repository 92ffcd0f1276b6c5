"""A program on a new pseudo-terminal that is its controlling terminal, for
tests that answer its prompts: standard input, output and error are pipes
(so that what goes to the terminal and what goes to the data streams can
be told apart), the test waits for a text on the terminal and types
answers.

    t = ptyrun.PtyRun(test, [srlm, "--list-packets", name], env=test.env())
    t.expect(b"Enter passphrase: ")
    t.type(b"secret\\n")
    rc, out, err = t.finish()
"""

import os
import select
import subprocess
import termios
import time


class PtyRun:
    def __init__(self, test, argv, env=None, cwd=None, stdin=b"", pass_fds=()):
        self.master, self.slave = os.openpty()
        slave_name = os.ttyname(self.slave)

        def become_terminal_owner():
            os.setsid()
            os.close(os.open(slave_name, os.O_RDWR))  # acquires the terminal

        self.proc = subprocess.Popen(
            [str(a) for a in argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, cwd=cwd or test.tmp,
            preexec_fn=become_terminal_owner, pass_fds=pass_fds)
        try:
            self.proc.stdin.write(stdin)
            self.proc.stdin.close()
        except BrokenPipeError:
            # A command that never reads its input may be gone already.
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.screen = b""   # terminal output not yet matched by expect
        self.shown = b""    # all terminal output
        test.addCleanup(self.close)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.proc.stdout.close()
        self.proc.stderr.close()

    def read_screen(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if r:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return False
            self.screen += data
            self.shown += data
            return bool(data)
        return False

    def expect(self, text, timeout=30):
        """Waits until the terminal shows `text` (after what was already
        matched) and returns the output up to it."""
        deadline = time.time() + timeout
        while text not in self.screen:
            if time.time() > deadline:
                raise AssertionError("terminal never showed %r; it showed %r" % (text, self.screen))
            if self.proc.poll() is not None and not self.read_screen(0.1):
                raise AssertionError("program ended (%r) before the terminal showed %r; it showed %r"
                                     % (self.proc.returncode, text, self.screen))
            self.read_screen(0.1)
        i = self.screen.index(text) + len(text)
        seen, self.screen = self.screen[:i], self.screen[i:]
        return seen

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_echo(self, on, timeout=30):
        deadline = time.time() + timeout
        while self.echo_is_on() != on:
            if time.time() > deadline:
                raise AssertionError("echo never became %s" % on)
            time.sleep(0.01)

    def control_char(self, index):
        return termios.tcgetattr(self.slave)[6][index]

    def type(self, data):
        os.write(self.master, data)

    def answer(self, prompt, text):
        """Waits for a hidden prompt and types the answer and a newline."""
        seen = self.expect(prompt)
        self.wait_echo(False)
        self.type(text + b"\n")
        return seen

    def finish(self, timeout=60):
        out = self.proc.stdout.read()
        err = self.proc.stderr.read()
        rc = self.proc.wait(timeout)
        while self.read_screen(0.05):
            pass
        return rc, out, err
