"""Every route against a real Druid holding the generated spans.

Each expectation is computed from the regenerated rows (span_oracle.py), never from Druid, so a
wrong statement, filter, bucket rule or reshaping shows up as a wrong number. Counts are exact;
sketch percentiles are checked by their rank among the exact durations; averages and rates to
32-bit precision. The time range ends exactly on a span's start, so the inclusive SQL bounds and
the half-open native intervals are both put to the test.
"""

import datetime
import json
import re
import urllib.parse

import pytest

from span_oracle import (DAY_MS, KINDS, bucket_of, close, durations, f32, grouped, in_interval,
                         in_sql_range, error_marks, is_error, last_day_bounds, mean, ms_to_ns,
                         quantile_rank_problem, scan_row, span_matches, tag_counts,
                         tag_value_counts)

HOUR_MS = 3600 * 1000
SPAN_COLUMNS = ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind", "DurationNano",
                "TagsKeys", "TagsValues"]
TRACE_COLUMNS = SPAN_COLUMNS + ["References"]
QUERY_FAILED = "Something went wrong in druid query"
# A range years before any segment.
EMPTY_RANGE = "start=978307200000000000&end=978393600000000000"  # 2001-01-01, one day


def get(service, target):
    reply = service.request("GET", target)
    assert reply.status == 200, (target, reply.body)
    return json.loads(reply.body)


def quantile_problems(label, values, answers):
    """Rank problems of the {fraction: answer} estimates of one group's durations."""
    return [f"{label}: {p}" for q, a in answers.items()
            if (p := quantile_rank_problem(values, q, a))]


def events_of(batches, columns):
    assert all(b["columns"] == columns for b in batches)
    return [e for b in batches for e in b["events"]]


def clock_ms():
    """Now, in epoch milliseconds: the broker runs on this machine and reads the same clock."""
    return int(datetime.datetime.now(datetime.timezone.utc).timestamp() * 1000)


# ---- service catalogue --------------------------------------------------------------------------

def test_services_list_holds_every_service_of_any_age(service, dataset):
    got = get(service, "/api/v1/services/list")
    assert len(got) == len(set(got))
    assert set(got) == {r["ServiceName"] for r in dataset.rows}
    assert "legacy-batch" in got  # it only has spans several days old


@pytest.mark.parametrize("name,kind", [
    ("frontend", None),
    ("o'brien-svc", None),  # the quote travels raw in the path and into a SQL literal
    ("legacy-batch", None),  # only old spans: nothing in the last day
    ("nosuch", None),
    # One kind of span: checkout serves, calls, works and publishes; payments also consumes.
    ("checkout", "producer"),
    ("payments", "consumer"),
    ("checkout", "server"),
    ("frontend", "client"),
    ("frontend", "internal"),
    ("o'brien-svc", "producer"),  # it publishes nothing
])
def test_operations_of_the_last_day(service, dataset, name, kind):
    query = f"?spanKind={kind}" if kind else ""
    before = clock_ms()
    got = get(service, f"/api/v1/service/{name}/operations{query}")
    after = clock_ms()
    at_least, at_most = last_day_bounds(
        [r for r in dataset.rows if r["ServiceName"] == name and span_matches(r, kind=kind)],
        before, after, lambda rows: {r["Name"] for r in rows})
    assert len(got) == len(set(got))
    assert at_least <= set(got) <= at_most
    if name == "frontend" and not kind:  # the names of its client and internal spans count too
        assert {"GET /", "call cart", "HTTP GET", "render"} <= set(got)


@pytest.mark.parametrize("query,name", [("", ""), ("?service=o%27brien-svc", "o'brien-svc")])
def test_tag_keys_of_the_last_day_with_their_span_counts(service, dataset, query, name):
    before = clock_ms()
    got = get(service, "/api/v1/tags" + query)
    after = clock_ms()
    rows = [r for r in dataset.rows if not name or r["ServiceName"] == name]
    at_least, at_most = last_day_bounds(rows, before, after, tag_counts)
    counts = {i["tagKeys"]: i["tagCount"] for i in got}
    assert len(counts) == len(got) and set(at_least) <= set(counts) <= set(at_most)
    assert [i["tagCount"] for i in got] == sorted(counts.values(), reverse=True)
    for key, count in counts.items():
        assert at_least.get(key, 0) <= count <= at_most[key], key


def like_pattern_matches(prefix, value):
    """Whether `value` starts with `prefix` read as a SQL LIKE pattern (% and _ as wildcards)."""
    rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in prefix)
    return re.match(rx, value, re.S) is not None


PROMO = "promo.code"  # about thirty values of cart and checkout servers, of very different counts
TAG_VALUES = [
    dict(id="the top 20 by default", key=PROMO, cut=True),
    dict(id="limit 5", key=PROMO, limit=5, cut=True),
    dict(id="limit 1000: every value", key=PROMO, limit=1000),
    dict(id="one service", key=PROMO, service="cart"),
    # Each prefix with % or _ matches fewer values taken literally than as a LIKE pattern.
    dict(id="prefix with %", key=PROMO, prefix="10%", literal=True),
    dict(id="prefix with _", key=PROMO, prefix="10_", literal=True),
    dict(id="prefix with % and _", key=PROMO, prefix="10%_", literal=True),
    dict(id="prefix with _ after letters", key=PROMO, prefix="SAVE_", literal=True),
    dict(id="prefix with a quote", key=PROMO, prefix="O'"),
    dict(id="prefix with a backslash", key=PROMO, prefix="NEW\\"),
    dict(id="prefix with a colon", key=PROMO, prefix="VIP:"),
    dict(id="prefix in its own letter case", key=PROMO, prefix="save", cased=True),
    dict(id="prefix of no value", key=PROMO, prefix="ZZ", empty=True),
    # db_name read as a LIKE pattern would take in db.name too.
    dict(id="key with _", key="db_name"),
    dict(id="key and service with a quote", key="o'brien.shard", service="o'brien-svc"),
    # The range ends on a frontend server span, which carries span.kind: the end counts.
    dict(id="the end bound counts", key="span.kind", service="frontend", end_bound=True),
    dict(id="no such key", key="nosuch", empty=True),
]


@pytest.mark.parametrize("case", TAG_VALUES, ids=[c["id"] for c in TAG_VALUES])
def test_tag_values_most_frequent_first(service, dataset, anchors, case):
    key, name, prefix = case["key"], case.get("service", ""), case.get("prefix", "")
    rows = [r for r in dataset.rows if (not name or r["ServiceName"] == name)
            and in_sql_range(r, anchors.start_ms, anchors.end_ms)]
    counts = tag_value_counts(rows, key, prefix)
    assert bool(counts) != case.get("empty", False), counts
    every = tag_value_counts(rows, key)
    if case.get("literal"):
        assert {v for v in every if like_pattern_matches(prefix, v)} > set(counts)
    if case.get("cased"):
        assert {v for v in every if v.lower().startswith(prefix.lower())} > set(counts)
    if case.get("end_bound"):
        assert any(r["__time"] == anchors.end_ms and key in r["TagsKeys"] for r in rows)
    limit = case.get("limit", 20)
    if case.get("cut"):
        assert len(counts) > limit, "the limit cuts nothing"
    params = {k: case[k] for k in ("key", "service", "prefix", "limit") if k in case}
    got = get(service, f"/api/v1/tags/values?{anchors.range}&{urllib.parse.urlencode(params)}")
    check_top_values(got, counts, limit)


def check_top_values(got, counts, limit):
    """`got` lists the `limit` most frequent values with their counts, most frequent first; of
    values tied at the cut, any may be listed."""
    assert all(set(i) == {"value", "count"} for i in got), got
    assert len({i["value"] for i in got}) == len(got)
    assert [i["count"] for i in got] == sorted(counts.values(), reverse=True)[:limit]
    assert all(counts.get(i["value"]) == i["count"] for i in got), (got, counts)


def test_tag_values_of_the_last_day_by_default(service, dataset):
    before = clock_ms()
    got = get(service, f"/api/v1/tags/values?key={PROMO}&limit=1000")
    after = clock_ms()
    at_least, at_most = last_day_bounds(dataset.rows, before, after,
                                        lambda rows: tag_value_counts(rows, PROMO))
    counts = {i["value"]: i["count"] for i in got}
    assert len(counts) == len(got) and set(at_least) <= set(counts) <= set(at_most)
    assert [i["count"] for i in got] == sorted(counts.values(), reverse=True)
    for value, count in counts.items():
        assert at_least.get(value, 0) <= count <= at_most[value], value
    # Only the last day: the old spans' values are not counted.
    assert sum(counts.values()) < sum(tag_value_counts(dataset.rows, PROMO).values())


# ---- services, overview, top endpoints ----------------------------------------------------------

def serving(request, count_errors):
    """The service that counts errors (CountErrors=true), or the one with the default."""
    return request.getfixturevalue("counting_service" if count_errors else "service")


def error_counts(rows, count_errors, divisor):
    """numErrors and errorRate as a service table gives them: zeros unless errors are counted."""
    n = sum(1 for r in rows if is_error(r)) if count_errors else 0
    return n, f32(f32(n) / f32(divisor))


@pytest.mark.parametrize("count_errors", [False, True], ids=["errors not counted", "CountErrors"])
def test_services_per_service_calls_durations_and_rates(request, dataset, anchors, count_errors):
    got = get(serving(request, count_errors), f"/api/v1/services?{anchors.range}")
    servers = [r for r in dataset.rows
               if r["Kind"] == "2" and in_sql_range(r, anchors.start_ms, anchors.end_ms)]
    assert any(r["__time"] == anchors.end_ms for r in servers)  # the end bound counts
    per_service = grouped(servers, lambda r: r["ServiceName"])
    period = anchors.end_ms // 1000 - anchors.start_ms // 1000
    assert sorted(i["serviceName"] for i in got) == sorted(per_service)
    assert [i["p99"] for i in got] == sorted((i["p99"] for i in got), reverse=True)
    problems = []
    for item in got:
        spans = per_service[item["serviceName"]]
        n, label = len(spans), item["serviceName"]
        assert item["numCalls"] == n, label
        assert close(item["avgDuration"], mean([r["DurationNano"] for r in spans])), label
        assert f32(item["callRate"]) == f32(f32(n) / f32(period)), label
        assert (item["numErrors"], f32(item["errorRate"])) == \
            error_counts(spans, count_errors, period), label
        problems += quantile_problems(label, durations(spans), {0.99: item["p99"]})
    assert not problems, "\n".join(problems)
    if count_errors:  # every service has errors among its server spans here, but not only errors
        assert all(0 < i["numErrors"] < i["numCalls"] for i in got)


@pytest.mark.parametrize("name,step,count_errors", [
    # PT90M: buckets that do not divide an hour, still aligned to the epoch.
    ("frontend", 5400, False),
    ("frontend", 5400, True),
    # Ten-minute buckets of a name with a quote: some with errors, some without.
    ("o'brien-svc", 600, True),
], ids=["errors not counted", "CountErrors", "CountErrors, a quote in the name"])
def test_service_overview_buckets(request, dataset, anchors, name, step, count_errors):
    got = get(serving(request, count_errors), f"/api/v1/service/overview?{anchors.range}"
              f"&step={step}&service={urllib.parse.quote(name)}")
    spans = [r for r in dataset.rows if r["ServiceName"] == name and r["Kind"] == "2"
             and in_sql_range(r, anchors.start_ms, anchors.end_ms)]
    buckets = grouped(spans, lambda r: ms_to_ns(bucket_of(r["__time"], step * 1000)))
    assert sorted(i["timestamp"] for i in got) == sorted(buckets)
    if count_errors:
        assert any(map(is_error, spans)), "no error to count"
    problems = []
    for item in got:
        rows = buckets[item["timestamp"]]
        n = len(rows)
        assert "time" not in item
        assert item["numCalls"] == n
        assert (item["numErrors"], f32(item["errorRate"])) == \
            error_counts(rows, count_errors, step), item["timestamp"]
        assert f32(item["callRate"]) == f32(f32(n) / f32(step))
        problems += quantile_problems(
            item["timestamp"], durations(rows),
            {0.5: item["p50"], 0.9: item["p90"], 0.99: item["p99"]})
    assert not problems, "\n".join(problems)


def test_top_endpoints_of_a_service_with_a_quote(service, dataset, anchors):
    got = get(service,
              f"/api/v1/service/top_endpoints?{anchors.range}&service=o%27brien-svc")
    per_name = grouped([r for r in dataset.rows
                        if r["ServiceName"] == "o'brien-svc" and r["Kind"] == "2"
                        and in_sql_range(r, anchors.start_ms, anchors.end_ms)],
                       lambda r: r["Name"])
    assert sorted(i["name"] for i in got) == sorted(per_name) == ["Lookup 'quoted'", "Sync"]
    problems = []
    for item in got:
        rows = per_name[item["name"]]
        assert item["numCalls"] == len(rows), item["name"]
        problems += quantile_problems(
            item["name"], durations(rows),
            {0.5: item["p50"], 0.9: item["p90"], 0.99: item["p99"]})
    assert not problems, "\n".join(problems)


# ---- external calls -----------------------------------------------------------------------------

def test_external_calls_average_durations_and_errors_per_url(service, dataset, anchors):
    step = 3600
    query = f"{anchors.range}&step={step}&service=checkout"
    calls = [r for r in dataset.rows
             if r["ServiceName"] == "checkout" and r["Kind"] == "3" and r["ExternalHttpUrl"]
             and in_sql_range(r, anchors.start_ms, anchors.end_ms)]
    assert any(r["Kind"] == "3" and not r["ExternalHttpUrl"] and r["ServiceName"] == "checkout"
               for r in dataset.rows)  # database calls exist, and must not count

    def per_bucket_and_url(rows):
        return grouped(rows, lambda r: (ms_to_ns(bucket_of(r["__time"], step * 1000)),
                                        r["ExternalHttpUrl"]))

    def rate(n):
        return f32(f32(n) / f32(step))

    every = per_bucket_and_url(calls)
    external = get(service, f"/api/v1/service/external?{query}")
    got = {(i["timestamp"], i["externalHttpUrl"]): i for i in external}
    assert len(got) == len(external) and set(got) == set(every)
    for key, item in got.items():
        rows = every[key]
        assert item["numCalls"] == len(rows), key
        assert f32(item["callRate"]) == rate(len(rows)), key
        assert close(item["avgDuration"], mean([r["DurationNano"] for r in rows])), key

    # The same rows, but each carries only its average: compare per bucket, as sorted lists.
    averages = get(service, f"/api/v1/service/externalAvgDuration?{query}")
    assert all(set(i) == {"timestamp", "avgDuration"} for i in averages)
    got_avg = sorted((i["timestamp"], i["avgDuration"]) for i in averages)
    want_avg = sorted((ts, mean([r["DurationNano"] for r in rows]))
                      for (ts, _), rows in every.items())
    assert [ts for ts, _ in got_avg] == [ts for ts, _ in want_avg]
    assert all(close(g, w) for (_, g), (_, w) in zip(got_avg, want_avg))

    failed = per_bucket_and_url([r for r in calls if r["StatusCode"] >= 500])
    assert failed and any(r["StatusCode"] == 499 for r in calls)  # 499 is not a failure
    errors = get(service, f"/api/v1/service/externalErrors?{query}")
    assert sorted((i["timestamp"], i["externalHttpUrl"], i["numCalls"]) for i in errors) == \
        sorted((ts, url, len(rows)) for (ts, url), rows in failed.items())
    assert all(f32(i["callRate"]) == rate(i["numCalls"]) and "avgDuration" not in i
               for i in errors)


# ---- usage --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,step,days_back", [
    ("", 86400, 7),  # PT24H over a week: the old spans too
    ("o'brien-svc", 3600, None),  # PT1H over the anchors' range
], ids=["all services daily", "one service hourly"])
def test_usage_counts_every_span_per_bucket(service, dataset, anchors, name, step, days_back):
    start_ms = dataset.now_ms - days_back * DAY_MS if days_back else anchors.start_ms
    target = (f"/api/v1/usage?start={ms_to_ns(start_ms)}&end={ms_to_ns(anchors.end_ms)}"
              f"&step={step}&service={urllib.parse.quote(name)}")
    got = get(service, target)
    rows = [r for r in dataset.rows if (not name or r["ServiceName"] == name)
            and in_sql_range(r, start_ms, anchors.end_ms)]
    want = {ms_to_ns(b): len(rs)
            for b, rs in grouped(rows, lambda r: bucket_of(r["__time"], step * 1000)).items()}
    assert len(got) == len(want)
    assert {i["timestamp"]: i["count"] for i in got} == want


# ---- trace lookup -------------------------------------------------------------------------------

def traces(dataset):
    return grouped(dataset.rows, lambda r: r["TraceId"])


@pytest.mark.parametrize("pick", ["largest recent", "largest old", "unknown"])
def test_trace_lookup_returns_every_span_of_the_trace(service, dataset, pick):
    by_trace = traces(dataset)
    old = dataset.now_ms - 2 * DAY_MS
    candidates = {
        "largest recent": [t for t, rs in by_trace.items() if rs[0]["__time"] > old],
        "largest old": [t for t, rs in by_trace.items() if rs[0]["__time"] < old],
        "unknown": [],
    }[pick]
    trace_id = max(candidates, key=lambda t: len(by_trace[t])) if candidates else "0" * 32
    batches = get(service, f"/api/v1/traces/{trace_id}")
    events = events_of(batches, TRACE_COLUMNS)
    want = [scan_row(r, TRACE_COLUMNS) for r in by_trace.get(trace_id, [])]
    assert sorted(events, key=lambda e: e[1]) == sorted(want, key=lambda e: e[1])
    if candidates:
        assert len(want) > 1


def late_consumed_trace(dataset):
    """The largest trace whose order was consumed days after it was published, and the time of
    that consumer span."""
    late = {}
    for trace_id, rows in traces(dataset).items():
        consumed = [r["__time"] for r in rows
                    if r["Kind"] == KINDS["consumer"] and r["__time"] > dataset.now_ms - DAY_MS]
        if consumed and min(r["__time"] for r in rows) < dataset.now_ms - 2 * DAY_MS:
            late[trace_id] = (rows, min(consumed))
    assert late, "no trace with spans days apart"
    trace_id = max(late, key=lambda t: len(late[t][0]))
    return trace_id, *late[trace_id]


# Windows, in ms, over a trace that began at `first` and whose order was consumed at `consumed`,
# days later.
TRACE_WINDOWS = [
    dict(id="from the consumer on: the old spans left out",
         bounds=lambda first, consumed: (consumed, consumed + HOUR_MS)),
    dict(id="up to the consumer: the end is not in the window",
         bounds=lambda first, consumed: (consumed - HOUR_MS, consumed)),
    dict(id="the day it began: the old spans alone",
         bounds=lambda first, consumed: (first, first + DAY_MS)),
]


@pytest.mark.parametrize("window", TRACE_WINDOWS, ids=[w["id"] for w in TRACE_WINDOWS])
def test_trace_lookup_in_a_window_reads_only_that_interval(service, dataset, window):
    trace_id, rows, consumed_ms = late_consumed_trace(dataset)
    start_ms, end_ms = window["bounds"](min(r["__time"] for r in rows), consumed_ms)
    got = events_of(get(service, f"/api/v1/traces/{trace_id}?start={ms_to_ns(start_ms)}"
                                 f"&end={ms_to_ns(end_ms)}"), TRACE_COLUMNS)
    # A native interval: its start in, its end out.
    want = [scan_row(r, TRACE_COLUMNS) for r in rows if in_interval(r, start_ms, end_ms)]
    assert sorted(got, key=lambda e: e[1]) == sorted(want, key=lambda e: e[1])
    assert len(want) < len(rows)  # the window leaves some of the trace's spans out
    # Without the window, every span of the trace, the old ones too.
    every = events_of(get(service, f"/api/v1/traces/{trace_id}"), TRACE_COLUMNS)
    assert sorted(e[1] for e in every) == sorted(r["SpanId"] for r in rows)


# ---- span search --------------------------------------------------------------------------------

# A limit above the matches of any case: all of them, in one batch (with limit 0 Druid would send
# one batch per span).
EVERY = 10_000

SEARCHES = [
    dict(id="range only: the newest 100"),
    dict(id="service, limit", params=dict(service="payments", limit=20)),
    dict(id="service and operation", params=dict(service="cart", operation="GetCart")),
    # Both bounds fall on real durations of checkout's spans; limit 0 means every match.
    dict(id="duration bounds, no limit", params=dict(service="checkout", limit=0),
         duration_ranks=(10, 60)),
    dict(id="tag equals, value with colons", params=dict(service="payments"),
         tags=[dict(key="http.url", value="https://bank.example/api/charge",
                    operator="equals")]),
    # Key and value are tested on their own columns: host.name spans whose otel.status is Error,
    # otel.status_code ERROR or log.stream stderr match, though no host.name value holds "err".
    dict(id="tag contains, any letter case",
         tags=[dict(key="host.name", value="ERR", operator="contains")]),
    dict(id="tag equals and contains",
         tags=[dict(key="error", value="true", operator="equals"),
               dict(key="http.url", value="FRAUD", operator="contains")]),
    dict(id="limit and offset", params=dict(service="frontend", limit=7, offset=5)),
    # Errors by any of their three marks, each alone among them. The others include the spans
    # without any tag: Druid reads a tag filter on them as unknown, and "not unknown" as unknown.
    dict(id="errors only", params=dict(error="true", limit=EVERY),
         shows=lambda page: {(True, False, False), (False, True, False), (False, False, True)}
         <= {error_marks(r) for r in page}),
    dict(id="all but errors, spans without tags among them",
         params=dict(error="false", service="o'brien-svc", limit=EVERY),
         shows=lambda page: any(not r["Tags"] for r in page)),
    dict(id="all but errors, the newest 100", params=dict(error="false")),
    dict(id="errors with a tag condition and a duration bound",
         params=dict(error="true", minDuration=20_000_000),
         tags=[dict(key="span.kind", value="client", operator="equals")]),
    # Every span of the rarer kinds; the newest 100 of the others.
    *(dict(id=f"{kind} spans",
           params=dict(spanKind=kind, limit=EVERY if kind in ("internal", "producer", "consumer")
                       else 100))
      for kind in KINDS),
    dict(id="consumer errors", params=dict(spanKind="consumer", error="true", limit=EVERY)),
    dict(id="server spans of a service but its errors",
         params=dict(spanKind="server", service="cart", error="false", limit=50, offset=10)),
]


@pytest.mark.parametrize("case", SEARCHES, ids=[c["id"] for c in SEARCHES])
def test_span_search(service, dataset, anchors, case):
    params = dict(case.get("params", {}))
    limit, offset = params.get("limit", 100), params.get("offset", 0)
    in_range = [r for r in dataset.rows if in_interval(r, anchors.start_ms, anchors.end_ms)]
    conditions = dict(service=params.get("service", ""), operation=params.get("operation", ""),
                      tags=case.get("tags", []), error=params.get("error"),
                      kind=params.get("spanKind"))
    if "minDuration" in params:
        conditions.update(min_duration=params["minDuration"])
    if "duration_ranks" in case:
        lo, hi = case["duration_ranks"]
        values = durations([r for r in in_range if span_matches(r, **conditions)])
        conditions.update(min_duration=values[lo], max_duration=values[hi])
        params.update(minDuration=values[lo], maxDuration=values[hi])
    if case.get("tags"):
        params["tags"] = json.dumps(case["tags"])
    matches = sorted((r for r in in_range if span_matches(r, **conditions)),
                     key=lambda r: r["__time"], reverse=True)
    page = matches[offset:offset + limit] if limit else matches[offset:]
    assert page, "the case selects no span"
    assert limit != EVERY or len(matches) < EVERY
    assert case.get("shows", bool)(page), "the case misses what it is there for"
    if "duration_ranks" in case:
        assert len(page) >= hi - lo + 1  # both bounds inclusive

    batches = get(service, f"/api/v1/spans?{anchors.range}&{urllib.parse.urlencode(params)}")
    events = events_of(batches, SPAN_COLUMNS)
    # Newest first; spans that start in the same millisecond may come in either order.
    assert [e[0] for e in events] == [r["__time"] for r in page]
    assert len({e[1] for e in events}) == len(events)
    for e in events:
        row = dataset.by_span_id[e[1]]
        assert e == scan_row(row, SPAN_COLUMNS)
        assert span_matches(row, **conditions)


def test_span_search_multi_value_cells_come_back_as_druid_writes_them(service, dataset, anchors):
    # Every span of one service in the range: some carry no tag, some one, most several.
    batches = get(service, f"/api/v1/spans?{anchors.range}&limit=0&service=o%27brien-svc")
    events = events_of(batches, SPAN_COLUMNS)
    cells = [e[SPAN_COLUMNS.index("TagsKeys")] for e in events]
    assert {type(c) for c in cells} == {type(None), str, list}
    assert all(e == scan_row(dataset.by_span_id[e[1]], SPAN_COLUMNS) for e in events)


# ---- span aggregates ----------------------------------------------------------------------------

AGGREGATE_COUNTS = [
    dict(id="count per hour, one service", option="count", step=3600,
         params=dict(service="frontend")),
    dict(id="rate per second, PT1M buckets divided by 90", option="rate_per_sec", step=90,
         params=dict(service="payments"),
         tags=[dict(key="http.status_code", value="500", operator="equals")]),
    # "error" is a tag key of failed HTTP calls, but the search looks at values, never at keys:
    # the spans that match carry otel.status Error or otel.status_code ERROR.
    dict(id="count with a duration bound and contains", option="count", step=1800,
         params=dict(minDuration=50_000_000),
         tags=[dict(key="span.kind", value="error", operator="contains")]),
    dict(id="errors per hour", option="count", step=3600, params=dict(error="true")),
    dict(id="all but errors of one service per hour", option="count", step=3600,
         params=dict(error="false", service="o'brien-svc")),
    dict(id="consumer spans per second, ten-minute buckets", option="rate_per_sec", step=600,
         params=dict(spanKind="consumer")),
    dict(id="client errors of one service per half hour", option="count", step=1800,
         params=dict(spanKind="client", error="true", service="checkout")),
]


def aggregate_target(anchors, dimension, case):
    params = dict(case.get("params", {}), step=case["step"], dimension=dimension,
                  aggregation_option=case["option"])
    if case.get("tags"):
        params["tags"] = json.dumps(case["tags"])
    return f"/api/v1/spans/aggregates?{anchors.range}&{urllib.parse.urlencode(params)}"


def aggregate_buckets(dataset, anchors, case):
    """The matching spans per bucket; buckets align to the epoch (the query sets no origin)."""
    p = case.get("params", {})
    matching = [r for r in dataset.rows if in_interval(r, anchors.start_ms, anchors.end_ms)
                and span_matches(r, service=p.get("service", ""),
                                 operation=p.get("operation", ""),
                                 min_duration=p.get("minDuration"), tags=case.get("tags", []),
                                 error=p.get("error"), kind=p.get("spanKind"))]
    period_ms = (case["step"] // 60) * 60 * 1000
    return grouped(matching, lambda r: ms_to_ns(bucket_of(r["__time"], period_ms)))


def check_bucket_series(got, buckets):
    """Every bucket with spans is present once; Druid may add empty buckets in between."""
    stamps = [i["timestamp"] for i in got]
    assert stamps == sorted(set(stamps))
    assert set(buckets) <= set(stamps)


@pytest.mark.parametrize("case", AGGREGATE_COUNTS, ids=[c["id"] for c in AGGREGATE_COUNTS])
def test_span_aggregates_counts_and_rates(service, dataset, anchors, case):
    buckets = aggregate_buckets(dataset, anchors, case)
    assert buckets, "the case selects no span"
    got = get(service, aggregate_target(anchors, "calls", case))
    check_bucket_series(got, buckets)
    for item in got:
        n = len(buckets.get(item["timestamp"], []))
        want = n if case["option"] == "count" else f32(f32(n) / f32(case["step"]))
        assert f32(item["value"]) == want, item


AGGREGATE_DURATIONS = [
    dict(id="p50 per hour, one service", option="p50", step=3600, params=dict(service="cart")),
    dict(id="p90 of one operation, ten-minute buckets, some empty", option="p90", step=600,
         params=dict(operation="Refund"), gaps=True),
    dict(id="p99 of everything, two-hour buckets", option="p99", step=7200),
    # Minute buckets of one service, many of them empty: Druid's mean of no rows is 0.
    dict(id="average per minute", option="avg", step=60, params=dict(service="payments"),
         gaps=True),
    dict(id="p99 of producer spans per hour", option="p99", step=3600,
         params=dict(spanKind="producer")),
    dict(id="p50 of errors per hour", option="p50", step=3600, params=dict(error="true")),
]


@pytest.mark.parametrize("case", AGGREGATE_DURATIONS, ids=[c["id"] for c in AGGREGATE_DURATIONS])
def test_span_aggregates_durations(service, dataset, anchors, case):
    buckets = aggregate_buckets(dataset, anchors, case)
    got = get(service, aggregate_target(anchors, "duration", case))
    check_bucket_series(got, buckets)
    if case.get("gaps"):
        assert len(got) > len(buckets), "no empty bucket"
    problems = []
    for item in got:
        rows = buckets.get(item["timestamp"])
        if not rows:  # a quantile of no rows is NaN, which the API writes as null
            assert item["value"] == (0 if case["option"] == "avg" else None), item
        elif case["option"] == "avg":
            assert close(item["value"], mean([r["DurationNano"] for r in rows])), item
        else:
            fraction = {"p50": 0.5, "p90": 0.9, "p99": 0.99}[case["option"]]
            problems += quantile_problems(item["timestamp"], durations(rows),
                                          {fraction: item["value"]})
    assert not problems, "\n".join(problems)


# ---- application percentiles --------------------------------------------------------------------

def test_application_percentiles_per_bucket_from_the_start(service, dataset, anchors):
    step = 1800
    start_ms = anchors.start_ms + 12_345  # buckets follow the start, not the clock's half hours
    got = get(service, f"/api/v1/get_percentiles?start={ms_to_ns(start_ms)}"
                       f"&end={ms_to_ns(anchors.end_ms)}&step={step}&service=payments")
    spans = [r for r in dataset.rows if r["ServiceName"] == "payments" and r["Kind"] == "2"
             and in_interval(r, start_ms, anchors.end_ms)]
    buckets = grouped(spans, lambda r: bucket_of(r["__time"], step * 1000, origin_ms=start_ms))
    got_by_ms = {parse_druid_time(i["timestamp"]): i["result"] for i in got}
    assert len(got_by_ms) == len(got) and set(buckets) <= set(got_by_ms)
    problems = []
    for t, result in got_by_ms.items():
        rows = buckets.get(t, [])
        assert result["quantile_agg"] == len(rows), t
        if not rows:
            assert result["final_quantile"] == ["NaN", "NaN"], t
            continue
        p50, p99 = result["final_quantile"]
        problems += quantile_problems(t, durations(rows), {0.5: p50, 0.99: p99})
    assert not problems, "\n".join(problems)


def parse_druid_time(text):
    """Epoch milliseconds of a time Druid writes, such as 2026-12-20T03:53:40.635Z."""
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (datetime.datetime.fromisoformat(text.replace("Z", "+00:00")) - epoch) \
        // datetime.timedelta(milliseconds=1)


# ---- empty ranges and errors --------------------------------------------------------------------

@pytest.mark.parametrize("target,body", [
    (f"/api/v1/services?{EMPTY_RANGE}", b"[]"),
    (f"/api/v1/usage?{EMPTY_RANGE}&step=3600", b"[]"),
    (f"/api/v1/service/top_endpoints?{EMPTY_RANGE}&service=frontend", b"[]"),
    (f"/api/v1/service/externalErrors?{EMPTY_RANGE}&step=60&service=checkout", b"[]"),
    (f"/api/v1/spans?{EMPTY_RANGE}", b"[]"),
    (f"/api/v1/get_percentiles?{EMPTY_RANGE}&step=300&service=frontend", b"[]"),
    # Druid sends no bucket for an interval without segments; this route then answers null.
    (f"/api/v1/spans/aggregates?{EMPTY_RANGE}&step=60&dimension=calls&aggregation_option=count",
     b"null"),
])
def test_a_range_without_spans(service, target, body):
    reply = service.request("GET", target)
    assert (reply.status, reply.body) == (200, body)


@pytest.mark.parametrize("target,msg", [
    ("/api/v1/usage?end=1&step=3600", "start param missing in query"),
    ("/api/v1/service/overview?start=1&end=2&service=frontend", "step param missing in query"),
    ("/api/v1/spans?start=1&end=2&limit=ten", "Limit param is not in correct format"),
    ("/api/v1/spans?start=1&end=2&tags=" + urllib.parse.quote(
        json.dumps([{"key": "k", "value": "v", "operator": "Equals"}])),
     "Tag Operator Equals not supported"),
    ("/api/v1/spans/aggregates?start=1&end=2&step=60&dimension=calls&aggregation_option=p50",
     "given aggregation option: p50 is not allowed with dimension: calls"),
    ("/api/v1/get_percentiles?start=1&end=2&step=abc", "serviceName param missing in query"),
])
def test_parameter_errors(service, target, msg):
    reply = service.request("GET", target)
    assert reply.status == 400
    assert json.loads(reply.body)["errors"] == [{"code": 400, "msg": msg}]


# Periods and limits that only Druid refuses. The SQL routes hide Druid's reason; the native
# routes pass on Druid's status line and body.
DRUID_REFUSALS = [
    dict(id="usage, step below an hour (PT0H)", target="/api/v1/usage?{range}&step=60",
         msg=QUERY_FAILED),
    dict(id="usage, negative step (PT-1H)", target="/api/v1/usage?{range}&step=-3600",
         msg=QUERY_FAILED),
    dict(id="percentiles, step below a minute (PT0M)",
         target="/api/v1/get_percentiles?{range}&step=30&service=frontend",
         druid={"errorClass": "com.fasterxml.jackson.databind.exc.ValueInstantiationException"}),
    dict(id="span search, negative limit", target="/api/v1/spans?{range}&limit=-5",
         druid={"errorClass": "com.fasterxml.jackson.databind.exc.ValueInstantiationException"}),
    dict(id="span aggregates, negative step (PT-2M)",
         target="/api/v1/spans/aggregates?{range}&step=-120&dimension=calls"
                "&aggregation_option=count",
         druid={"category": "RUNTIME_FAILURE",
                "errorMessage": "The end instant must be greater than the start instant"}),
]


@pytest.mark.parametrize("case", DRUID_REFUSALS, ids=[c["id"] for c in DRUID_REFUSALS])
def test_what_druid_refuses_answers_400(service, anchors, case):
    reply = service.request("GET", case["target"].format(range=anchors.range))
    assert reply.status == 400
    [error] = json.loads(reply.body)["errors"]
    if "msg" in case:
        assert error == {"code": 400, "msg": case["msg"]}
        return
    prefix = "500 Server Error: "  # Druid's own reason phrase for native query failures
    assert error["msg"].startswith(prefix), error
    druid_error = json.loads(error["msg"][len(prefix):])
    assert druid_error.items() >= case["druid"].items(), druid_error


# ---- sign-up ------------------------------------------------------------------------------------

def test_sign_up_answers_an_empty_200(service):
    reply = service.request("POST", "/api/v1/user?email=dev%2Bqs%40example.com")
    assert (reply.status, reply.body) == (200, b"")
