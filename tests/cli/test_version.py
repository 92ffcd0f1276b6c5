import srlmtest


class VersionTest(srlmtest.TestCase):
    def test_version_names_the_program(self):
        r = self.run_srlm("--version")
        self.check(r, rc=0, err=[])
        self.assertTrue(r.out.startswith(b"srlm (Sarlo) 0.9.2\n"), r)


if __name__ == "__main__":
    srlmtest.main()
