"""The comparison's dataset: the test kit's generated spans plus the shapes the Jaeger API
comparison needs and the generator lacks, as Druid rows (the ingested columns) and as the OTLP
spans an instrumented process would have sent for them.

Added to the generator's rows (testkit/spans.py, unchanged):
  * the rows are stored as a collector that maps semantic attributes to columns would store
    them: `span.kind`, `http.status_code` and `http.url` live in Kind, StatusCode and
    ExternalHttpUrl alone, not among the tags (the OTLP spans send `span.kind` as an attribute
    where the generator tagged it, as older instrumentation does: Jaeger searches attributes
    only, not the kind);
  * a seventh service with a space in its name, "mail notifier", consumes what frontend
    publishes to `notifications` (producer and consumer spans naming the destination in
    `messaging.destination.name`); a consumer is a CHILD_OF its producer and FOLLOWS_FROM the
    trace's root, and calls a webhook whose `http.status_code` and `http.url` are tags only
    (empty columns);
  * one 17-span trace whose spans lie a minute apart, each the child of the one before: a
    `start`/`end` window can cover part of it;
  * a tenth of the traces have 64-bit ids, stored as 32 hex digits with 16 leading zeros.

Times: Druid holds milliseconds (`__time`); the OTLP spans start at that millisecond plus a
deterministic number of microseconds below one millisecond, as a real sender's would.
"""

import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                ".."))  # the shared test kit (testkit/)
from testkit import spans  # noqa: E402

NOTIFIER = "mail notifier"
DESTINATION = "notifications"
WEBHOOK_URL = "https://hooks.mail.example/v1/send"
WINDOW_TRACE_SPANS = 17
MINUTE_MS = 60 * 1000
# Keys whose value the view builds from a column; stored here in the column alone.
COLUMN_TAGS = {"span.kind": "Kind", "http.status_code": "StatusCode", "http.url": "ExternalHttpUrl"}


def _hex(rng, nbytes):
    return "%0*x" % (nbytes * 2, rng.getrandbits(nbytes * 8))


def _set_tags(row, pairs):
    row["TagsKeys"] = [k for k, _ in pairs]
    row["TagsValues"] = [v for _, v in pairs]
    row["Tags"] = ["%s:%s" % (k, v) for k, v in pairs]


def _tags(row):
    return list(zip(row["TagsKeys"], row["TagsValues"]))


def _row(trace_id, span_id, refs, service, name, kind, start_ms, dur_ns, tags, url="", status=0):
    row = {"__time": start_ms, "TraceId": trace_id, "SpanId": span_id, "ServiceName": service,
           "Name": name, "Kind": kind, "DurationNano": dur_ns,
           "References": json.dumps([{"refType": t, "traceId": trace_id, "spanId": s}
                                     for t, s in refs], separators=(",", ":")),
           "ExternalHttpUrl": url, "StatusCode": status}
    _set_tags(row, tags)
    return row


def _column_only(row):
    """Drops the tags whose value a column already holds."""
    keep = []
    for k, v in _tags(row):
        col = COLUMN_TAGS.get(k)
        if col == "Kind":
            row["_kind_tag"] = v  # sent to Jaeger as an attribute; not a Druid column
            continue
        if col and row[col]:
            continue
        keep.append((k, v))
    _set_tags(row, keep)


def _notifications(rng, root, start_ms):
    """What frontend's entry server `root` publishes and the notifier does with it."""
    trace_id, out = root["TraceId"], []
    pub_id = _hex(rng, 8)
    out.append(_row(trace_id, pub_id, [("CHILD_OF", root["SpanId"])], "frontend",
                    "notifications publish", spans.PRODUCER, start_ms,
                    rng.randint(200, 3000) * 1000,
                    [("messaging.system", "kafka"), ("messaging.destination.name", DESTINATION)]))
    for _ in range(1 if rng.random() < 0.8 else 2):  # now and then delivered twice
        con_id = _hex(rng, 8)
        t = start_ms + rng.randint(1, 40)
        tags = [("messaging.system", "kafka"), ("messaging.destination.name", DESTINATION),
                ("messaging.operation", "process")]
        if rng.random() < 0.1:
            tags.append(("error", "true"))
        out.append(_row(trace_id, con_id, [("CHILD_OF", pub_id), ("FOLLOWS_FROM", root["SpanId"])],
                        NOTIFIER, "notifications process", spans.CONSUMER, t,
                        rng.randint(2, 20) * 1_000_000, tags))
        if rng.random() < 0.7:
            status = rng.choice(["202", "202", "202", "429", "503"])
            out.append(_row(trace_id, _hex(rng, 8), [("CHILD_OF", con_id)], NOTIFIER,
                            "POST webhook",
                            spans.CLIENT, t + rng.randint(0, 2), rng.randint(5, 60) * 1_000_000,
                            [("http.method", "POST"), ("http.url", WEBHOOK_URL),
                             ("http.status_code", status)]))
        if rng.random() < 0.4:
            out.append(_row(trace_id, _hex(rng, 8), [("CHILD_OF", con_id)], NOTIFIER,
                            "render template", spans.INTERNAL, t + rng.randint(0, 2),
                            rng.randint(100, 900) * 1000, [("template", "order's receipt")]))
    return out


def _window_trace(rng, start_ms):
    trace_id, parent, out = _hex(rng, 16), None, []
    for i in range(WINDOW_TRACE_SPANS):
        span_id = _hex(rng, 8)
        refs = [] if parent is None else [("CHILD_OF", parent)]
        out.append(_row(trace_id, span_id, refs, NOTIFIER, "digest step %d" % i,
                        spans.SERVER if i == 0 else spans.INTERNAL, start_ms + i * MINUTE_MS,
                        rng.randint(1, 30) * 1_000_000, [("digest.step", str(i))]))
        parent = span_id
    return out


def generate(now_ms, seed=1, generated_spans=3400):
    """The rows, in the generator's order followed by the added ones."""
    rng = random.Random(seed * 7919 + 1)
    rows = spans.generate(generated_spans, seed, now_ms)
    for row in rows:
        _column_only(row)
    roots = [r for r in rows if r["ServiceName"] == "frontend" and r["References"] == "[]"]
    extra = []
    for root in roots:
        if rng.random() < 0.7:
            extra += _notifications(rng, root, root["__time"] + rng.randint(1, 6))
    window = _window_trace(rng, now_ms - 3 * 3600 * 1000)
    rows += extra + window
    # 64-bit trace ids, as 32 digits with leading zeros.
    trace_ids = sorted({r["TraceId"] for r in rows} - {window[0]["TraceId"]})
    short = {t: "0" * 16 + t[16:] for t in trace_ids if rng.random() < 0.1}
    for row in rows:
        if row["TraceId"] in short:
            new = short[row["TraceId"]]
            row["References"] = row["References"].replace(row["TraceId"], new)
            row["TraceId"] = new
    return rows


def window_trace_id(rows):
    return next(r["TraceId"] for r in rows if r["Name"] == "digest step 0")


# ---- OTLP ------------------------------------------------------------------------------------

def _kv(key, value):
    if isinstance(value, bool):
        return {"key": key, "value": {"boolValue": value}}
    if isinstance(value, int):
        return {"key": key, "value": {"intValue": str(value)}}
    return {"key": key, "value": {"stringValue": value}}


def sub_ms_micros(row):
    """The microseconds below the millisecond that the sender measured; Druid keeps only the
    millisecond. Deterministic per span."""
    return int(row["SpanId"][-4:], 16) % 1000


def otlp_span(row):
    """The OTLP/JSON span whose stored form is `row`.

    The span's status carries `otel.status_code` (and an error by StatusCode 500 or above, where
    no tag says so): Jaeger shows the status as the tags `otel.status_code` and `error`. A stored
    `error` tag is an attribute, except where the status says the same (Jaeger would then show
    `error` twice)."""
    tags = _tags(row)
    if row.get("_kind_tag"):
        tags = [("span.kind", row["_kind_tag"])] + tags
    stored = dict(tags)
    otel = stored.get("otel.status_code")
    code = {"ERROR": 2, "OK": 1}.get(otel, 0)
    if otel is None and row["StatusCode"] >= 500 and stored.get("error") != "true":
        code = 2
    attributes = []
    for k, v in tags:
        if k == "otel.status_code":
            continue
        if k == "error":
            if code != 2:
                attributes.append(_kv(k, v == "true"))
            continue
        if (k == "http.status_code" and row["StatusCode"]) or (k == "http.url" and
                                                                row["ExternalHttpUrl"]):
            continue
        attributes.append(_kv(k, v))
    if row["StatusCode"]:
        attributes.append(_kv("http.status_code", row["StatusCode"]))
    if row["ExternalHttpUrl"]:
        attributes.append(_kv("http.url", row["ExternalHttpUrl"]))
    refs = json.loads(row["References"])
    parent = next((r["spanId"] for r in refs if r["refType"] == "CHILD_OF"), None)
    start_ns = row["__time"] * 1_000_000 + sub_ms_micros(row) * 1000
    span = {"traceId": row["TraceId"], "spanId": row["SpanId"], "name": row["Name"],
            "kind": int(row["Kind"]), "startTimeUnixNano": str(start_ns),
            "endTimeUnixNano": str(start_ns + row["DurationNano"]), "attributes": attributes,
            "status": {"code": code} if code else {}}
    if parent:
        span["parentSpanId"] = parent
    links = [{"traceId": r["traceId"], "spanId": r["spanId"]} for r in refs
             if r["refType"] == "FOLLOWS_FROM"]
    if links:
        span["links"] = links
    return span


def otlp_batches(rows, batch=500):
    """OTLP/JSON export requests of at most `batch` spans, one resource per service."""
    for i in range(0, len(rows), batch):
        by_service = {}
        for row in rows[i:i + batch]:
            by_service.setdefault(row["ServiceName"], []).append(otlp_span(row))
        yield {"resourceSpans": [
            {"resource": {"attributes": [_kv("service.name", service)]},
             "scopeSpans": [{"scope": {}, "spans": group}]}
            for service, group in by_service.items()]}


def druid_row(row):
    """The row as ingested: the generator's columns alone."""
    return {k: row[k] for k in spans.COLUMNS}
