"""Where the local Druid of tools/druid listens and keeps its data, and the two calls the
ingestion tool and the real-Druid suite both make: a JSON exchange and the broker's row count.

The locations come from the environment tools/druid/env.sh exports, with its defaults.
"""

import json
import os
import urllib.error
import urllib.request

from testkit import spans

BROKER = os.environ.get("QS_DRUID_BROKER_URL", "http://127.0.0.1:8082")
COORDINATOR = os.environ.get("QS_DRUID_COORDINATOR_URL", "http://127.0.0.1:8081")
DATASOURCE = os.environ.get("QS_DRUID_DATASOURCE", "spans")  # the generated spans' datasource
VAR = os.environ.get("QS_DRUID_VAR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "query-service", "var")


def dataset_record_path(datasource):
    """Where ingestion records what it loaded (spans, seed, now, the generator's version and the
    rows' digest), beside the generated rows."""
    return os.path.join(VAR, "datasets", datasource + ".json")


def dataset_record(rows, spans_count, seed, now_ms):
    """The record of a load of `rows`, the generator's rows for (spans_count, seed, now_ms)."""
    return {"spans": spans_count, "seed": seed, "now_ms": now_ms,
            "generator_version": spans.GENERATOR_VERSION, "rows_sha256": spans.digest(rows)}


def record_mismatch(record, spans_count=None, seed=None, now_ms=None, rows=None):
    """Why the loaded dataset that `record` describes is not the wanted one, or None when it is.

    Wanted: the given spans, seed and now (each where given), and the very rows the current
    generator yields for the record's own arguments (`rows`, when the caller has generated them
    already). A record of another generator version, or of none (written before the version was
    recorded), describes rows that may no longer be the generator's: it does not match."""
    version = record.get("generator_version")
    if version != spans.GENERATOR_VERSION:
        return "loaded by generator version %s, the generator is at version %d" % (
            "(unrecorded)" if version is None else version, spans.GENERATOR_VERSION)
    for name, wanted in (("spans", spans_count), ("seed", seed), ("now_ms", now_ms)):
        if wanted is not None and record.get(name) != wanted:
            return "loaded with %s %s, wanted %s" % (name, record.get(name), wanted)
    if rows is None:
        rows = spans.generate(record["spans"], record["seed"], record["now_ms"])
    if record.get("rows_sha256") != spans.digest(rows):
        return ("loaded rows other than generator version %d yields for the same arguments "
                "(it changed without a bump of GENERATOR_VERSION)" % spans.GENERATOR_VERSION)
    return None


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw.strip() else None)
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, raw.decode(errors="replace")


def sql_count(datasource):
    """Row count as the broker's SQL sees it, or None while the table is unknown."""
    status, body = http("POST", BROKER + "/druid/v2/sql", {
        "query": 'SELECT COUNT(*) AS c FROM "%s"' % datasource.replace('"', '""'),
        "resultFormat": "array"})
    if status != 200 or not body:
        return None
    return body[0][0]
