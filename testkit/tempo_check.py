"""Checks every JSON reply of the routes under /tempo against testkit/tempo_schema.json, the shapes
that the trace data source's strict decoders know (no key beyond them: `additionalProperties` is
false throughout), with Go's protobuf JSON rules on top: 64-bit numbers as decimal texts, enums by
name, ids in base64 inside trace bodies.

`Service.request` runs `check_tempo_reply` on every /tempo reply it returns; other clients call it
themselves. A protobuf reply is left to the OTLP decoder of the test that asked for it. A
violation is an AssertionError naming the request.

A family's route adds its pattern to SCHEMAS and its definition to the schema's `$defs`.
"""

from __future__ import annotations

import gzip
import json
import zlib
from pathlib import Path

from testkit.route_schemas import RouteSchemas

SCHEMA_PATH = Path(__file__).resolve().parent / "tempo_schema.json"
PREFIX = "/tempo/"

# Route pattern (of the encoded path) -> the schema's definition of its 200 replies.
SCHEMAS = RouteSchemas(SCHEMA_PATH, [
    (r"/tempo/api/status/buildinfo", "buildinfo"),
    (r"/tempo/api/traces/[^/]+", "traceV1"),
    (r"/tempo/api/v2/traces/[^/]+", "traceV2"),
    (r"/tempo/api/search", "search"),
    (r"/tempo/api/search/tags", "tagsV1"),
    (r"/tempo/api/v2/search/tags", "tagsV2"),
    (r"/tempo/api/search/tag/.+/values", "tagValuesV1"),
    (r"/tempo/api/v2/search/tag/.+/values", "tagValuesV2"),
    (r"/tempo/api/metrics/query_range", "metricsRange"),
    (r"/tempo/api/metrics/query", "metricsInstant"),
])


def check_tempo_reply(target: str, status: int, headers, body: bytes) -> None:
    """Checks one reply of a /tempo route; replies of unmatched paths are the router's own."""
    definition = SCHEMAS.route_of(target)
    if definition is None:
        return
    where = f"GET {target} -> {status}"
    fields = {k.lower(): v for k, v in (headers.items() if hasattr(headers, "items") else headers)}
    content_type = fields.get("content-type", "")
    if fields.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    elif fields.get("content-encoding") == "deflate":
        body = zlib.decompress(body, -15)
    if status != 200:
        # This API's failures are plain text, the message and a line feed, never a JSON envelope.
        if status in (301, 405) or not body:
            return
        assert content_type.startswith("text/plain"), f"{where}: an error is plain text"
        text = body.decode("utf-8")
        assert text.endswith("\n") and not text.startswith("{"), f"{where}: error body {text!r}"
        return
    if content_type == "application/protobuf":
        return
    assert content_type == "application/json", f"{where}: Content-Type {content_type!r}"
    SCHEMAS.check(where, definition, json.loads(body))
