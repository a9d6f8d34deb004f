"""Properties of the generated span dataset that the end-to-end suite relies on.

The suite computes its expected answers from generate()'s rows, so these
guard the data's shape: if a property breaks, expectations computed from it
would silently stop exercising the case they were written for.

Run: python3 -m pytest tests/druid_e2e/test_datagen.py
"""

import json
import unittest

from span_oracle import error_marks
from testkit import local_druid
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
            # An outgoing HTTP call is exactly a Kind '3' span with a URL and a status; the only
            # other spans with a status are the HTTP servers that traces enter at.
            if r["ExternalHttpUrl"]:
                self.assertEqual(r["Kind"], "3")
                self.assertGreaterEqual(r["StatusCode"], 200)
            elif r["StatusCode"]:
                self.assertEqual((r["Kind"], r["References"]), ("2", "[]"))
            tags = dict(zip(r["TagsKeys"], r["TagsValues"]))
            if "http.status_code" in tags:
                self.assertEqual(tags["http.status_code"], str(r["StatusCode"]))
        self.assertEqual(len({r["SpanId"] for r in self.rows}), len(self.rows))

    def test_cases_the_suite_needs_are_present(self):
        rows = self.rows
        services = {r["ServiceName"] for r in rows}
        self.assertIn("o'brien-svc", services)
        self.assertGreaterEqual(len(services), 5)
        self.assertEqual({r["Kind"] for r in rows}, {"1", "2", "3", "4", "5"})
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

    def test_errors_by_each_mark_alone_and_together(self):
        seen = {error_marks(r) for r in self.rows}
        alone = {(True, False, False), (False, True, False), (False, False, True)}
        self.assertTrue(alone <= seen, seen)
        self.assertIn((False, False, False), seen)
        self.assertTrue(any(sum(m) >= 2 for m in seen))
        # The service tables count server spans only: each mark must show among them too.
        server_marks = {error_marks(r) for r in self.rows if r["Kind"] == "2"}
        self.assertTrue(alone <= server_marks, server_marks)
        # Near misses: the right key with another value, a true of another key, a 4xx status.
        near = [r for r in self.rows if not any(error_marks(r))]
        tags = {t for r in near for t in r["Tags"]}
        self.assertTrue({"error:false", "cache.hit:true", "otel.status_code:OK",
                         "otel.status_code:UNSET", "http.status_code:404"} <= tags)
        self.assertTrue(any("error:false" in r["Tags"] and "cache.hit:true" in r["Tags"]
                            for r in near))
        self.assertTrue(any(not r["Tags"] for r in near))  # a span without tags is no error
        # Errors of every kind but internal work.
        self.assertEqual({r["Kind"] for r in self.rows if any(error_marks(r))}, {"2", "3", "5"})

    def test_tag_values_for_suggestions(self):
        promo = {}
        for r in self.rows:
            for k, v in zip(r["TagsKeys"], r["TagsValues"]):
                if k == "promo.code":
                    promo[v] = promo.get(v, 0) + 1
        self.assertGreaterEqual(len(promo), 25)  # more than a default top list holds
        counts = sorted(promo.values(), reverse=True)
        self.assertGreater(counts[0], 2 * counts[4])
        for v in ("10%OFF", "10%_OFF", "10_OFF", "100OFF", "SAVE_10", "SAVEX10", "O'CLOCK",
                  "save5", "NEW\\YEAR", "VIP:GOLD"):
            self.assertIn(v, promo)
        self.assertEqual({r["ServiceName"] for r in self.rows if "promo.code" in r["TagsKeys"]},
                         {"cart", "checkout"})
        keys = {k for r in self.rows for k in r["TagsKeys"]}
        self.assertTrue({"db.name", "db_name", "o'brien.shard"} <= keys)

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
        # Orders of old traces consumed in the last day: one trace, spans days apart.
        by_trace = {}
        for r in self.rows:
            by_trace.setdefault(r["TraceId"], []).append(r)
        late = [rs for rs in by_trace.values()
                if min(r["__time"] for r in rs) < NOW - 2 * DAY
                and any(r["__time"] > NOW - DAY for r in rs)]
        self.assertTrue(late)
        self.assertTrue(all(r["Kind"] == "5" for rs in late for r in rs
                            if r["__time"] > NOW - DAY and r["Name"] == "orders process"))

    def test_duration_tail_is_heavy(self):
        d = sorted(r["DurationNano"] for r in self.rows)
        p50, p99 = d[len(d) // 2], d[int(len(d) * 0.99)]
        self.assertGreater(p99, 10 * p50)

    def test_digest_tells_rows_apart(self):
        rows = gen.generate(50, seed=7, now_ms=NOW)
        self.assertEqual(gen.digest(rows), gen.digest(self.rows[:50]))
        changed = [dict(r) for r in rows]
        changed[49]["DurationNano"] += 1
        self.assertNotEqual(gen.digest(changed), gen.digest(rows))
        self.assertNotEqual(gen.digest(rows[:49]), gen.digest(rows))

    def test_cli_writes_the_same_rows(self):
        import io
        import contextlib
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            gen.main(["--spans", "50", "--seed", "7", "--now", str(NOW)])
        self.assertEqual([json.loads(l) for l in out.getvalue().splitlines()], self.rows[:50])


class DatasetRecord(unittest.TestCase):
    """The record ingestion leaves beside a load decides whether --if-needed reloads: any other
    generator than the one that made the loaded rows must reload them."""

    def test_a_load_matches_only_the_generator_and_arguments_it_came_from(self):
        rows = gen.generate(40, seed=7, now_ms=NOW)
        record = local_druid.dataset_record(rows, 40, 7, NOW)
        self.assertEqual(record["generator_version"], gen.GENERATOR_VERSION)
        self.assertIsNone(local_druid.record_mismatch(record, 40, 7, NOW))
        self.assertIsNone(local_druid.record_mismatch(record, rows=rows))
        other_rows = [dict(r) for r in rows]
        other_rows[0]["Kind"] = "4"
        stale = [
            ("written before versions were recorded",
             {k: v for k, v in record.items() if k != "generator_version"}, {}, "version"),
            ("an earlier version", dict(record, generator_version=gen.GENERATOR_VERSION - 1), {},
             "version"),
            ("other spans wanted", record, dict(spans_count=41), "spans"),
            ("another seed wanted", record, dict(seed=8), "seed"),
            ("another now wanted", record, dict(now_ms=NOW + 1), "now_ms"),
            ("the generator changed without a bump", record, dict(rows=other_rows),
             "GENERATOR_VERSION"),
            ("rows of another generator loaded", dict(record, rows_sha256=gen.digest(other_rows)),
             {}, "GENERATOR_VERSION"),
        ]
        for label, rec, wanted, word in stale:
            with self.subTest(label):
                why = local_druid.record_mismatch(rec, **wanted)
                self.assertIsNotNone(why)
                self.assertIn(word, why)


if __name__ == "__main__":
    unittest.main()
