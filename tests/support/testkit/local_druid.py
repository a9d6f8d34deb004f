"""Where the local Druid of tools/druid listens and keeps its data, and the two calls the
ingestion tool and the real-Druid suite both make: a JSON exchange and the broker's row count.

The locations come from the environment tools/druid/env.sh exports, with its defaults.
"""

import json
import os
import urllib.error
import urllib.request

BROKER = os.environ.get("QS_DRUID_BROKER_URL", "http://127.0.0.1:8082")
COORDINATOR = os.environ.get("QS_DRUID_COORDINATOR_URL", "http://127.0.0.1:8081")
DATASOURCE = os.environ.get("QS_DRUID_DATASOURCE", "spans")  # the generated spans' datasource
VAR = os.environ.get("QS_DRUID_VAR") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "query-service", "var")


def dataset_record_path(datasource):
    """Where ingestion records what it loaded (spans, seed, now), beside the generated rows."""
    return os.path.join(VAR, "datasets", datasource + ".json")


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
