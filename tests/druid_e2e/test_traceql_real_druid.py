"""TraceQL search (GET /tempo/api/search) against a real Druid holding the generated spans: a
table of queries, each with the spans it returns and what a trace must hold, computed here from
the regenerated rows; every reply also passes the strict schema of testkit/tempo_schema.json."""

import json
import urllib.parse

import pytest

from span_oracle import DAY_MS, is_error

HOUR_MS = 3600 * 1000
WINDOW_HOURS = 12
SPSS = 3


def tags(row):
    """The first value of each key, as the value at a key's offset reads."""
    out = {}
    for k, v in zip(row["TagsKeys"], row["TagsValues"]):
        out.setdefault(k, v)
    return out


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def status_code(row):
    """span.http.status_code as the view shows it: the column when above 0, else the tag."""
    if (row["StatusCode"] or 0) > 0:
        return row["StatusCode"]
    return number(tags(row).get("http.status_code"))


def status(row):
    if is_error(row):
        return "error"
    return "ok" if "otel.status_code:OK" in row["Tags"] else "unset"


def kind(name):
    return {"internal": "1", "server": "2", "client": "3", "producer": "4", "consumer": "5"}[name]


def one(pred):
    """A single filter: its spans, and a trace matches with any one of them."""
    return pred, lambda spans: bool(spans)


def both(a, b):
    return (lambda r: a(r) or b(r),
            lambda spans: any(a(r) for r in spans) and any(b(r) for r in spans))


def then(pred, holds):
    """A filter and a scalar filter over its spans."""
    return pred, lambda spans: bool(spans) and holds(spans)


CASES = [
    ('{ resource.service.name = "checkout" && status = error }',
     one(lambda r: r["ServiceName"] == "checkout" and is_error(r))),
    ('{ resource.service.name = "o\'brien-svc" }', one(lambda r: r["ServiceName"] == "o'brien-svc")),
    # Two tags of one span: the planner must not take them for one single-valued column's.
    ('{ span.component = "grpc" && span.promo.code = "EARLYBIRD" && status != error }',
     one(lambda r: tags(r).get("component") == "grpc" and tags(r).get("promo.code") == "EARLYBIRD"
         and not is_error(r))),
    ('{ status = error && span.http.method = "GET" }',
     one(lambda r: is_error(r) and tags(r).get("http.method") == "GET")),
    ("{ kind = server && duration > 50ms }",
     one(lambda r: r["Kind"] == kind("server") and r["DurationNano"] > 50_000_000)),
    ("{ span.http.status_code >= 500 || span.http.status_code = 404 }",
     one(lambda r: status_code(r) is not None and (status_code(r) >= 500 or status_code(r) == 404))),
    # The complement keeps the spans without the tag, and those without any tags.
    ('{ !(span.component = "http") && kind = internal }',
     one(lambda r: tags(r).get("component") != "http" and r["Kind"] == kind("internal"))),
    ("{ status = unset && kind = client }",
     one(lambda r: status(r) == "unset" and r["Kind"] == kind("client"))),
    ("{ status = ok }", one(lambda r: status(r) == "ok")),
    ("{ span.otel.status_code = nil && span.db.system != nil }",
     one(lambda r: "otel.status_code" not in tags(r) and "db.system" in tags(r))),
    ('{ span.db.system != "postgresql" && name !~ ".*SELECT.*" }',
     one(lambda r: "db.system" in tags(r) and tags(r)["db.system"] != "postgresql"
         and "SELECT" not in r["Name"])),
    ('{ resource.service.name =~ "front.*" && .host.name !~ "frontend-[12]" }',
     one(lambda r: r["ServiceName"].startswith("front") and "host.name" in tags(r)
         and tags(r)["host.name"] not in ("frontend-1", "frontend-2"))),
    ("{ span.messaging.kafka.partition > 1 }",
     one(lambda r: (number(tags(r).get("messaging.kafka.partition")) or -1) > 1)),
    # Across a trace's spans.
    ("{ kind = producer } && { kind = consumer && status = error }",
     both(lambda r: r["Kind"] == kind("producer"),
          lambda r: r["Kind"] == kind("consumer") and is_error(r))),
    ('{ resource.service.name = "payments" } || { span.cache.hit = "true" }',
     one(lambda r: r["ServiceName"] == "payments" or tags(r).get("cache.hit") == "true")),
    ("{ status = error } | count() > 2",
     then(is_error, lambda spans: len(spans) > 2)),
    ('{ resource.service.name = "frontend" } | avg(duration) > 100ms',
     then(lambda r: r["ServiceName"] == "frontend",
          lambda spans: sum(r["DurationNano"] for r in spans) / len(spans) > 100_000_000)),
    ("{ kind = client } | max(duration) < 2ms",
     then(lambda r: r["Kind"] == kind("client"),
          lambda spans: max(r["DurationNano"] for r in spans) < 2_000_000)),
]


def is_root(row):
    return all(ref.get("refType", "CHILD_OF") != "CHILD_OF" for ref in json.loads(row["References"] or "[]"))


@pytest.mark.parametrize("query,case", CASES, ids=[c[0] for c in CASES])
def test_traceql_search_matches_the_rows(service, dataset, query, case):
    returned, trace_holds = case
    end_s = dataset.now_ms // 1000
    start_s = end_s - WINDOW_HOURS * 3600
    # The service reads [start, end + 1 s): the spans that began in the second `end` names.
    in_window = [r for r in dataset.rows if start_s * 1000 <= r["__time"] < (end_s + 1) * 1000]
    by_trace = {}
    for r in in_window:
        if returned(r):
            by_trace.setdefault(r["TraceId"], []).append(r)
    expected = {t: spans for t, spans in by_trace.items() if trace_holds(spans)}
    assert 0 < len(expected) < 1500, f"{query}: {len(expected)} traces make no useful case"

    target = "/tempo/api/search?" + urllib.parse.urlencode(
        {"q": query, "start": start_s, "end": end_s, "limit": 1500, "spss": SPSS})
    reply = service.request("GET", target)
    assert reply.status == 200, reply.body
    traces = json.loads(reply.body)["traces"]
    shown = {t.lstrip("0") or "0": t for t in expected}
    assert sorted(t["traceID"] for t in traces) == sorted(shown)

    # The whole traces as the service reads them: around the window, a day wider on each side.
    lo, hi = start_s * 1000 - DAY_MS, (end_s + 1) * 1000 + DAY_MS
    whole = {}
    for r in dataset.rows:
        if r["TraceId"] in expected and lo <= r["__time"] < hi:
            whole.setdefault(r["TraceId"], []).append(r)
    starts = [int(t["startTimeUnixNano"]) for t in traces]
    assert starts == sorted(starts, reverse=True)
    for t in traces:
        stored = shown[t["traceID"]]
        spans = expected[stored]
        assert t["spanSet"] == t["spanSets"][0]
        assert t["spanSet"]["matched"] == len(spans)
        ids = {r["SpanId"] for r in spans}
        got = [s["spanID"] for s in t["spanSet"]["spans"]]
        assert len(got) == min(SPSS, len(spans)) and set(got) <= ids
        rows = whole[stored]
        first = min(r["__time"] for r in rows) * 1_000_000
        last = max(r["__time"] * 1_000_000 + r["DurationNano"] for r in rows)
        assert (int(t["startTimeUnixNano"]), t.get("durationMs", 0)) == (first, (last - first) // 1_000_000)
        roots = sorted((r["__time"], r["SpanId"]) for r in rows if is_root(r))
        if roots:
            root = next(r for r in rows if r["SpanId"] == roots[0][1])
            assert (t["rootServiceName"], t.get("rootTraceName")) == (root["ServiceName"], root["Name"])
