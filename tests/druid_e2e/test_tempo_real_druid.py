"""The query API under /tempo against a real Druid holding the generated spans: traces by id read
by the real OTLP decoder, and tag names and values, every expectation from the regenerated rows.
Every JSON reply also passes testkit/tempo_schema.json (Service.request runs tempo_check on it)."""

import json
from urllib.parse import urlencode

import pytest

from span_oracle import DAY_MS, KINDS, in_interval, is_error
from testkit.tempo_otlp import parse_v1, parse_v2

PROTOBUF = {"Accept": "application/protobuf"}
KIND_NAMES = {v: k for k, v in KINDS.items()}
OTLP_KINDS = {"internal": 1, "server": 2, "client": 3, "producer": 4, "consumer": 5}
HOUR_MS = 3600 * 1000


@pytest.fixture(scope="module")
def traces(dataset):
    out = {}
    for r in dataset.rows:
        out.setdefault(r["TraceId"], []).append(r)
    return out


def check_otlp_trace(data, rows):
    """One decoded TracesData against the stored rows of its spans."""
    by_id = {r["SpanId"]: r for r in rows}
    seen = []
    for rs in data.resource_spans:
        [service] = [a.value.string_value for a in rs.resource.attributes if a.key == "service.name"]
        [scope] = rs.scope_spans
        assert scope.HasField("scope")
        for span in scope.spans:
            row = by_id[span.span_id.hex()]
            seen.append(row["SpanId"])
            assert row["ServiceName"] == service and span.name == row["Name"]
            assert span.trace_id.hex() == row["TraceId"].rjust(32, "0")
            assert span.start_time_unix_nano == row["__time"] * 10**6
            assert span.end_time_unix_nano - span.start_time_unix_nano == row["DurationNano"]
            assert span.kind == OTLP_KINDS[KIND_NAMES[row["Kind"]]]
            assert span.HasField("status") and span.status.code == (2 if is_error(row) else 0)
            refs = json.loads(row["References"])
            parents = [r["spanId"] for r in refs if r["refType"] == "CHILD_OF"][:1]
            assert span.parent_span_id.hex() == (parents[0] if parents else "")
            assert len(span.links) == len(refs) - len(parents)
            attrs = {a.key: a.value for a in span.attributes}
            assert attrs["span.kind"].string_value == KIND_NAMES[row["Kind"]]
            assert ("error" in attrs) == is_error(row)
            if row["StatusCode"] > 0:
                assert attrs["http.status_code"].int_value == row["StatusCode"]
    assert sorted(seen) == sorted(by_id)
    # One resource per service.
    services = [a.value.string_value for rs in data.resource_spans for a in rs.resource.attributes]
    assert len(services) == len(set(services)) == len({r["ServiceName"] for r in rows})


def test_trace_by_id_in_both_versions_and_forms(service, traces):
    largest = max(traces, key=lambda t: len(traces[t]))
    spread = max(traces, key=lambda t: max(r["__time"] for r in traces[t]) -
                 min(r["__time"] for r in traces[t]))
    assert max(r["__time"] for r in traces[spread]) - min(r["__time"] for r in traces[spread]) > DAY_MS
    for trace_id in (largest, spread):
        rows = traces[trace_id]
        for accept, json_form in ((PROTOBUF, False), ({}, True)):
            v2 = service.request("GET", f"/tempo/api/v2/traces/{trace_id.upper()}", headers=accept)
            assert v2.status == 200
            check_otlp_trace(parse_v2(v2.body, json_form).trace, rows)
            v1 = service.request("GET", f"/tempo/api/traces/{trace_id}", headers=accept)
            assert v1.status == 200
            check_otlp_trace(parse_v1(v1.body, json_form), rows)
        # Hints around the root find the whole trace, its late spans included, as long as they
        # lie within a day of the hinted window.
        first_s = min(r["__time"] for r in rows) // 1000
        last_s = max(r["__time"] for r in rows) // 1000 + 1
        hinted = service.request(
            "GET", f"/tempo/api/v2/traces/{trace_id}?start={first_s}&end={last_s}", headers=PROTOBUF)
        check_otlp_trace(parse_v2(hinted.body, False).trace, rows)
    unknown = service.request("GET", "/tempo/api/v2/traces/" + "f" * 32, headers=PROTOBUF)
    assert unknown.status == 200 and unknown.body == b"\x0a\x00"
    assert service.request("GET", "/tempo/api/traces/" + "f" * 32).status == 404


@pytest.fixture(scope="module")
def window(dataset):
    """The six hours before the dataset's now, in whole seconds, and its rows."""
    end_s = dataset.now_ms // 1000
    start_s = end_s - 6 * 3600
    rows = [r for r in dataset.rows if in_interval(r, start_s * 1000, end_s * 1000)]
    assert rows
    return start_s, end_s, rows


def test_tag_names_of_a_window(service, window):
    start_s, end_s, rows = window
    reply = service.request("GET", f"/tempo/api/v2/search/tags?start={start_s}&end={end_s}&limit=5000")
    assert reply.status == 200
    scopes = {s["name"]: s["tags"] for s in json.loads(reply.body)["scopes"]}
    stored = {k for r in rows for k in r["TagsKeys"]}
    view = {"span.kind", "http.status_code", "http.url", "error"}
    assert scopes["span"] == sorted(stored | view)
    assert scopes["resource"] == ["service.name"]


def test_tag_values_of_a_window(service, window):
    start_s, end_s, rows = window
    query = f"start={start_s}&end={end_s}&limit=5000"

    def values(tag):
        reply = service.request("GET", f"/tempo/api/v2/search/tag/{tag}/values?{query}")
        assert reply.status == 200, reply.body
        return [(v["type"], v["value"]) for v in json.loads(reply.body)["tagValues"]]

    assert values("resource.service.name") == [
        ("string", s) for s in sorted({r["ServiceName"] for r in rows})]
    assert values("name") == [("string", n) for n in sorted({r["Name"] for r in rows})][:1000]
    assert values("span.http.status_code") == [
        ("int", str(c)) for c in sorted({r["StatusCode"] for r in rows if r["StatusCode"] > 0})]
    # The stored tag with the most distinct values in the window, read from the unnested tags.
    keys = {k for r in rows for k in r["TagsKeys"]} - {"span.kind", "http.status_code", "http.url",
                                                       "error"}
    by_key = {k: {v for r in rows for kk, v in zip(r["TagsKeys"], r["TagsValues"]) if kk == k}
              for k in keys}
    key = max(sorted(by_key), key=lambda k: len(by_key[k]))
    want = sorted(v for v in by_key[key] if v)[:1000]
    assert values(f"span.{key}") == [("string", v) for v in want]
    v1 = service.request("GET", f"/tempo/api/search/tag/{key}/values?{query}")
    assert json.loads(v1.body)["tagValues"] == want


def test_tag_values_narrowed_by_the_editors_query(service, window):
    """`q` as the editor sends it while a condition is being typed: the conditions that read narrow
    the values to those of the spans they keep, the half-typed one is left out, and a `q` with
    nothing usable (or an `||` at the top, which a part alone would narrow wrongly) narrows
    nothing."""
    start_s, end_s, rows = window
    services = sorted({r["ServiceName"] for r in rows})
    service_name = max(services, key=lambda s: len({r["Name"] for r in rows if r["ServiceName"] == s}))
    keys = {k for r in rows for k in r["TagsKeys"]} - {"span.kind", "http.status_code", "http.url",
                                                       "error"}
    key = max(sorted(keys), key=lambda k: len({r["ServiceName"] for r in rows if k in r["TagsKeys"]}))

    def tag_values(r):
        return {v for k, v in zip(r["TagsKeys"], r["TagsValues"]) if k == key and v}

    def values(tag, q):
        query = urlencode({"start": start_s, "end": end_s, "limit": 5000, "q": q})
        reply = service.request("GET", f"/tempo/api/v2/search/tag/{tag}/values?{query}")
        assert reply.status == 200, reply.body
        return [v["value"] for v in json.loads(reply.body)["tagValues"]]

    names_of = lambda keep: sorted({r["Name"] for r in rows if keep(r)})[:1000]
    of_service = lambda r: r["ServiceName"] == service_name
    cases = [
        (f'{{resource.service.name="{service_name}" && name=}}', names_of(of_service)),
        (f'{{ resource.service.name = "{service_name}" && kind = server && name', names_of(
            lambda r: of_service(r) and KIND_NAMES.get(r["Kind"]) == "server")),
        (f'{{resource.service.name="{service_name}" || name=}}', names_of(lambda r: True)),
        ("{name=", names_of(lambda r: True)),
        ('{span.nope="x" && name=~"a(}', []),
    ]
    for q, want in cases:
        assert values("name", q) == want, q
    want = sorted({v for r in rows if of_service(r) for v in tag_values(r)})[:1000]
    got = values(f"span.{key}", f'{{resource.service.name="{service_name}" && span.{key}=')
    assert got == want and want != sorted({v for r in rows for v in tag_values(r)})[:1000]
