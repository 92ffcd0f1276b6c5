"""The keyserver client's real time limits, against servers that never
answer: a connection that is never set up ends after the connect wait
(10 s), a server that takes the request and goes quiet after the inactivity
wait (30 s), one that sends a byte every few seconds after the whole
request's limit (60 s). The three run side by side."""

import threading

import hkptest
import srlmtest
from hkptest import IVAN, BlackHole, HostileServer, stall, trickle

NET = "hkptool: can't get key from keyserver: network error"


class TimeoutTest(srlmtest.TestCase):
    def test_default_time_limits(self):
        results = {}

        def fetch(name, addr):
            results[name] = hkptest.run_tool(self, "--keyserver", addr, "fetch", IVAN[1])

        with BlackHole(True) as hole, HostileServer(stall) as quiet, \
                HostileServer(trickle(b"HTTP/1.0 200 OK\r\n\r\n", 5)) as slow:
            threads = [threading.Thread(target=fetch, args=a) for a in
                       (("connect", hole.addr), ("inactivity", quiet.addr),
                        ("request", slow.addr))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for name, low, high in (("connect", 9.5, 15), ("inactivity", 29.5, 36),
                                ("request", 59.5, 68)):
            with self.subTest(limit=name):
                r = results[name]
                self.assertEqual((r.rc, r.out_lines), (2, ["fetch %s: network error" % IVAN[1]]), r)
                self.assertEqual(r.err_lines[1:], [NET], r)
                self.assertGreaterEqual(r.seconds, low, r)
                self.assertLess(r.seconds, high, r)


if __name__ == "__main__":
    srlmtest.main()
