"""Keeps the key lookup and key-signature fixtures true.

tests/data/getkey is regenerated octet for octet by its maker, the
fingerprints sq reports for it are the ones its README and the unit tests
use, and tests/data/verdicts.txt is what make_verdicts.py derives from the
sets' facts.json today.
"""

import filecmp
import os
import re
import subprocess
import tempfile
import unittest

import srlmtest

SCRIPTS = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures")
DATA = srlmtest.TEST_DATA
PY = "/usr/bin/python3"

FINGERPRINTS = {
    "jx7.pgp": ["AAF71A3CCE7140779437BBB20BC7DE3F8A47EC40",
                "958318933C92CB6B9DDDDA1B60980F7973351598"],
    "expiry.pgp": ["60EF7F7AC254FA7A65AAF497996D6FCDCC6598F6",
                   "E4F36A88C255D12CA5B0B4459962F7CE44535279",
                   "6BE0E8D6A39C634AA299F97FE46E035D53DE17E3",
                   "0EBD1B959D7514614320195CAFF512995FDE74FD",
                   "73F726205273BA0FB942360843ACA996C40CBF3E"],
    "longuid.pgp": ["DDE1E1B87CD6EA33D3DAC0A89C23A14CE21105B2"],
}


class GetkeyFixtures(unittest.TestCase):
    def test_regenerated_octet_for_octet(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([PY, os.path.join(SCRIPTS, "make_getkey.py"), tmp], check=True)
            for name in ("jx7.pgp", "expiry.pgp", "longuid.pgp", "elg-sign.pgp"):
                self.assertTrue(filecmp.cmp(os.path.join(tmp, name),
                                            os.path.join(DATA, "getkey", name), shallow=False),
                                name)

    def test_verdicts_follow_from_the_facts(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "verdicts.txt")
            subprocess.run([PY, os.path.join(SCRIPTS, "make_verdicts.py"), DATA, out],
                           check=True)
            with open(out) as a, open(os.path.join(DATA, "verdicts.txt")) as b:
                self.assertEqual(a.read(), b.read())

    def test_sq_reports_the_fingerprints(self):
        for name, want in FINGERPRINTS.items():
            r = subprocess.run(["faketime", "2005-12-01 00:00:00", "sq", "inspect",
                                os.path.join(DATA, "getkey", name)],
                               capture_output=True, text=True, check=True)
            got = re.findall(r"(?:Fingerprint|Subkey): ([0-9A-F]{40})", r.stdout)
            self.assertEqual(got, want, name)


if __name__ == "__main__":
    srlmtest.main()
