#!/usr/bin/env python3
"""Deterministic generator of span rows for the local Druid datasource.

Writes newline-delimited JSON, one span per line, with exactly the columns the
query service reads. The same (spans, seed, now) always gives the same rows, so
a test suite can import this module, call generate() with the arguments that
were ingested, and compute its expected answers from the very same rows.
GENERATOR_VERSION names the rows generate() yields: a change that yields other
rows for the same arguments bumps it, so a loaded dataset of the old rows is
reloaded rather than checked against rows it does not hold.

Shape of the data:
  * traces enter at a front service and fan out to other services; every
    service-to-service hop is a client span (Kind '3') in the caller and a
    server span (Kind '2') in the callee; the entry span is an HTTP server
    with its status in StatusCode (mostly 2xx, some 4xx and 5xx);
  * services also make outgoing HTTP calls (Kind '3' with ExternalHttpUrl and
    StatusCode: mostly 2xx, some 404 and 499, some 500/502/503), database calls
    (Kind '3' with an empty ExternalHttpUrl) and internal work (Kind '1');
    checkout publishes orders (Kind '4') that payments consumes (Kind '5');
  * errors by each of three marks, alone and together: StatusCode 500 or more,
    the tag error=true, the tag otel.status_code=ERROR; and near misses that are
    none of them: error=false beside another tag whose value is true,
    otel.status_code OK or UNSET, 4xx statuses;
  * durations are log-normal with a heavy tail of slow outliers;
  * most traces start in the 23 hours before --now, a few several days earlier,
    and one service ("legacy-batch") only has those old spans; most of
    the orders published in an old trace are consumed only in the last day, so
    those traces have spans days apart;
  * promo.code, a tag of cart and checkout servers, takes about thirty values
    of very different frequencies, some holding %, _, a quote, a colon or a
    backslash, and some that differ only where one of them holds % or _;
  * the tag keys db.name and db_name (legacy instrumentation, o'brien-svc)
    differ only in one character, and o'brien-svc's servers carry a key with a
    quote in it;
  * one service name holds a single quote; tag values sometimes hold colons,
    and some spans carry one tag or none (single-valued / empty multi-value
    cells in Druid).
"""

import argparse
import hashlib
import json
import random
import sys
import time

COLUMNS = (
    "__time", "TraceId", "SpanId", "ServiceName", "Name", "Kind", "DurationNano",
    "TagsKeys", "TagsValues", "Tags", "References", "ExternalHttpUrl", "StatusCode",
)

GENERATOR_VERSION = 2

HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS

# OpenTelemetry's span kinds, as the Kind column holds them.
INTERNAL, SERVER, CLIENT, PRODUCER, CONSUMER = "1", "2", "3", "4", "5"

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
DB_NAMES = {"cart": "carts", "checkout": "orders", "payments": "ledger",
            "o'brien-svc": "legacy", "legacy-batch": "archive"}
LEGACY_DB_TAG = {"o'brien-svc"}  # these name the database in db_name, not db.name

# (status, weight) for outgoing HTTP calls, and for the HTTP servers traces enter at.
HTTP_STATUSES = [(200, 70), (201, 6), (404, 6), (499, 4), (500, 6), (502, 4), (503, 4)]
SERVER_STATUSES = [(200, 85), (302, 3), (400, 3), (404, 4), (500, 3), (503, 2)]
# otel.status_code as instrumentation sets it: mostly OK or unset.
OTEL_STATUSES = [("OK", 75), ("UNSET", 15), ("ERROR", 10)]

# Promotion codes from most to least used; the weight of the i-th is 1/(i+1), so the counts
# differ well at the top and tie now and then in the tail.
PROMO_CODES = [
    "SPRING10", "FREESHIP", "10%OFF", "WELCOME", "SAVE_10", "10_OFF", "VIP:GOLD", "O'CLOCK",
    "100OFF", "10%_OFF", "SAVEX10", "save5", "NEW\\YEAR", "BLACKFRIDAY", "10OFF", "SUMMER25",
    "WINTER15", "BUNDLE3", "STUDENT", "LOYALTY", "FLASH50", "EARLYBIRD", "REFERRAL", "HOLIDAY",
    "CYBER20", "APP5", "NEWSLETTER", "RETURNING", "MOBILE7", "GIFT",
]
PROMO_WEIGHTS = [1 / (i + 1) for i in range(len(PROMO_CODES))]
PROMO_SHARE = {"PlaceOrder": 0.8, "ValidateOrder": 0.8, "AddItem": 0.6, "GetCart": 0.2}

OLD_TRACE_SHARE = 0.05
# An order published in an old trace that waits in the queue until the last day.
LATE_CONSUMPTION_SHARE = 0.8


def _hex(rng, nbytes):
    return "%0*x" % (nbytes * 2, rng.getrandbits(nbytes * 8))


def _duration_ns(rng, median_ms):
    """Log-normal around median_ms, with about 2% outliers 10-60x slower."""
    ms = median_ms * rng.lognormvariate(0.0, 0.7)
    if rng.random() < 0.02:
        ms *= rng.uniform(10, 60)
    return max(1000, int(ms * 1_000_000))


def _weighted(rng, choices):
    r = rng.uniform(0, sum(w for _, w in choices))
    for value, w in choices:
        r -= w
        if r <= 0:
            return value
    return choices[-1][0]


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
    def __init__(self, rng, start_ms, late_consumption_ms=None):
        self.rng = rng
        self.trace_id = _hex(rng, 16)
        self.start_ms = start_ms
        # When set, a published order may be consumed this late instead of at once.
        self.late_consumption_ms = late_consumption_ms
        self.spans = []

    def server(self, service, name, parent_id, start_ms, depth):
        rng = self.rng
        span_id = _hex(rng, 8)
        tags = [("span.kind", "server"), ("component", "http" if depth == 0 else "grpc")]
        status = 0
        if depth == 0:  # the HTTP server the trace entered at
            status = _weighted(rng, SERVER_STATUSES)
            tags.append(("http.status_code", str(status)))
        if rng.random() < 0.5:
            tags.append(("host.name", "%s-%d" % (service.replace("'", ""), rng.randint(1, 3))))
        if service == "o'brien-svc" and rng.random() < 0.6:
            tags.append(("o'brien.shard", "shard-%d" % rng.randint(1, 4)))
        if rng.random() < PROMO_SHARE.get(name, 0):
            tags.append(("promo.code", rng.choices(PROMO_CODES, PROMO_WEIGHTS)[0]))
        mark = rng.random()
        if mark < 0.04 or (status >= 500 and mark < 0.5):
            tags.append(("error", "true"))
            tags.append(("otel.status", "Error"))
        elif mark < 0.07:
            # Explicitly not an error, beside another tag whose value is true.
            tags.append(("error", "false"))
            tags.append(("cache.hit", "true"))
        if depth > 0 and rng.random() < 0.3:
            tags.append(("otel.status_code", _weighted(rng, OTEL_STATUSES)))
        if rng.random() < 0.03:
            tags.append(("log.stream", "stderr"))
        if rng.random() < 0.05:
            tags = [("span.kind", "server")]  # a single tag: single-valued cells
        elif rng.random() < 0.03:
            tags = []  # no tags at all: null cells
        span = _span(self.trace_id, span_id, parent_id, service, name, SERVER, start_ms,
                     _duration_ns(rng, 12 + 8 * (3 - min(depth, 3))), tags, status=status)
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
        if service == "checkout" and rng.random() < 0.35:
            self.publish(service, span_id, start_ms + rng.randint(1, 8))
        if rng.random() < 0.2:
            self.spans.append(_span(self.trace_id, _hex(rng, 8), span_id, service, "render",
                                    INTERNAL, start_ms + rng.randint(0, 5),
                                    _duration_ns(rng, 1), [("component", "internal")]))

    def client_call(self, caller, callee, parent_id, start_ms, depth):
        rng = self.rng
        span_id = _hex(rng, 8)
        op = rng.choice(SERVICES[callee])
        tags = [("span.kind", "client"), ("peer.service", callee), ("rpc.method", op)]
        if rng.random() < 0.3:
            tags.append(("otel.status_code", _weighted(rng, OTEL_STATUSES)))
        self.spans.append(_span(self.trace_id, span_id, parent_id, caller, "call " + callee,
                                CLIENT, start_ms, _duration_ns(rng, 10), tags))
        self.server(callee, op, span_id, start_ms + rng.randint(0, 2), depth + 1)

    def http_call(self, service, parent_id, start_ms):
        rng = self.rng
        url = rng.choice(EXTERNAL_URLS[service])
        method = "POST" if "charge" in url or "score" in url else "GET"
        status = _weighted(rng, HTTP_STATUSES)
        tags = [("span.kind", "client"), ("http.method", method), ("http.url", url),
                ("http.status_code", str(status))]
        if status >= 500:
            tags.append(("error", "true"))
            if rng.random() < 0.5:
                tags.append(("otel.status_code", "ERROR"))
        self.spans.append(_span(self.trace_id, _hex(rng, 8), parent_id, service,
                                "HTTP " + method, CLIENT, start_ms, _duration_ns(rng, 40), tags,
                                url=url, status=status))

    def db_call(self, service, parent_id, start_ms):
        rng = self.rng
        system = DB_SYSTEMS[service]
        stmt = rng.choice(["SELECT", "INSERT", "UPDATE"])
        tags = [("span.kind", "client"), ("db.system", system),
                ("db_name" if service in LEGACY_DB_TAG else "db.name", DB_NAMES[service]),
                ("db.statement", "%s ... WHERE id = ?" % stmt)]
        if system == "redis":
            tags.append(("cache.hit", "true" if rng.random() < 0.8 else "false"))
        if rng.random() < 0.04:  # a failed statement: instrumented the OpenTelemetry way only
            tags.append(("otel.status_code", "ERROR"))
        self.spans.append(_span(self.trace_id, _hex(rng, 8), parent_id, service,
                                "%s %s" % (system, stmt), CLIENT, start_ms,
                                _duration_ns(rng, 3), tags))

    def publish(self, service, parent_id, start_ms):
        rng = self.rng
        span_id = _hex(rng, 8)
        tags = [("span.kind", "producer"), ("messaging.system", "kafka"),
                ("messaging.destination", "orders")]
        self.spans.append(_span(self.trace_id, span_id, parent_id, service, "orders publish",
                                PRODUCER, start_ms, _duration_ns(rng, 2), tags))
        consumed_ms = start_ms + rng.randint(1, 50)
        if self.late_consumption_ms is not None and rng.random() < LATE_CONSUMPTION_SHARE:
            consumed_ms = self.late_consumption_ms + rng.randint(0, 60 * 1000)
        self.consume("payments", span_id, consumed_ms)

    def consume(self, service, parent_id, start_ms):
        rng = self.rng
        span_id = _hex(rng, 8)
        tags = [("span.kind", "consumer"), ("messaging.system", "kafka"),
                ("messaging.destination", "orders"),
                ("messaging.kafka.partition", str(rng.randint(0, 5)))]
        if rng.random() < 0.1:  # the order could not be processed
            tags.append(("otel.status_code", "ERROR"))
        self.spans.append(_span(self.trace_id, span_id, parent_id, service, "orders process",
                                CONSUMER, start_ms, _duration_ns(rng, 8), tags))
        if rng.random() < 0.5:
            self.db_call(service, span_id, start_ms + rng.randint(0, 3))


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
        late_consumption = None
        if rng.random() < OLD_TRACE_SHARE:
            # Several days back: outside every last-day window.
            start = now_ms - rng.randint(3 * DAY_MS, 6 * DAY_MS)
            entry = OLD_ONLY_SERVICE[0] if rng.random() < 0.4 else "frontend"
            late_consumption = now_ms - rng.randint(3 * HOUR_MS, 21 * HOUR_MS)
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
        trace = _Trace(rng, start, late_consumption)
        if entry == OLD_ONLY_SERVICE[0]:
            trace.server(entry, rng.choice(OLD_ONLY_SERVICE[1]), None, start, 0)
        else:
            trace.server(entry, rng.choice(SERVICES[entry]), None, start, 0)
        rows.extend(trace.spans)
    del rows[spans:]
    return rows


def row_line(row):
    """A row as one line of the ingested file (without its line feed)."""
    return json.dumps(row, ensure_ascii=False, separators=(",", ":"))


def digest(rows):
    """SHA-256 of the rows as the ingested file holds them: two generators that disagree on
    any value of any row disagree here."""
    h = hashlib.sha256()
    for row in rows:
        h.update(row_line(row).encode("utf-8"))
        h.update(b"\n")
    return h.hexdigest()


def write_ndjson(rows, out):
    for row in rows:
        out.write(row_line(row))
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
