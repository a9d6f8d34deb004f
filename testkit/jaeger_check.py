"""Checks every reply of the routes under /jaeger against docs/jaeger-api.schema.json, the shape
the trace viewers that speak this query API read, with what a schema cannot say on top: `total`
is the number of items in `data`, and in each trace every span belongs to it, span ids are
unique and every `processID` names one of the trace's processes (each of which some span uses).

`Service.request` runs `check_jaeger_reply` on every /jaeger reply it returns; other clients call
it themselves. A violation is an AssertionError naming the request.
"""

from __future__ import annotations

import json
from pathlib import Path

from testkit.route_schemas import RouteSchemas

SCHEMA_PATH = Path(__file__).resolve().parents[1] / "docs" / "jaeger-api.schema.json"
PREFIX = "/jaeger/"

# Route template (as a pattern of the encoded path) -> the schema's definition of its replies.
SCHEMAS = RouteSchemas(SCHEMA_PATH, [
    (r"/jaeger/api/services", "services"),
    (r"/jaeger/api/services/[^/]+/operations", "serviceOperations"),
    (r"/jaeger/api/operations", "operations"),
    (r"/jaeger/api/traces", "traces"),
    (r"/jaeger/api/traces/[^/]+", "trace"),
    (r"/jaeger/api/dependencies", "dependencies"),
])


def check_trace_links(where: str, trace: dict) -> None:
    ids = [s["spanID"] for s in trace["spans"]]
    assert len(ids) == len(set(ids)), f"{where}: a span id repeats in trace {trace['traceID']}"
    used = set()
    for span in trace["spans"]:
        assert span["traceID"] == trace["traceID"], f"{where}: span {span['spanID']} of another trace"
        assert span["processID"] in trace["processes"], (
            f"{where}: span {span['spanID']} names process {span['processID']!r}, not in the trace")
        used.add(span["processID"])
    assert used == set(trace["processes"]), f"{where}: processes no span uses: " + ", ".join(
        sorted(set(trace["processes"]) - used))


def check_jaeger_reply(target: str, status: int, body: bytes) -> None:
    """Checks one reply of a /jaeger route; replies of unmatched paths are the router's own."""
    definition = SCHEMAS.route_of(target)
    if definition is None:
        return
    where = f"GET {target} -> {status}"
    if not body.startswith(b"{"):
        # Refused by the HTTP server before any route (a malformed escape): not this API's reply.
        assert status in (400, 413, 414, 431), f"{where}: a reply that is not JSON"
        return
    doc = json.loads(body)
    name = definition if status == 200 else "error"
    SCHEMAS.check(where, name, doc)
    if status != 200:
        assert doc["errors"][0]["code"] == status, f"{where}: the error's code is not the status"
        return
    assert doc["total"] == len(doc["data"]), f"{where}: total {doc['total']} for {len(doc['data'])} items"
    if definition in ("trace", "traces"):
        for trace in doc["data"]:
            check_trace_links(where, trace)
