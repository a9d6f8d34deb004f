#!/usr/bin/env python3
"""Deterministic generator of span rows for the local Druid datasource.

Writes newline-delimited JSON, one span per line, with exactly the columns the
query service reads. The same (spans, seed, now) always gives the same rows, so
a test suite can import this module, call generate() with the arguments that
were ingested, and compute its expected answers from the very same rows.

Shape of the data:
  * traces enter at a front service and fan out to other services; every
    service-to-service hop is a client span (Kind '3') in the caller and a
    server span (Kind '2') in the callee;
  * services also make outgoing HTTP calls (Kind '3' with ExternalHttpUrl and
    StatusCode: mostly 2xx, some 404 and 499, some 500/502/503), database calls
    (Kind '3' with an empty ExternalHttpUrl) and internal work (Kind '1');
  * durations are log-normal with a heavy tail of slow outliers;
  * most traces start in the 23 hours before --now, a few several days earlier,
    and one service ("legacy-batch") only has those old spans;
  * one service name holds a single quote; tag values sometimes hold colons,
    and some spans carry one tag or none (single-valued / empty multi-value
    cells in Druid).
"""

import argparse
import json
import random
import sys
import time

COLUMNS = (
    "__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
    "TagsKeys", "TagsValues", "Tags", "References", "ExternalHttpUrl", "StatusCode",
)

HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS

# Operations each service serves (its Kind '2' span names).
SERVICES = {
    "frontend": ["GET /", "GET /cart", "POST /checkout", "GET /product/{id}"],
    "cart": ["GetCart", "AddItem", "EmptyCart"],
    "checkout": ["PlaceOrder", "ValidateOrder"],
    "payments": ["Charge", "Refund", "Authorize"],
    "o'brien-svc": ["Lookup 'quoted'", "Sync"],
}
OLD_ONLY_SERVICE = ("legacy-batch", ["NightlyExport", "Reindex"])

# Which services each service calls, and the outside URLs it talks to.
DOWNSTREAM = {
    "frontend": ["cart", "checkout", "o'brien-svc"],
    "cart": ["o'brien-svc"],
    "checkout": ["payments", "cart"],
    "payments": [],
    "o'brien-svc": [],
    "legacy-batch": [],
}
EXTERNAL_URLS = {
    "frontend": ["https://cdn.assets.example/bundle.js", "https://ads.partner.example/v2/slot"],
    "cart": ["https://pricing.example/api/quote"],
    "checkout": ["https://tax.example/v1/rates", "https://fraud.example/score",
                 "https://shipping.example/estimate"],
    "payments": ["https://bank.example/api/charge", "https://bank.example/api/refund"],
    "o'brien-svc": ["http://legacy.intranet.example:8080/lookup?id=1"],
    "legacy-batch": ["https://archive.example/upload"],
}
DB_SYSTEMS = {"cart": "redis", "checkout": "postgresql", "payments": "postgresql",
              "o'brien-svc": "mysql", "legacy-batch": "postgresql"}

# (status, weight) for outgoing HTTP calls.
HTTP_STATUSES = [(200, 70), (201, 6), (404, 6), (499, 4), (500, 6), (502, 4), (503, 4)]

OLD_TRACE_SHARE = 0.05


def _hex(rng, nbytes):
    return "%0*x" % (nbytes * 2, rng.getrandbits(nbytes * 8))


def _duration_ns(rng, median_ms):
    """Log-normal around median_ms, with about 2% outliers 10-60x slower."""
    ms = median_ms * rng.lognormvariate(0.0, 0.7)
    if rng.random() < 0.02:
        ms *= rng.uniform(10, 60)
    return max(1000, int(ms * 1_000_000))


def _status(rng):
    r = rng.uniform(0, sum(w for _, w in HTTP_STATUSES))
    for code, w in HTTP_STATUSES:
        r -= w
        if r <= 0:
            return code
    return HTTP_STATUSES[-1][0]


def _span(trace_id, span_id, parent_id, service, name, kind, start_ms, dur_ns, tags,
          url="", status=0):
    keys = [k for k, _ in tags]
    values = [v for _, v in tags]
    refs = "[]" if parent_id is None else json.dumps(
        [{"refType": "CHILD_OF", "traceId": trace_id, "spanId": parent_id}],
        separators=(",", ":"))
    return {
        "__time": start_ms,
        "TraceId": trace_id,
        "SpanId": span_id,
        "ServiceName": service,
        "Name": name,
        "Kind": kind,
        "DurationNano": dur_ns,
        "TagsKeys": keys,
        "TagsValues": values,
        "Tags": ["%s:%s" % (k, v) for k, v in tags],
        "References": refs,
        "ExternalHttpUrl": url,
        "StatusCode": status,
    }


class _Trace:
    def __init__(self, rng, start_ms):
        self.rng = rng
        self.trace_id = _hex(rng, 16)
        self.start_ms = start_ms
        self.spans = []

    def server(self, service, name, parent_id, start_ms, depth):
        rng = self.rng
        span_id = _hex(rng, 8)
        tags = [("span.kind", "server"), ("component", "http" if depth == 0 else "grpc")]
        if rng.random() < 0.5:
            tags.append(("host.name", "%s-%d" % (service.replace("'", ""), rng.randint(1, 3))))
        if rng.random() < 0.04:
            tags.append(("error", "true"))
            tags.append(("otel.status", "Error"))
        if rng.random() < 0.03:
            tags.append(("log.stream", "stderr"))
        if rng.random() < 0.05:
            tags = [("span.kind", "server")]  # a single tag: single-valued cells
        elif rng.random() < 0.03:
            tags = []  # no tags at all: null cells
        span = _span(self.trace_id, span_id, parent_id, service, name, "2", start_ms,
                     _duration_ns(rng, 12 + 8 * (3 - min(depth, 3))), tags)
        self.spans.append(span)
        cursor = start_ms
        if depth < 3:
            for callee in DOWNSTREAM.get(service, []):
                if rng.random() < 0.6:
                    cursor += rng.randint(0, 3)
                    self.client_call(service, callee, span_id, cursor, depth)
        if EXTERNAL_URLS.get(service) and rng.random() < 0.55:
            self.http_call(service, span_id, start_ms + rng.randint(0, 5))
        if service in DB_SYSTEMS and rng.random() < 0.5:
            self.db_call(service, span_id, start_ms + rng.randint(0, 5))
        if rng.random() < 0.2:
            self.spans.append(_span(self.trace_id, _hex(rng, 8), span_id, service, "render",
                                    "1", start_ms + rng.randint(0, 5),
                                    _duration_ns(rng, 1), [("component", "internal")]))

    def client_call(self, caller, callee, parent_id, start_ms, depth):
        rng = self.rng
        span_id = _hex(rng, 8)
        op = rng.choice(SERVICES[callee])
        self.spans.append(_span(self.trace_id, span_id, parent_id, caller, "call " + callee,
                                "3", start_ms, _duration_ns(rng, 10),
                                [("span.kind", "client"), ("peer.service", callee),
                                 ("rpc.method", op)]))
        self.server(callee, op, span_id, start_ms + rng.randint(0, 2), depth + 1)

    def http_call(self, service, parent_id, start_ms):
        rng = self.rng
        url = rng.choice(EXTERNAL_URLS[service])
        method = "POST" if "charge" in url or "score" in url else "GET"
        status = _status(rng)
        tags = [("span.kind", "client"), ("http.method", method), ("http.url", url),
                ("http.status_code", str(status))]
        if status >= 500:
            tags.append(("error", "true"))
        self.spans.append(_span(self.trace_id, _hex(rng, 8), parent_id, service,
                                "HTTP " + method, "3", start_ms, _duration_ns(rng, 40), tags,
                                url=url, status=status))

    def db_call(self, service, parent_id, start_ms):
        rng = self.rng
        system = DB_SYSTEMS[service]
        stmt = rng.choice(["SELECT", "INSERT", "UPDATE"])
        self.spans.append(_span(self.trace_id, _hex(rng, 8), parent_id, service,
                                "%s %s" % (system, stmt), "3", start_ms, _duration_ns(rng, 3),
                                [("span.kind", "client"), ("db.system", system),
                                 ("db.statement", "%s ... WHERE id = ?" % stmt)]))


def generate(spans, seed=1, now_ms=None):
    """Returns a list of exactly `spans` span dicts (keys: COLUMNS)."""
    if spans < 0:
        raise ValueError("spans must be >= 0")
    if now_ms is None:
        now_ms = int(time.time() * 1000)
    rng = random.Random(seed)
    entry_weights = [("frontend", 0.7), ("checkout", 0.1), ("payments", 0.1), ("o'brien-svc", 0.1)]
    rows = []
    while len(rows) < spans:
        if rng.random() < OLD_TRACE_SHARE:
            # Several days back: outside every last-day window.
            start = now_ms - rng.randint(3 * DAY_MS, 6 * DAY_MS)
            entry = OLD_ONLY_SERVICE[0] if rng.random() < 0.4 else "frontend"
        else:
            # Recent: within the 23 hours before now, so last-day queries see
            # these traces even if the data is queried an hour after ingestion.
            start = now_ms - rng.randint(60 * 1000, 23 * HOUR_MS)
            r, entry = rng.random(), "frontend"
            for name, w in entry_weights:
                r -= w
                if r <= 0:
                    entry = name
                    break
        trace = _Trace(rng, start)
        if entry == OLD_ONLY_SERVICE[0]:
            trace.server(entry, rng.choice(OLD_ONLY_SERVICE[1]), None, start, 0)
        else:
            trace.server(entry, rng.choice(SERVICES[entry]), None, start, 0)
        rows.extend(trace.spans)
    del rows[spans:]
    return rows


def write_ndjson(rows, out):
    for row in rows:
        out.write(json.dumps(row, ensure_ascii=False, separators=(",", ":")))
        out.write("\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--spans", type=int, required=True, help="number of span rows")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--now", type=int, default=None,
                    help="reference time in epoch milliseconds (default: the current time)")
    ap.add_argument("--out", default="-", help="output file (default: stdout)")
    args = ap.parse_args(argv)
    if args.spans < 0:
        ap.error("--spans must be >= 0")
    rows = generate(args.spans, args.seed, args.now)
    if args.out == "-":
        write_ndjson(rows, sys.stdout)
    else:
        with open(args.out, "w", encoding="utf-8") as f:
            write_ndjson(rows, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
