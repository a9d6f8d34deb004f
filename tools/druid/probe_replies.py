#!/usr/bin/env python3
"""Sends the query service's kinds of Druid requests to the local broker and
prints exactly what comes back: status line (with reason phrase), the headers
that matter, and the body (cut after --max-body bytes).

This is how FINDINGS.md was produced; re-run it after changing the Druid
version or configuration and compare. Needs a running Druid with the `spans`
datasource (start.sh, ingest.sh). Usage:

  probe_replies.py [--only NAME_SUBSTRING] [--max-body N]
"""

import argparse
import http.client
import json
import os
import sys
import time

BROKER_PORT = int(os.environ.get("QS_DRUID_BROKER_PORT", "8082"))
VAR = os.environ.get("QS_DRUID_VAR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "query-service", "var")
DS = os.environ.get("QS_DRUID_DATASOURCE", "spans")

WHOLE_TIMELINE = "-146136543-09-08T08:23:32.096Z/146140482-04-24T15:36:27.903Z"
# Every filter the service sends carries this member, search filter or not.
NOQ = {"type": "", "value": None}


def iso(ms, frac=""):
    t = time.gmtime(ms // 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + frac + "Z"


def sel(dim, value):
    return {"type": "selector", "dimension": dim, "value": value, "query": NOQ}


def and_(*fields):
    return {"type": "and", "fields": list(fields), "query": NOQ}


def cases(now_ms, trace_id):
    hour = 3600 * 1000
    start, end = iso(now_ms - 6 * hour), iso(now_ms)
    start_frac = iso(now_ms - 6 * hour, ".123456789")
    start_off = time.strftime("%Y-%m-%dT%H:%M:%S+02:00", time.gmtime((now_ms - 4 * hour) // 1000))
    interval = "%s/%s" % (start, end)
    sql = "/druid/v2/sql"
    nat = "/druid/v2"

    def q(text, fmt="object"):
        return {"query": text, "header": True, "resultFormat": fmt}

    svc_where = ("WHERE \"__time\" >= '%s' and \"__time\" <= '%s' and \"Kind\"='2' "
                 "and \"ServiceName\" = 'o''brien-svc'")
    ts_base = {
        "queryType": "timeseries", "dataSource": DS,
        "granularity": {"type": "period", "period": "PT30M", "origin": start},
        "filter": and_(sel("Kind", "2"), sel("ServiceName", "o'brien-svc")),
        "aggregations": [{"type": "quantilesDoublesSketch", "name": "quantile_agg",
                          "fieldName": "QuantileDuration"}],
        "postAggregations": [{"type": "quantilesDoublesSketchToQuantiles",
                              "name": "final_quantile",
                              "field": {"type": "fieldAccess", "fieldName": "quantile_agg"},
                              "fractions": [0.5, 0.99]}],
        "intervals": [interval],
    }
    scan_search = {
        "queryType": "scan", "dataSource": DS, "intervals": [interval],
        "filter": and_(and_(sel("ServiceName", "frontend"),
                            {"type": "bound", "dimension": "DurationNano", "lower": "100000000",
                             "ordering": "numeric", "query": NOQ}),
                       and_({"type": "search", "dimension": "TagsValues",
                             "query": {"type": "insensitive_contains", "value": "ERR"}},
                            sel("TagsKeys", "otel.status"))),
        "columns": ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind",
                    "DurationNano", "TagsKeys", "TagsValues"],
        "limit": 3, "batchSize": 20480, "order": "descending", "resultFormat": "compactedList",
    }
    count_all = {"queryType": "timeseries", "dataSource": DS, "granularity": "all",
                 "intervals": [WHOLE_TIMELINE],
                 "aggregations": [{"type": "count", "name": "c"}]}
    return [
        # --- SQL ---
        ("sql services list (array)", sql, q("SELECT DISTINCT(ServiceName) FROM %s" % DS, "array")),
        ("sql services list, ?pretty", sql + "?pretty",
         q("SELECT DISTINCT(ServiceName) FROM %s" % DS, "array")),
        ("sql operations, quoted service, last day", sql, q(
            "SELECT DISTINCT(Name) FROM %s WHERE ServiceName = 'o''brien-svc' "
            "AND __time > CURRENT_TIMESTAMP - INTERVAL '1' DAY" % DS, "array")),
        ("sql tags, all services (object)", sql, q(
            "SELECT TagsKeys as tagKeys,  Count(TagsKeys) as  \"tagCount\" FROM %s  WHERE "
            "\"__time\" > CURRENT_TIMESTAMP -  INTERVAL '1' DAY GROUP BY TagsKeys ORDER BY "
            "tagCount DESC LIMIT 100" % DS)),
        ("sql services p99/avg (object)", sql, q(
            "SELECT APPROX_QUANTILE_DS(\"QuantileDuration\", 0.99) as \"p99\", "
            "AVG(\"DurationNano\") as \"avgDuration\", COUNT(SpanId) as numCalls, "
            "\"ServiceName\" as \"serviceName\" FROM %s WHERE \"__time\" >= '%s' and "
            "\"__time\" <= '%s' and \"Kind\"='2' GROUP BY \"ServiceName\" ORDER BY \"p99\" DESC"
            % (DS, start, end))),
        ("sql time bound with 9 fraction digits", sql, q(
            "SELECT COUNT(*) AS c FROM %s WHERE \"__time\" >= '%s' and \"__time\" <= '%s'"
            % (DS, start_frac, end))),
        ("sql time bound with +02:00 offset", sql, q(
            "SELECT COUNT(*) AS c FROM %s WHERE \"__time\" >= '%s' and \"__time\" <= '%s'"
            % (DS, start_off, end))),
        ("sql overview TIME_FLOOR PT60M", sql, q(
            "SELECT TIME_FLOOR(\"__time\", 'PT60M') as \"time\", "
            "APPROX_QUANTILE_DS(\"QuantileDuration\", 0.5) as p50, "
            "APPROX_QUANTILE_DS(\"QuantileDuration\", 0.9) as p90, "
            "APPROX_QUANTILE_DS(\"QuantileDuration\", 0.99) as p99, COUNT(SpanId) as numCalls "
            "FROM \"%s\" %s GROUP BY TIME_FLOOR(\"__time\", 'PT60M')"
            % (DS, svc_where % (start, end)))),
        ("sql usage TIME_FLOOR PT0H", sql, q(
            "SELECT TIME_FLOOR(__time,  'PT0H') as \"time\", COUNT(SpanId) as \"count\" FROM "
            "\"%s\" WHERE \"__time\" >= '%s' and \"__time\" <= '%s' GROUP BY "
            "TIME_FLOOR(__time,  'PT0H')" % (DS, start, end))),
        ("sql usage TIME_FLOOR PT-1H", sql, q(
            "SELECT TIME_FLOOR(__time,  'PT-1H') as \"time\", COUNT(SpanId) as \"count\" FROM "
            "\"%s\" WHERE \"__time\" >= '%s' and \"__time\" <= '%s' GROUP BY "
            "TIME_FLOOR(__time,  'PT-1H')" % (DS, start, end))),
        ("sql external calls, avg and count per URL", sql, q(
            "SELECT TIME_FLOOR(__time, 'PT60M') as \"time\", AVG(DurationNano) as avgDuration, "
            "COUNT(SpanId) as numCalls, ExternalHttpUrl as externalHttpUrl FROM %s WHERE "
            "ServiceName = 'checkout' AND Kind = '3' AND ExternalHttpUrl != '' AND "
            "__time >= '%s' AND __time <= '%s' GROUP BY TIME_FLOOR(__time, 'PT60M'), "
            "ExternalHttpUrl LIMIT 4" % (DS, start, end))),
        ("sql external errors StatusCode >= 500", sql, q(
            "SELECT TIME_FLOOR(__time, 'PT60M') as \"time\", COUNT(SpanId) as numCalls, "
            "ExternalHttpUrl as externalHttpUrl FROM %s WHERE ServiceName = 'checkout' AND "
            "Kind = '3' AND ExternalHttpUrl != '' AND StatusCode >= 500 AND __time >= '%s' AND "
            "__time <= '%s' GROUP BY TIME_FLOOR(__time, 'PT60M'), ExternalHttpUrl LIMIT 3"
            % (DS, start, end))),
        ("sql no rows, object", sql, q(
            "SELECT ServiceName, COUNT(*) AS c FROM %s WHERE ServiceName = 'nobody' "
            "GROUP BY ServiceName" % DS)),
        ("sql no rows, array", sql, q(
            "SELECT DISTINCT(Name) FROM %s WHERE ServiceName = 'nobody'" % DS, "array")),
        ("sql multi-value cells selected directly", sql, q(
            "SELECT TagsKeys, Tags, \"References\" FROM %s WHERE TraceId = '%s' LIMIT 3"
            % (DS, trace_id))),
        ("sql empty-sketch quantile", sql, q(
            "SELECT APPROX_QUANTILE_DS(\"QuantileDuration\", 0.5) AS p50, AVG(DurationNano) AS a "
            "FROM %s WHERE ServiceName = 'nobody'" % DS)),
        # A HAVING on the grouped multi-value column filters rows, as the WHERE does, not the
        # values the grouping explodes them into; an outer WHERE over the grouped subquery too.
        ("sql tag values, HAVING on the grouped Tags", sql, q(
            "SELECT Tags AS v, COUNT(*) AS c FROM %s WHERE Tags LIKE 'promo.code:%%' "
            "GROUP BY Tags HAVING Tags LIKE 'promo.code:%%' ORDER BY c DESC LIMIT 5" % DS,
            "array")),
        ("sql tag values, WHERE over the grouped subquery", sql, q(
            "SELECT v, c FROM (SELECT Tags AS v, COUNT(*) AS c FROM %s WHERE Tags LIKE "
            "'promo.code:%%' GROUP BY Tags) WHERE v LIKE 'promo.code:%%' ORDER BY c DESC LIMIT 5"
            % DS, "array")),
        # An expression over a multi-value column maps each value: the CASE keeps the
        # matching values alone, the others turn into one null group.
        ("sql tag values, CASE per value, literal % by ESCAPE", sql, q(
            "SELECT SUBSTRING(t, 12) AS v, COUNT(*) AS c FROM (SELECT CASE WHEN Tags LIKE "
            "'promo.code:10\\%%%%' ESCAPE '\\' THEN Tags END AS t FROM %s WHERE Tags LIKE "
            "'promo.code:10\\%%%%' ESCAPE '\\') GROUP BY 1 HAVING SUBSTRING(t, 12) IS NOT NULL "
            "ORDER BY c DESC LIMIT 5" % DS, "array")),
        ("sql tag values, UNNEST of the tags", sql, q(
            "SELECT SUBSTRING(\"tag\", 12) AS v, COUNT(*) AS c FROM %s CROSS JOIN "
            "UNNEST(MV_TO_ARRAY(Tags)) AS tags(\"tag\") WHERE \"tag\" LIKE 'promo.code:%%' "
            "GROUP BY \"tag\" ORDER BY c DESC LIMIT 5" % DS, "array")),
        ("sql MV_FILTER_PREFIX (not in 28)", sql, q(
            "SELECT MV_FILTER_PREFIX(Tags, 'promo.code:') AS v FROM %s LIMIT 1" % DS, "array")),
        ("sql syntax error", sql, q("SELEC 1", "array")),
        ("sql unknown table", sql, q("SELECT DISTINCT(ServiceName) FROM nosuchtable", "array")),
        # --- native ---
        ("native scan trace, order none", nat + "?pretty", {
            "queryType": "scan", "dataSource": DS, "intervals": [WHOLE_TIMELINE],
            "filter": sel("TraceId", trace_id),
            "columns": ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind",
                        "DurationNano", "TagsKeys", "TagsValues", "References"],
            "batchSize": 20480, "order": "none", "resultFormat": "compactedList"}),
        ("native scan trace, order empty text", nat, {
            "queryType": "scan", "dataSource": DS, "intervals": [WHOLE_TIMELINE],
            "filter": sel("TraceId", trace_id), "columns": ["__time", "SpanId"],
            "batchSize": 20480, "order": "", "resultFormat": "compactedList"}),
        ("native scan unknown trace", nat, {
            "queryType": "scan", "dataSource": DS, "intervals": [WHOLE_TIMELINE],
            "filter": sel("TraceId", "no-such-trace"), "columns": ["__time", "SpanId"],
            "batchSize": 20480, "order": "none", "resultFormat": "compactedList"}),
        ("native scan search, nested and/bound/search, descending", nat, scan_search),
        ("native scan search, offset 2", nat, dict(scan_search, offset=2)),
        ("native scan search, limit -5", nat, dict(scan_search, limit=-5)),
        ("native scan tags equals (colon in value)", nat, dict(
            scan_search, filter=sel("Tags", "http.url:https://tax.example/v1/rates"),
            columns=["__time", "Tags"], limit=1)),
        ("native timeseries quantiles PT30M with origin", nat, ts_base),
        ("native timeseries PT0M", nat, dict(ts_base, granularity={
            "type": "period", "period": "PT0M", "origin": start})),
        ("native timeseries PT-1M", nat, dict(ts_base, granularity={
            "type": "period", "period": "PT-1M", "origin": start})),
        ("native timeseries quantile p99 + count, ?pretty", nat + "?pretty", dict(
            ts_base, granularity={"type": "period", "period": "PT60M"},
            filter=sel("ServiceName", "payments"),
            postAggregations=[{"type": "quantilesDoublesSketchToQuantile", "name": "value",
                               "field": {"type": "fieldAccess", "fieldName": "quantile_agg"},
                               "fraction": 0.99}])),
        ("native timeseries calls count", nat, {
            "queryType": "timeseries", "dataSource": DS,
            "granularity": {"type": "period", "period": "PT60M"},
            "aggregations": [{"type": "count", "name": "value"}], "intervals": [interval]}),
        ("native timeseries no matching rows", nat, dict(
            ts_base, filter=sel("ServiceName", "nobody"),
            granularity={"type": "period", "period": "PT120M"})),
        ("native timeseries interval without segments", nat, dict(
            ts_base, intervals=["2001-01-01T00:00:00Z/2001-01-01T02:00:00Z"])),
        ("native timeseries empty aggregation (type \"\")", nat, dict(
            ts_base, aggregations=[{"type": ""}],
            postAggregations=[{"type": "", "field": {}}])),
        # A "not" over a selector drops the rows without any tag (a null cell): Druid 28 reads
        # the filters in three-valued logic, and "not unknown" is unknown.
        ("native count, all", nat, count_all),
        ("native count, Tags holds error:true", nat, dict(
            count_all, filter=sel("Tags", "error:true"))),
        ("native count, not (Tags holds error:true)", nat, dict(
            count_all, filter={"type": "not", "field": sel("Tags", "error:true")})),
        ("native count, Tags null", nat, dict(count_all, filter=sel("Tags", None))),
        ("native malformed JSON", nat, b'{"queryType": "scan", '),
        ("native unknown datasource", nat, dict(scan_search, dataSource="nosuchds")),
    ]


def send(path, body):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    conn = http.client.HTTPConnection("127.0.0.1", BROKER_PORT, timeout=60)
    conn.request("POST", path, raw, {"Content-Type": "application/json"})
    resp = conn.getresponse()
    data = resp.read()
    status_line = "HTTP/%s %d %s" % ("1.1" if resp.version == 11 else "1.0", resp.status,
                                     resp.reason)
    headers = {k: v for k, v in resp.getheaders()
               if k.lower() in ("content-type", "x-druid-sql-header-included",
                                "transfer-encoding", "content-length")}
    conn.close()
    return status_line, headers, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="")
    ap.add_argument("--max-body", type=int, default=1500)
    args = ap.parse_args()
    with open(os.path.join(VAR, "datasets", DS + ".json")) as f:
        meta = json.load(f)
    with open(meta["file"]) as f:
        first = json.loads(f.readline())
    for name, path, body in cases(meta["now_ms"], first["TraceId"]):
        if args.only not in name:
            continue
        status, headers, data = send(path, body)
        print("=== %s: POST %s" % (name, path))
        print(status)
        for k, v in headers.items():
            print("%s: %s" % (k, v))
        text = data.decode(errors="replace")
        print(text[:args.max_body] + ("...[%d bytes]" % len(data) if len(data) > args.max_body
                                      else ""))
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
