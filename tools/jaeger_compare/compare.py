#!/usr/bin/env python3
"""Asks Jaeger itself and the service the same questions of the Jaeger query API over one
dataset, and prints per question MATCH or a compact difference, then a summary line.

Jaeger (the all-in-one, memory store) takes the dataset as OTLP/HTTP JSON; the local Druid takes
it as the usual batch ingestion into a datasource of its own (never `spans`, which the suites
read); the service runs against that datasource on a free loopback port. Not part of CI: Jaeger
is a large binary (run.sh builds it once into a cache directory). What the comparison treats as
no fault is listed in NORMALISED below and in tools/jaeger_compare/README.md.

    tools/jaeger_compare/run.sh                    # builds Jaeger if needed, then this script
    python3 tools/jaeger_compare/compare.py --jaeger PATH [--binary build/query-service]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, ROOT)  # the shared test kit (testkit/)
sys.path.insert(0, os.path.join(ROOT, "tools", "druid"))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import ingest  # noqa: E402  (tools/druid/ingest.py: the ingestion spec, the task and the drop)
from testkit import local_druid  # noqa: E402
from testkit.service import Service  # noqa: E402

HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS

# What is no fault of either side, and how the comparison takes it out.
NORMALISED = [
    "start times: Druid keeps milliseconds, so both startTimes are compared in whole ms",
    "the otel.status_code tag: Jaeger shows the OTLP status as one, the service a stored one; "
    "left out on both sides (the error tag, which both derive, stays)",
    "ordering where neither promises one: spans, tags, references, processes, operations, "
    "search results and dependency edges are compared as sets",
    "64-bit trace ids: Jaeger shows them in 16 digits, the service as stored (32, zero-padded); "
    "ids are compared as 32 lower-case digits",
    "span flags: Jaeger shows the sender's (none were sent), the service 1",
    "Jaeger shows span.kind twice where the sender also set it as an attribute: once kept",
    "a stored error=false: Jaeger shows it, the service shows error by its one definition "
    "(README, 'How rows become spans') and so leaves it out; left out of Jaeger's spans, except "
    "in the one question that shows it",
    "Jaeger's clock-skew adjuster (off by default) notes on a span the delta it would have "
    "applied (a span warning 'clock skew adjustment disabled; ...'): left out",
    "Jaeger's memory store reads tags={\"error\":\"true\"} backwards (finds traces without "
    "errors) and answers 500 for limit 0 or -1: those questions are KNOWN, not compared",
    "dependencies: Jaeger's memory store counts calls within a service as self-edges, and the "
    "service counts calls to outside hosts (no service reports them): both left out",
    "a search with a limit below the number of matching traces: which ones neither promises; "
    "the counts must agree and every trace must be one the unlimited search finds",
]

JAEGER_CONFIG = """\
service:
  extensions: [jaeger_storage, jaeger_query]
  pipelines:
    traces:
      receivers: [otlp]
      processors: []
      exporters: [jaeger_storage_exporter]
  telemetry:
    logs: {{level: warn}}
    metrics: {{level: none}}
extensions:
  jaeger_query:
    storage: {{traces: mem}}
    http: {{endpoint: "127.0.0.1:{query}"}}
    grpc: {{endpoint: "127.0.0.1:{grpc}"}}
  jaeger_storage:
    backends:
      mem:
        memory: {{max_traces: 100000}}
receivers:
  otlp:
    protocols:
      http: {{endpoint: "127.0.0.1:{otlp}"}}
exporters:
  jaeger_storage_exporter:
    trace_storage: mem
"""


def log(msg):
    print("[compare] " + msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(base, path, timeout=60):
    return local_druid.http("GET", base + path, timeout=timeout)


def post_json(url, body, timeout=60):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


# ---- the two peers ---------------------------------------------------------------------------

class Jaeger:
    def __init__(self, binary, workdir):
        self.ports = {"query": free_port(), "grpc": free_port(), "otlp": free_port()}
        cfg = os.path.join(workdir, "jaeger.yaml")
        with open(cfg, "w") as f:
            f.write(JAEGER_CONFIG.format(**self.ports))
        self.log_path = os.path.join(workdir, "jaeger.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([binary, "--config", "file:" + cfg],
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.ports["query"]
        deadline = time.monotonic() + 60
        while True:
            try:
                if get(self.base, "/api/services", timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("Jaeger did not start; its log: " + self.log_path)
            time.sleep(0.2)

    def load(self, rows):
        url = "http://127.0.0.1:%d/v1/traces" % self.ports["otlp"]
        for body in dataset.otlp_batches(rows):
            status, reply = post_json(url, body)
            if status != 200 or b"rejected" in reply:
                raise SystemExit("Jaeger refused spans: %s %s" % (status, reply[:300]))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def load_druid(rows, datasource, timeout=600):
    ds_dir = os.path.join(local_druid.VAR, "datasets")
    os.makedirs(ds_dir, exist_ok=True)
    file_name = datasource + ".ndjson"
    with open(os.path.join(ds_dir, file_name), "w", encoding="utf-8") as f:
        dataset.spans.write_ndjson([dataset.druid_row(r) for r in rows], f)
    ingest.drop_existing(datasource, timeout)
    ingest.run_task(ingest.ingestion_spec(datasource, ds_dir, file_name), timeout)
    deadline = time.time() + timeout
    while local_druid.sql_count(datasource) != len(rows):
        if time.time() > deadline:
            raise SystemExit("the broker does not count the %d rows of %s"
                             % (len(rows), datasource))
        time.sleep(1)


# ---- normalisation ---------------------------------------------------------------------------

CLOCK_SKEW_NOTE = "clock skew adjustment disabled"


def norm_id(trace_id):
    return trace_id.lower().rjust(32, "0")


def norm_tags(tags, raw=False):
    out = sorted((t["key"], t["type"], json.dumps(t["value"])) for t in tags
                 if t["key"] != "otel.status_code")
    kinds = [t for t in out if t[0] == "span.kind"]
    return [t for t in out if t[0] != "span.kind" and (raw or t != ("error", "bool", "false"))
            ] + kinds[:1]


def norm_trace(trace, raw=False):
    processes = trace.get("processes") or {}
    out_spans = {}
    for s in trace["spans"]:
        proc = processes.get(s["processID"], {})
        out_spans[s["spanID"]] = {
            "traceID": norm_id(s["traceID"]),
            "operationName": s["operationName"],
            "references": sorted((r["refType"], norm_id(r["traceID"]), r["spanID"])
                                 for r in s.get("references") or []),
            "startMs": s["startTime"] // 1000,
            "duration": s["duration"],
            "tags": norm_tags(s.get("tags") or [], raw),
            "logs": s.get("logs") or [],
            "service": proc.get("serviceName"),
            "processTags": norm_tags(proc.get("tags") or []),
            "warnings": [w for w in s.get("warnings") or []
                         if not w.startswith(CLOCK_SKEW_NOTE)] or None,
        }
    return {"traceID": norm_id(trace["traceID"]), "spans": out_spans,
            "warnings": trace.get("warnings")}


def trace_map(data, raw=False):
    return {norm_id(t["traceID"]): norm_trace(t, raw) for t in data}


def first_span_difference(a, b):
    """Compact text of how two normalised traces differ (a: Jaeger, b: the service)."""
    only_a = sorted(set(a["spans"]) - set(b["spans"]))
    only_b = sorted(set(b["spans"]) - set(a["spans"]))
    if only_a or only_b:
        return "spans: jaeger %d, service %d (only jaeger %d, only service %d)" % (
            len(a["spans"]), len(b["spans"]), len(only_a), len(only_b))
    if a["warnings"] != b["warnings"]:
        return "warnings: jaeger %s, service %s" % (a["warnings"], b["warnings"])
    for span_id in sorted(a["spans"]):
        sa, sb = a["spans"][span_id], b["spans"][span_id]
        for field in sa:
            if sa[field] != sb[field]:
                if field == "tags":
                    ta, tb = set(sa[field]), set(sb[field])
                    return "span %s tags: only jaeger %s, only service %s" % (
                        span_id, sorted(ta - tb), sorted(tb - ta))
                return "span %s %s: jaeger %s, service %s" % (span_id, field, sa[field], sb[field])
    return None


def compare_traces(ja, sv):
    ids_a, ids_b = set(ja), set(sv)
    if ids_a != ids_b:
        return "traces: jaeger %d, service %d (only jaeger %d, only service %d)" % (
            len(ids_a), len(ids_b), len(ids_a - ids_b), len(ids_b - ids_a))
    diffs = [(t, first_span_difference(ja[t], sv[t])) for t in sorted(ids_a)]
    diffs = [(t, d) for t, d in diffs if d]
    if diffs:
        t, d = diffs[0]
        return "%d of %d traces differ; first %s: %s" % (len(diffs), len(ids_a), t, d)
    return None


# ---- questions -------------------------------------------------------------------------------

class Comparison:
    def __init__(self, jaeger_base, service_base, services):
        self.jaeger_base, self.service_base = jaeger_base, service_base
        self.services = set(services)
        self.results = []  # (verdict, name, detail)

    def record(self, verdict, name, detail=""):
        self.results.append((verdict, name, detail))
        print("%-6s %s%s" % (verdict, name, (": " + detail) if detail else ""), flush=True)

    def ask(self, path):
        return get(self.jaeger_base, path), get(self.service_base, path)

    def status_difference(self, a, b):
        (sa, ba), (sb, bb) = a, b
        if sa == sb == 200:
            return None
        if sa == sb:
            return ""  # the same refusal; the texts are each side's own

        def brief(status, body):
            if status == 200:
                return "200 (%d items)" % len(body.get("data") or [])
            msg = body.get("errors") if isinstance(body, dict) else body
            return "%d %s" % (status, json.dumps(msg)[:120])
        return "jaeger %s, service %s" % (brief(sa, ba), brief(sb, bb))

    def question(self, name, path, shape, known=None, truth=None, **kw):
        """`known(jaeger_reply)`: Jaeger's answer is one of its known faults; the service's is
        then checked against `truth` (the trace ids the data itself gives), when there is one."""
        a, b = self.ask(path)
        if known and known(a):
            if truth is None or b[0] != 200:
                self.record("KNOWN", name, "jaeger %d; service %d" % (a[0], b[0]))
                return
            got = {norm_id(t["traceID"]) for t in b[1]["data"]}
            want = {norm_id(t) for t in truth}
            detail = "jaeger %d traces (its known fault); the data %d, the service %d" % (
                len(a[1]["data"]), len(want), len(got))
            self.record("KNOWN" if got == want else "DIFF", name, detail + (
                "" if got == want else " (only the data %d, only the service %d)" % (
                    len(want - got), len(got - want))))
            return
        diff = self.status_difference(a, b)
        if diff is None:
            diff = getattr(self, "diff_" + shape)(a[1]["data"], b[1]["data"], path=path, **kw)
        size = ""
        if not diff and a[0] == 200 and isinstance(a[1].get("data"), list):
            size = "%d items" % len(a[1]["data"])
        elif not diff:
            size = "both %d" % a[0]
        self.record("DIFF" if diff else "MATCH", name, diff or size)

    def diff_set(self, ja, sv, **_):
        key = lambda v: json.dumps(v, sort_keys=True)  # noqa: E731
        a, b = {key(v) for v in ja}, {key(v) for v in sv}
        if a == b and len(ja) == len(sv):
            return None
        return "jaeger %d, service %d; only jaeger %s, only service %s" % (
            len(ja), len(sv), sorted(a - b)[:3], sorted(b - a)[:3])

    def diff_traces(self, ja, sv, raw=False, **_):
        return compare_traces(trace_map(ja, raw), trace_map(sv, raw))

    def diff_limited(self, ja, sv, path, unlimited, **_):
        """A search whose limit cuts the matching traces: same count, each a matching one."""
        status, whole = get(self.jaeger_base, unlimited)
        if status != 200:
            return "jaeger's unlimited search answered %d" % status
        matching = trace_map(whole["data"])
        a, b = trace_map(ja), trace_map(sv)
        if len(a) != len(b):
            return "traces: jaeger %d, service %d" % (len(a), len(b))
        stray = [t for t in b if t not in matching]
        if stray:
            return "%d of the service's traces are not among jaeger's unlimited answer" % len(stray)
        diffs = [(t, first_span_difference(matching[t], b[t])) for t in sorted(b)]
        diffs = [(t, d) for t, d in diffs if d]
        return "%d traces differ; first %s: %s" % (len(diffs), *diffs[0]) if diffs else None

    def diff_deps(self, ja, sv, straddling=None, **_):
        """`straddling`: per edge, the consumer spans in the window whose own producer span lies
        outside it. The service counts a consumer against the producers of the window, not its
        own producer (no row-level join), so it counts these; Jaeger does not."""
        a = {(e["parent"], e["child"]): e["callCount"] for e in ja if e["parent"] != e["child"]}
        for edge, n in (straddling or {}).items():
            if edge in a:
                a[edge] += n
        b = {(e["parent"], e["child"]): e["callCount"] for e in sv
             if e["parent"] != e["child"] and e["child"] in self.services}
        if a == b:
            return None
        parts = []
        for edge in sorted(set(a) | set(b)):
            if a.get(edge) != b.get(edge):
                parts.append("%s->%s jaeger %s service %s" % (edge[0], edge[1], a.get(edge),
                                                              b.get(edge)))
        return "edges: jaeger %d, service %d; %s" % (len(a), len(b), "; ".join(parts))


def q(text):
    return urllib.parse.quote(text, safe="")


def safe_bound(rows_ms, t_ms):
    """A window bound with no span start within 2 ms of it: the two sides see starts that differ
    below the millisecond."""
    while any(abs(t - t_ms) <= 2 for t in rows_ms):
        t_ms += 3
    return t_ms


def ask_all(cmp, rows, now_ms):
    by_trace = {}
    for r in rows:
        by_trace.setdefault(r["TraceId"], []).append(r)
    starts = sorted(r["__time"] for r in rows)
    services = sorted({r["ServiceName"] for r in rows})

    def us(ms):
        return safe_bound(starts, ms) * 1000

    cmp.question("services", "/api/services", "set")
    for s in services:
        cmp.question("operations of %r (path form)" % s, "/api/services/%s/operations" % q(s),
                     "set")
        cmp.question("operations of %r" % s, "/api/operations?service=%s" % q(s), "set")
    for s, kind in [("frontend", "server"), ("frontend", "client"), ("frontend", "producer"),
                    ("checkout", "producer"), ("payments", "consumer"),
                    (dataset.NOTIFIER, "consumer"), (dataset.NOTIFIER, "internal"),
                    (dataset.NOTIFIER, "client")]:
        cmp.question("operations of %r, spanKind %s" % (s, kind),
                     "/api/operations?service=%s&spanKind=%s" % (q(s), kind), "set")

    # Traces by id.
    window_id = dataset.window_trace_id(rows)
    window = sorted(by_trace[window_id], key=lambda r: r["__time"])
    largest = max(by_trace, key=lambda t: len(by_trace[t]))
    spread = max(by_trace, key=lambda t: max(r["__time"] for r in by_trace[t]) -
                 min(r["__time"] for r in by_trace[t]))
    short = sorted(t for t in by_trace if t.startswith("0" * 16) and t != window_id)
    follows = next(t for t, rs in sorted(by_trace.items())
                   if any("FOLLOWS_FROM" in r["References"] for r in rs))
    for name, path in [
        ("trace: the largest (%d spans)" % len(by_trace[largest]), largest),
        ("trace: spans days apart", spread),
        ("trace: with FOLLOWS_FROM references", follows),
        ("trace: the 17-span trace", window_id),
        ("trace: upper-case id", window_id.upper()),
        ("trace: 64-bit id as stored (32 digits)", short[0]),
        ("trace: 64-bit id as 16 digits", short[0][16:]),
        ("trace: 64-bit id as 16 upper-case digits", short[1][16:].upper()),
    ]:
        cmp.question(name, "/api/traces/" + path, "traces")
    false_tag = next(r["TraceId"] for r in rows if "error:false" in r["Tags"])
    cmp.question("trace: a span with a stored error=false, tags as they are",
                 "/api/traces/" + false_tag, "traces", raw=True)
    cmp.question("trace: unknown id (404)", "/api/traces/" + "f" * 32, "traces")
    half = window[9]["__time"] + 30 * 1000
    cmp.question("trace: start/end covering 10 of the 17 spans",
                 "/api/traces/%s?start=%d&end=%d" % (window_id, us(window[0]["__time"] - 30000),
                                                     us(half)), "traces")
    cmp.question("trace: start/end covering all 17 spans",
                 "/api/traces/%s?start=%d&end=%d" % (window_id, us(window[0]["__time"] - 30000),
                                                     us(window[-1]["__time"] + 30000)), "traces")

    # Searches.
    day = "&start=%d&end=%d" % (us(now_ms - DAY_MS), us(now_ms + 60 * 1000))
    recent = "&start=%d&end=%d" % (us(now_ms - 6 * HOUR_MS), us(now_ms - HOUR_MS))

    def search(name, params, window=day, limit="&limit=1500"):
        cmp.question("search: " + name, "/api/traces?" + params + window + limit, "traces")

    for s in services:
        search("service %r" % s, "service=" + q(s))
    search("frontend, last 6h to 1h", "service=frontend", recent)
    search("operation 'GET /cart'", "service=frontend&operation=" + q("GET /cart"))
    search("operation 'POST webhook'", "service=%s&operation=%s" % (q(dataset.NOTIFIER),
                                                                  q("POST webhook")))
    lo, hi = us(now_ms - DAY_MS) // 1000, us(now_ms + 60 * 1000) // 1000
    # Jaeger shows `span.kind` from the OTLP kind but its memory store searches the attributes
    # alone, so it misses spans of that kind sent without the attribute: its answer is checked
    # against the data, and the service's too (the kind as the view shows it, README).
    kind_want = {r["TraceId"] for r in rows if r["ServiceName"] == "cart" and lo <= r["__time"] <= hi
                 and r["Kind"] == "2"}
    cmp.question("search: 'cart' tags {\"span.kind\": \"server\"}",
                 "/api/traces?service=cart&tags=%s%s&limit=1500" % (
                     q(json.dumps({"span.kind": "server"})), day), "traces",
                 known=lambda a: a[0] != 200 or {
                     norm_id(t["traceID"]) for t in a[1]["data"]} != {norm_id(t) for t in kind_want},
                 truth=kind_want)
    for s, tags in [
        ("frontend", {"http.status_code": "503"}),
        ("payments", {"http.url": "https://bank.example/api/charge"}),
        (dataset.NOTIFIER, {"http.status_code": "503"}),
        (dataset.NOTIFIER, {"http.url": dataset.WEBHOOK_URL}),
        ("frontend", {"messaging.destination.name": "notifications"}),
        ("checkout", {"promo.code": "O'CLOCK"}),
        ("frontend", {"http.method": "GET", "http.status_code": "200"}),
    ]:
        search("%r tags %s" % (s, json.dumps(tags)),
               "service=%s&tags=%s" % (q(s), q(json.dumps(tags))))
    # Jaeger's memory store reads the error tag backwards: its answers are checked against the
    # data, and the service's against the data too (error=true: the error spans by the one
    # definition; error=false: the stored tag, as any other tag).
    for s, value in (("frontend", "true"), (dataset.NOTIFIER, "true"), ("checkout", "false"),
                     (dataset.NOTIFIER, "false")):
        tags = json.dumps({"error": value})
        want = {r["TraceId"] for r in rows if r["ServiceName"] == s and lo <= r["__time"] <= hi
                and (is_error(r) if value == "true" else "error:false" in r["Tags"])}
        cmp.question("search: %r tags %s" % (s, tags),
                     "/api/traces?service=%s&tags=%s%s&limit=1500" % (q(s), q(tags), day), "traces",
                     known=lambda a, want=want: a[0] != 200 or {
                         norm_id(t["traceID"]) for t in a[1]["data"]} != {norm_id(t) for t in want},
                     truth=want)
    search("repeated tag=http.status_code:503", "service=frontend&tag=" + q("http.status_code:503"))
    search("tag=promo.code:VIP:GOLD (colon in value)",
           "service=checkout&tag=" + q("promo.code:VIP:GOLD"))
    search("tag=component:http&tag=host.name:frontend-1",
           "service=frontend&tag=%s&tag=%s" % (q("component:http"), q("host.name:frontend-1")))
    search("tags JSON joined with tag=", "service=frontend&tags=%s&tag=%s" % (
        q(json.dumps({"component": "http"})), q("host.name:frontend-2")))
    search("minDuration=100ms", "service=frontend&minDuration=100ms")
    search("maxDuration=2ms", "service=cart&maxDuration=2ms")
    search("minDuration=5ms&maxDuration=20ms", "service=payments&minDuration=5ms&maxDuration=20ms")
    for n in (1, 5, 20):
        params = "/api/traces?service=frontend" + day
        cmp.question("search: limit=%d" % n, params + "&limit=%d" % n, "limited",
                     unlimited=params + "&limit=1500")
    params = "/api/traces?service=cart" + day
    cmp.question("search: no limit (20 by default)", params, "limited",
                 unlimited=params + "&limit=1500")
    for n in (0, -1):
        cmp.question("search: limit=%d" % n, "/api/traces?service=cart%s&limit=%d" % (day, n),
                     "traces", known=lambda a: a[0] == 500)
    end = us(now_ms - HOUR_MS)
    search("end and lookback=2h", "service=frontend", "&end=%d&lookback=2h" % end)
    search("end and lookback=2d", "service=checkout", "&end=%d&lookback=2d" % end)
    search("start, end and lookback=1h (bounds win)", "service=cart", recent + "&lookback=1h")

    ids = sorted(by_trace)
    for name, params in [
        ("two ids", "traceID=%s&traceID=%s" % (largest, window_id)),
        ("one id of two unknown", "traceID=%s&traceID=%s" % (follows, "e" * 32)),
        ("ids with a service and a window", "traceID=%s&traceID=%s&service=cart%s" % (
            ids[3], short[0][16:], recent)),
    ]:
        cmp.question("search by traceID: " + name, "/api/traces?" + params, "traces")

    all_time = "endTs=%d&lookback=%d" % (now_ms + HOUR_MS, 8 * DAY_MS)
    cmp.question("dependencies: all", "/api/dependencies?" + all_time, "deps")
    for s in ("frontend", dataset.NOTIFIER, "o'brien-svc"):
        cmp.question("dependencies: service %r" % s,
                     "/api/dependencies?%s&service=%s" % (all_time, q(s)), "deps")
    lo, hi = now_ms - 12 * HOUR_MS, now_ms - HOUR_MS
    spans_by_id = {(r["TraceId"], r["SpanId"]): r for r in rows}
    straddling = {}
    for r in rows:
        if r["Kind"] != "5" or not lo <= r["__time"] < hi:
            continue
        for ref in json.loads(r["References"]):
            parent = spans_by_id.get((r["TraceId"], ref["spanId"]))
            if (ref["refType"] == "CHILD_OF" and parent and parent["Kind"] == "4"
                    and parent["ServiceName"] != r["ServiceName"]
                    and not lo <= parent["__time"] < hi):
                edge = (parent["ServiceName"], r["ServiceName"])
                straddling[edge] = straddling.get(edge, 0) + 1
    cmp.question("dependencies: 12h to 1h ago",
                 "/api/dependencies?endTs=%d&lookback=%d" % (hi, hi - lo), "deps",
                 straddling=straddling)


def is_error(row):
    """The service's one definition of an error span (README, "Error spans")."""
    return (row["StatusCode"] >= 500 or "error:true" in row["Tags"]
            or "otel.status_code:ERROR" in row["Tags"])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--jaeger", default=os.environ.get("JAEGER_BIN"), required=not os.environ.get(
        "JAEGER_BIN"), help="the Jaeger all-in-one binary (default $JAEGER_BIN)")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "query-service"))
    ap.add_argument("--datasource", default="spans_jaeger_compare")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--now", type=int, default=None, help="reference time, epoch ms")
    args = ap.parse_args(argv)
    if args.datasource == local_druid.DATASOURCE or args.datasource == "spans":
        ap.error("the datasource %r is the suites'; name another" % args.datasource)

    now_ms = args.now or int(time.time() * 1000)
    rows = dataset.generate(now_ms, args.seed)
    services = sorted({r["ServiceName"] for r in rows})
    log("%d spans, %d traces, %d services" % (len(rows), len({r["TraceId"] for r in rows}),
                                              len(services)))
    workdir = tempfile.mkdtemp(prefix="jaeger-compare-")
    jaeger = Jaeger(os.path.abspath(args.jaeger), workdir)
    service = None
    try:
        jaeger.load(rows)
        log("loaded into Jaeger (log %s)" % jaeger.log_path)
        load_druid(rows, args.datasource)
        log("loaded into Druid as %s" % args.datasource)
        service = Service(env={"DruidClientUrl": local_druid.BROKER,
                               "DruidDatasource": args.datasource,
                               "AnalyticsEndpoint": "http://127.0.0.1:9",
                               "TelegramApiUrl": "http://127.0.0.1:9"},
                          binary=os.path.abspath(args.binary)).wait_ready()
        cmp = Comparison(jaeger.base, "http://%s/jaeger" % service.listen, services)
        ask_all(cmp, rows, now_ms)
    finally:
        if service:
            service.stop()
        jaeger.stop()
    counts = {v: sum(1 for r in cmp.results if r[0] == v) for v in ("MATCH", "DIFF", "KNOWN")}
    print("\nnormalised as no fault:\n  - " + "\n  - ".join(NORMALISED))
    print("\n%d questions: %d MATCH, %d DIFF, %d KNOWN (Jaeger's own faults, not compared)" % (
        len(cmp.results), counts["MATCH"], counts["DIFF"], counts["KNOWN"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
