"""Properties of the generated span dataset that the end-to-end suite relies on.

The suite computes its expected answers from generate()'s rows, so these
guard the data's shape: if a property breaks, expectations computed from it
would silently stop exercising the case they were written for.

Run: python3 -m pytest tests/druid_e2e/test_datagen.py
"""

import json
import unittest

from testkit import spans as gen

NOW = 1_797_740_000_000
DAY = 24 * 3600 * 1000


class GeneratedSpans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = gen.generate(5000, seed=7, now_ms=NOW)

    def test_size_and_determinism(self):
        for n in (0, 1, 37, 5000):
            self.assertEqual(len(gen.generate(n, seed=7, now_ms=NOW)), n)
        self.assertEqual(gen.generate(300, seed=7, now_ms=NOW), self.rows[:300])
        self.assertNotEqual(gen.generate(300, seed=8, now_ms=NOW), self.rows[:300])
        with self.assertRaises(ValueError):
            gen.generate(-1)

    def test_row_shape(self):
        for r in self.rows:
            self.assertEqual(tuple(r), gen.COLUMNS)
            self.assertIsInstance(r["__time"], int)
            self.assertIsInstance(r["DurationNano"], int)
            self.assertIsInstance(r["StatusCode"], int)
            self.assertEqual(len(r["TagsKeys"]), len(r["TagsValues"]))
            self.assertEqual(r["Tags"], ["%s:%s" % kv for kv in zip(r["TagsKeys"], r["TagsValues"])])
            self.assertEqual(len(set(r["TagsKeys"])), len(r["TagsKeys"]), "a key twice in one span")
            self.assertIsInstance(json.loads(r["References"]), list)
            # An outgoing HTTP call is exactly a Kind '3' span with a URL and a status.
            if r["ExternalHttpUrl"]:
                self.assertEqual(r["Kind"], "3")
                self.assertGreaterEqual(r["StatusCode"], 200)
            else:
                self.assertEqual(r["StatusCode"], 0)
        self.assertEqual(len({r["SpanId"] for r in self.rows}), len(self.rows))

    def test_cases_the_suite_needs_are_present(self):
        rows = self.rows
        services = {r["ServiceName"] for r in rows}
        self.assertIn("o'brien-svc", services)
        self.assertGreaterEqual(len(services), 5)
        self.assertEqual({r["Kind"] for r in rows}, {"1", "2", "3"})
        statuses = {r["StatusCode"] for r in rows if r["ExternalHttpUrl"]}
        self.assertTrue({499, 500}.issubset(statuses))
        self.assertTrue(any(s > 500 for s in statuses))
        self.assertTrue(any(r["Kind"] == "3" and not r["ExternalHttpUrl"] for r in rows))
        tag_counts = {len(r["TagsKeys"]) for r in rows}
        self.assertTrue({0, 1}.issubset(tag_counts) and max(tag_counts) >= 2)
        self.assertTrue(any(":" in v for r in rows for v in r["TagsValues"]))
        values = {v for r in rows for v in r["TagsValues"]}
        self.assertTrue({"Error", "stderr"}.issubset(values))
        for svc in services:
            ops = {r["Name"] for r in rows if r["ServiceName"] == svc and r["Kind"] == "2"}
            self.assertGreaterEqual(len(ops), 2, svc)

    def test_times(self):
        recent = [r for r in self.rows if r["__time"] > NOW - DAY]
        old = [r for r in self.rows if r["__time"] <= NOW - DAY]
        self.assertGreater(len(recent), 0.8 * len(self.rows))
        self.assertTrue(old and all(r["__time"] < NOW - 2 * DAY for r in old))
        self.assertTrue(all(r["__time"] < NOW for r in self.rows))
        # Recent spans cover most hours of the last day, so per-hour buckets
        # are not all crowded into a few.
        hours = {(NOW - r["__time"]) // 3_600_000 for r in recent}
        self.assertGreaterEqual(len(hours), 20)
        # The service seen only in old spans tests that the services list ignores time.
        self.assertTrue(old and {r["ServiceName"] for r in old} - {r["ServiceName"] for r in recent})

    def test_duration_tail_is_heavy(self):
        d = sorted(r["DurationNano"] for r in self.rows)
        p50, p99 = d[len(d) // 2], d[int(len(d) * 0.99)]
        self.assertGreater(p99, 10 * p50)

    def test_cli_writes_the_same_rows(self):
        import io
        import contextlib
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            gen.main(["--spans", "50", "--seed", "7", "--now", str(NOW)])
        self.assertEqual([json.loads(l) for l in out.getvalue().splitlines()], self.rows[:50])


if __name__ == "__main__":
    unittest.main()
