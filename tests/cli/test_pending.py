"""Commands whose subsystems are not built yet say so and fail (exit code
2), never succeed silently. Whoever builds a command deletes its case."""

import srlmtest


class PendingTest(srlmtest.TestCase):
    def test_pending_commands_name_themselves(self):
        cases = [
            (["--delete-key", "bob"], ["srlm: --delete-key is not yet available",
                                       "srlm: bob: delete key failed: not supported"]),
            (["--delete-secret-key", "bob"],
             ["srlm: --delete-secret-key is not yet available",
              "srlm: bob: delete key failed: not supported"]),
            (["--export", "a"], ["srlm: --export is not yet available"]),
            (["--export-all"], ["srlm: --export-all is not yet available"]),
            (["--keyserver", "h", "--send-keys", "a"],
             ["srlm: export_public_keys_to is not yet available"]),
            (["--export-secret-keys"], ["srlm: --export-secret-keys is not yet available"]),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=2, out=b"", err=lines)


if __name__ == "__main__":
    srlmtest.main()
