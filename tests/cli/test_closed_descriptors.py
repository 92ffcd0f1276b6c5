"""Runs started with standard descriptors closed: the files the run opens
must never take their place, and using a closed stream stays a failure."""

import srlmtest

PLAIN = b"some data\n"


class ClosedDescriptorsTest(srlmtest.TestCase):
    def run_closed(self, redirections, *args, stdin=b""):
        """Runs srlm through the shell with `redirections` (such as
        "0<&- 2>&-") applied to it."""
        return self.run_srlm(*args, stdin=stdin,
                             _prefix=["sh", "-c", 'exec "$0" "$@" ' + redirections])

    def test_diagnostics_stay_out_of_the_output_file(self):
        # With standard input and error closed the input file would become
        # descriptor 0 and the output file descriptor 2, so that the note
        # "writing to `out'" went into the dearmored data.
        self.write_file("plain", PLAIN)
        r = self.run_srlm("--batch", "-o", "in.asc", "--enarmor", "plain")
        self.check(r, rc=0, out=b"", err=[])
        r = self.run_closed("0<&- 2>&-", "--batch", "-v", "-o", "out", "--dearmor", "in.asc")
        self.check(r, rc=0, out=b"")
        self.assertEqual(self.read_file("out"), PLAIN)

    def test_closed_streams_still_fail(self):
        self.write_file("plain", PLAIN)
        cases = [
            # A closed standard input reads as an error, not as no data.
            ("0<&-", ["--print-md", "MD5"], b"",
             ["srlm: [stdin]: Bad file descriptor"]),
            # A closed standard output cannot take the digests.
            (">&-", ["--print-md", "MD5", "plain"], b"",
             ["srlm: plain: Bad file descriptor"]),
        ]
        for redirections, args, out, err in cases:
            with self.subTest(redirections=redirections, args=args):
                r = self.run_closed(redirections, "--batch", *args)
                self.check(r, rc=2, out=out, err=err)


if __name__ == "__main__":
    srlmtest.main()
