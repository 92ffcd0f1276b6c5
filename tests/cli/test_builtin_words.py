"""The parser's built-in words: --help (-h, -?), --version, --warranty and
--dump-options, with the exact layouts."""

import os
import stat

import srlmtest

VERSION = (
    b"srlm (Sarlo) 0.9.2\n"
    b"Copyright (C) 2026 the srlm developers\n"
    b"This program comes with ABSOLUTELY NO WARRANTY.\n"
    b"It is free software, and you may redistribute it under\n"
    b"the conditions stated in the file COPYING.\n"
    b"\nSupported algorithms:\n"
    # The lists of the algorithm registries, in the order of their numbers.
    b"Cipher: 3DES, CAST5, BLOWFISH, BLOWFISH160\n"
    b"Pubkey: ELG-E, DSA, ELG\n"
    b"Hash: MD5, SHA1, RIPEMD160\n"
)


def help_line(left, text):
    # The widest visible entry is "update-trustdb [NAMES]" (14 + 1 + 7 = 22
    # characters), so the help texts start in column 22 + 10 = 32.
    return (left.ljust(32) + text + "\n").encode()


HELP = (
    VERSION + b"\n"
    + b"Syntax: srlm [options] [files]\nSarlo maintenance utility\n\n"
    + b"Commands:\n \n"
    + help_line("     --list-keys", "list keys")
    + help_line("     --list-sigs", "list keys and signatures")
    + help_line("     --check-sigs", "check key signatures")
    + help_line("     --fingerprint", "list keys and fingerprints")
    + help_line("     --list-secret-keys", "list secret keys")
    + help_line("     --delete-key", "remove key from the public keyring")
    + help_line("     --export", "export keys")
    + help_line("     --send-keys", "export keys to a key server")
    + help_line("     --import", "import/merge keys")
    + help_line("     --list-packets", "list only the sequence of packets")
    + help_line("     --export-ownertrust", "export the ownertrust values")
    + help_line("     --import-ownertrust", "import ownertrust values")
    + b"     --update-trustdb [NAMES]   update the trust database\n"
    + help_line("     --check-trustdb [NAMES]", "check the trust database")
    + help_line("     --fix-trustdb", "fix a corrupted trust database")
    + help_line("     --dearmor", "De-Armor a file or stdin")
    + help_line("     --enarmor", "En-Armor a file or stdin")
    + help_line("     --print-md algo [files]", "print message digests")
    + help_line("     --print-mds", "print all message digests")
    + b"\nOptions:\n \n"
    + help_line(" -a, --armor", "create ascii armored output")
    + help_line(" -o, --output", "use as output file")
    + help_line(" -v, --verbose", "verbose")
    + help_line(" -q, --quiet", "be somewhat more quiet")
    + help_line("     --force-v3-sigs", "force v3 signatures")
    + help_line("     --batch", "batch mode: never ask")
    + help_line("     --yes", "assume yes on most questions")
    + help_line("     --no", "assume no on most questions")
    + help_line("     --keyring", "add this keyring to the list of keyrings")
    + help_line("     --secret-keyring", "add this secret keyring to the list")
    + help_line("     --default-key NAME", "use NAME as default secret key")
    + help_line("     --keyserver HOST", "use this keyserver to lookup keys")
    + help_line("     --charset NAME", "set terminal charset to NAME")
    + help_line("     --options", "read options from file")
    + help_line("     --debug", "set debugging flags")
    + help_line("     --debug-all", "enable full debugging")
    + help_line("     --status-fd FD", "write status info to this FD")
    + help_line("     --no-comment", "do not write comment packets")
    + help_line("     --completes-needed", "(default is 1)")
    + help_line("     --marginals-needed", "(default is 3)")
    + help_line("     --trusted-key KEYID", "ulimately trust this key")
    + help_line("     --load-extension FILE", "load extension module FILE")
    + help_line("     --rfc1991", "emulate the mode described in RFC1991")
    + help_line("     --s2k-mode N", "use passphrase mode N")
    + help_line("     --s2k-digest-algo NAME", "use message digest algorithm NAME for passphrases")
    + help_line("     --s2k-cipher-algo NAME", "use cipher algorithm NAME for passphrases")
    + b"\nPlease report bugs to <https://srlm.example.org/bugs/>.\n"
)

# Every entry with a long name, in table order.
DUMP_NAMES = """
list-keys list-sigs check-sigs fingerprint list-secret-keys delete-key export
send-keys export-all export-secret-keys import fast-import list-packets
export-ownertrust import-ownertrust update-trustdb check-trustdb fix-trustdb
dearmor enarmor print-md print-mds gen-prime gen-random
armor output verbose quiet force-v3-sigs batch yes no keyring secret-keyring
default-key keyserver charset options debug debug-all status-fd no-comment
completes-needed marginals-needed max-cert-depth trusted-key load-extension
rfc1991 s2k-mode s2k-digest-algo s2k-cipher-algo cipher-algo digest-algo
compress-algo list-ownertrust list-trustdb list-trust-path delete-secret-key
quick-random no-verbose trustdb-name no-secmem-warning no-armor
no-default-keyring no-greeting no-options homedir no-batch with-colons
list-key list-sig check-sig skip-verify compress-keys compress-sigs
always-trust emulate-checksum-bug run-as-shm-coprocess set-filename comment
not-dash-escaped escape-from-lines lock-once
""".split()

WARRANTY = b"""\
This program is free software; you can redistribute it and/or modify
it under the terms of the GNU General Public License as published by
the Free Software Foundation; either version 3 of the License, or
(at your option) any later version.

This program is distributed in the hope that it will be useful,
but WITHOUT ANY WARRANTY; without even the implied warranty of
MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
GNU General Public License for more details.

You should have received a copy of the GNU General Public License
along with this program; if not, see <https://www.gnu.org/licenses/>.
"""


class BuiltinWordsTest(srlmtest.TestCase):
    def test_help_layout(self):
        for word in ("--help", "-h", "-?", "-vh", "--help=x"):
            with self.subTest(word=word):
                r = self.run_srlm(word)
                self.check(r, rc=0, out=HELP, err=[])

    def test_help_acts_before_the_option_file_and_other_errors(self):
        self.write_file(os.path.join(self.sarlohome, "options"), "nonsense line\n")
        r = self.run_srlm("--compress-algo", "9", "--help", "--no-such-option")
        self.check(r, rc=0, out=HELP, err=[])

    def test_version(self):
        r = self.run_srlm("--version")
        self.check(r, rc=0, out=VERSION, err=[])

    def test_version_is_read_in_the_second_pass(self):
        # Errors before --version on the command line come first.
        r = self.run_srlm("--no-such-option", "--version")
        self.check(r, rc=2, out=b"", err=['srlm: Invalid option "--no-such-option"'])
        # An option file error is reported, then --version still acts.
        self.write_file(os.path.join(self.sarlohome, "options"), "nonsense\n")
        r = self.run_srlm("--version")
        self.check(r, rc=0, out=VERSION,
                   err=["srlm: %s/options:1: invalid option" % self.sarlohome])

    def test_abbreviations_of_version_and_help_are_no_builtins(self):
        # --ver is the unique prefix of verbose; --vers and --he are nothing.
        r = self.run_srlm("--vers")
        self.check(r, rc=2, out=b"", err=['srlm: Invalid option "--vers"'])
        r = self.run_srlm("--he")
        self.check(r, rc=2, out=b"", err=['srlm: Invalid option "--he"'])

    def test_warranty(self):
        r = self.run_srlm("--warranty")
        self.check(r, rc=0, out=WARRANTY, err=[])

    def test_dump_options(self):
        self.assertEqual(len(DUMP_NAMES), 83)
        r = self.run_srlm("--dump-options")
        expect = b"".join(b"--" + n.encode() + b"\n" for n in DUMP_NAMES)
        self.check(r, rc=0, out=expect, err=[])

    def test_builtins_are_plain_arguments_after_the_options(self):
        r = self.run_srlm("--batch", "file", "--help")
        self.check(r, rc=2, out=b"", err=["usage: srlm [options] [filename]"])

    def test_output_that_cannot_be_written_is_a_failure(self):
        # Opened for writing only when it is the device, never created.
        if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
            self.skipTest("no /dev/full device")
        for word in ("--help", "--version", "--warranty", "--dump-options"):
            with self.subTest(word=word), open("/dev/full", "r+b") as full:
                r = self.run_srlm(word, stdout=full)
                self.check(r, rc=2, err=[
                    "srlm: [stdout]: write error: No space left on device"])


if __name__ == "__main__":
    srlmtest.main()
