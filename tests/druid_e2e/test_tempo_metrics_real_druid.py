"""The TraceQL metrics routes under /tempo against a real Druid holding the generated spans: counts
exactly, quantiles and histogram buckets within the QuantileDuration sketch's stated error, every
answer computed from the regenerated rows. Every reply also passes testkit/tempo_schema.json and
protobuf's JSON parser, which refuses unknown keys."""

import json
import math
import urllib.parse

import pytest

from span_oracle import KINDS, SKETCH_RANK_ERROR, durations, grouped, is_error, quantile_rank_problem
from testkit.tempo_otlp import parse_metrics

KIND_NAMES = {v: k for k, v in KINDS.items()}
HOUR_S = 3600
LOW_EXPONENT, HIGH_EXPONENT = -20, 16  # the histogram's bounds: 2^e seconds


@pytest.fixture(scope="module")
def window(dataset):
    """The 24 hours up to just past the newest span, in seconds, and the rows inside them."""
    end = dataset.now_ms // 1000 + 1
    start = end - 24 * HOUR_S
    rows = [r for r in dataset.rows if start * 1000 <= r["__time"] < end * 1000]
    assert len(rows) > 1000
    return start, end, rows


def metrics(service, route, q, start, end, **params):
    target = f"/tempo/api/metrics/{route}?" + urllib.parse.urlencode(
        {"q": q, "start": start, "end": end, **params})
    reply = service.request("GET", target)
    assert reply.status == 200, (target, reply.body)
    parse_metrics(reply.body, instant=route == "query")
    return json.loads(reply.body)["series"]


def labels(series):
    return {l["key"]: next(iter(l["value"].values())) for l in series["labels"]}


def tag(row, key):
    return dict(zip(row["TagsKeys"], row["TagsValues"])).get(key, "nil")


def test_counts_per_service_and_per_step_by_status_exactly(service, window):
    start, end, rows = window
    got = {labels(s)["resource.service.name"]: s["value"] for s in metrics(
        service, "query", "{} | count_over_time() by(resource.service.name)", start, end)}
    want = {name: len(g) for name, g in grouped(rows, lambda r: r["ServiceName"]).items()}
    assert got == want and "o'brien-svc" in got

    # Steps of an hour, aligned to the epoch: 25 of them for a window that does not start on one.
    series = metrics(service, "query_range", "{} | rate() by(status)", start, end, step="1h")
    first = start // HOUR_S * HOUR_S
    steps = [(first + i * HOUR_S) * 1000 for i in range(math.ceil((end - first) / HOUR_S))]
    want = grouped(rows, lambda r: ("error" if is_error(r) else "unset",
                                    r["__time"] // (HOUR_S * 1000) * HOUR_S * 1000))
    assert sorted(labels(s)["status"] for s in series) == ["error", "unset"]
    for s in series:
        status = labels(s)["status"]
        assert [int(x["timestampMs"]) for x in s["samples"]] == steps
        for x in s["samples"]:
            # Per second of the step: the count is the rate times 3600, to the float's precision.
            count = len(want.get((status, int(x["timestampMs"])), []))
            assert round(x["value"] * HOUR_S) == count and math.isclose(x["value"], count / HOUR_S)


def test_a_filter_and_a_stored_tag_narrow_the_counts(service, window):
    start, end, rows = window
    q = '{resource.service.name = "o\'brien-svc" || kind = consumer} | count_over_time() by(span.http.method, kind)'
    got = {(labels(s)["span.http.method"], labels(s)["kind"]): s["value"]
           for s in metrics(service, "query", q, start, end)}
    picked = [r for r in rows if r["ServiceName"] == "o'brien-svc" or r["Kind"] == KINDS["consumer"]]
    want = {k: len(g) for k, g in grouped(
        picked, lambda r: (tag(r, "http.method"), KIND_NAMES.get(r["Kind"], "unspecified"))).items()}
    assert got == want and len(want) > 1


def test_a_tag_built_from_a_column_groups_as_the_view_shows_it(service, window):
    start, end, rows = window
    got = {(labels(s)["span.http.status_code"], labels(s)["span.error"]): s["value"]
           for s in metrics(service, "query", "{} | count_over_time() by(span.http.status_code, "
                            "span.error)", start, end)}

    def shown(r):
        code = str(r["StatusCode"]) if (r["StatusCode"] or 0) > 0 else tag(r, "http.status_code")
        return code, "true" if is_error(r) else "nil"

    want = {k: len(g) for k, g in grouped(rows, shown).items()}
    assert got == want and ("500", "true") in got


def test_quantiles_within_the_sketch_error(service, window):
    start, end, rows = window
    series = metrics(service, "query", "{kind = server} | quantile_over_time(duration, .5, .9, .99) "
                     "by(resource.service.name)", start, end)
    groups = grouped([r for r in rows if r["Kind"] == KINDS["server"]], lambda r: r["ServiceName"])
    assert len(series) == 3 * len(groups)
    for s in series:
        l = labels(s)
        problem = quantile_rank_problem(durations(groups[l["resource.service.name"]]), l["p"],
                                        s["value"] * 1e9)
        assert problem is None, (l, problem)


def bucket_bound(duration_ns):
    """The upper bound, in seconds, of the bucket the sketch splits a duration into."""
    seconds = duration_ns / 1e9
    for e in range(LOW_EXPONENT, HIGH_EXPONENT + 1):
        if seconds < 2.0 ** e:
            return 2.0 ** e
    return 2.0 ** (HIGH_EXPONENT + 1)


def test_histogram_buckets_within_the_sketch_error(service, window):
    start, end, rows = window
    series = metrics(service, "query", "{} | histogram_over_time(duration) by(resource.service.name)",
                     start, end)
    for name, group in grouped(rows, lambda r: r["ServiceName"]).items():
        want = {}
        for r in group:
            want[bucket_bound(r["DurationNano"])] = want.get(bucket_bound(r["DurationNano"]), 0) + 1
        got = {labels(s)["__bucket"]: s["value"] for s in series
               if labels(s)["resource.service.name"] == name}
        # The sketch's weights add up to its count exactly; each bucket, the difference of two of
        # its ranks, may be off by twice the rank error.
        assert sum(got.values()) == len(group), name
        slack = 2 * SKETCH_RANK_ERROR * len(group) + 1
        for bound in set(want) | set(got):
            assert abs(got.get(bound, 0) - want.get(bound, 0)) <= slack, (name, bound)


def test_average_minimum_and_maximum_durations_in_seconds(service, window):
    start, end, rows = window
    by_kind = grouped(rows, lambda r: KIND_NAMES.get(r["Kind"], "unspecified"))
    for fn, pick in (("avg", lambda d: sum(d) / len(d)), ("min", min), ("max", max)):
        got = {labels(s)["kind"]: s["value"] for s in metrics(
            service, "query", f"{{}} | {fn}_over_time(duration) by(kind)", start, end)}
        assert got.keys() == by_kind.keys()
        for kind, group in by_kind.items():
            assert math.isclose(got[kind], pick([r["DurationNano"] for r in group]) / 1e9,
                                rel_tol=1e-12), (fn, kind)
