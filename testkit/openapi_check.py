"""Checks a reply of the running service against docs/openapi.yaml, so the description cannot
drift from the code.

One reply is checked as a whole: its status must be one the route describes, its content type the
one described for that status, its headers as described (Vary, CORS, compression), and its body
must validate against the route's schema, with the JSON writer's text rules on top (compact or
indented per `pretty`, the error envelope's trailing line feed, ECMAScript number forms, shortest
32-bit float text). Paths that match no route, wrong methods, non-canonical paths and CORS
preflights are checked against the router's described replies.

The shared `Service.request` helper of conftest.py checks every reply it returns through
`check_reply`. Tests that use another client call the fixture themselves:

    def test_x(openapi_check, ...):
        openapi_check.response(requests_response)            # a requests.Response
        openapi_check.reply("GET", "/api/v1/usage?...", status, headers, body,
                            request_headers={...})          # any other client; body decoded

Every violation is an AssertionError that names the route, the status and what is wrong.
"""

from __future__ import annotations

import functools
import gzip
import json
import re
import struct
import urllib.parse
import zlib
from pathlib import Path
from typing import Iterable, Mapping

import jsonschema
import pytest
import yaml

SPEC_PATH = Path(__file__).resolve().parents[1] / "docs" / "openapi.yaml"
JSON_MEDIA = "application/json"
# ECMAScript's number-to-string form: no "+" or leading zeros, no trailing fraction zeros,
# an exponent with an explicit sign.
_NUMBER_FORM = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?(e[+-][1-9][0-9]*)?")


# --- OpenAPI 3.0 schema -> JSON Schema ---------------------------------------------------------

def _to_json_schema(node):
    """OpenAPI 3.0 schemas are JSON Schema but for `nullable`; rewrite it as a null type."""
    if isinstance(node, list):
        return [_to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: _to_json_schema(v) for k, v in node.items() if k not in ("nullable", "example")}
    if node.get("nullable") is True:
        if "type" in out:
            out["type"] = [out["type"], "null"]
        if "enum" in out and None not in out["enum"]:
            out["enum"] = out["enum"] + [None]
    return out


def _float32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


def _is_shortest_float32(value) -> bool:
    """True when the number is the shortest decimal that reads back as its 32-bit float."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return True  # other types are the type check's business
    try:
        f = _float32(float(value))
    except OverflowError:
        return False
    for digits in range(1, 10):
        shortest = float(f"{f:.{digits}g}")
        if _float32(shortest) == f:
            return shortest == float(value)
    return False


_INT64 = (-(2**63), 2**63 - 1)
_formats = jsonschema.FormatChecker()
_formats.checks("float")(_is_shortest_float32)
_formats.checks("int64")(
    lambda v: not isinstance(v, int) or isinstance(v, bool) or _INT64[0] <= v <= _INT64[1])


# --- the service's own text rules ----------------------------------------------------------------

def query_values(raw_query: str) -> dict[str, str]:
    """The service's reading of a query string: pairs at "&" and ";", first value wins."""
    values: dict[str, str] = {}
    for pair in re.split("[&;]", raw_query):
        if not pair:
            continue
        name, _, value = pair.partition("=")
        if re.search(r"%(?![0-9A-Fa-f]{2})", pair):
            continue  # a malformed escape: the service skips the pair
        name = urllib.parse.unquote_plus(name, errors="replace")
        values.setdefault(name, urllib.parse.unquote_plus(value, errors="replace"))
    return values


def clean_path(path: str) -> str:
    """The router's canonical form: no repeated slashes, no dot segments, trailing slash kept."""
    segments: list[str] = []
    for seg in path.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if segments:
                segments.pop()
            continue
        segments.append(seg)
    cleaned = "/" + "/".join(segments)
    if path.endswith("/") and cleaned != "/":
        cleaned += "/"
    return cleaned


def _number_literals(text: str) -> list[str]:
    found: list[str] = []
    json.loads(text, parse_float=lambda s: found.append(s) or float(s),
               parse_int=lambda s: found.append(s) or int(s))
    return found


class _Headers:
    """Header values by lower-cased name, from a mapping (of texts or of lists of texts) or from
    (name, value) pairs; repeated headers and comma lists are both split."""

    def __init__(self, headers):
        items = headers.items() if isinstance(headers, Mapping) else headers
        self._values: dict[str, list[str]] = {}
        for name, value in items:
            values = value if isinstance(value, (list, tuple)) else [value]
            self._values.setdefault(name.lower(), []).extend(values)

    def get(self, name: str) -> str | None:
        values = self._values.get(name.lower())
        return ", ".join(values) if values else None

    def tokens(self, name: str) -> list[str]:
        return [t.strip() for v in self._values.get(name.lower(), []) for t in v.split(",")
                if t.strip()]


def _expected_encoding(accept_encoding: str | None) -> str | None:
    for entry in (accept_encoding or "").split(","):
        if entry.strip() in ("gzip", "deflate"):
            return entry.strip()
    return None


# --- the checker ---------------------------------------------------------------------------------

class OpenApiCheck:
    def __init__(self, spec_path: Path = SPEC_PATH):
        self.spec = yaml.safe_load(spec_path.read_text())
        self._components = _to_json_schema(self.spec["components"])
        self._routes = []  # (compiled template, template, path item)
        for template, item in self.spec["paths"].items():
            # A path parameter marked x-rest-of-path may hold "/" (the router's "{name...}").
            rest = {p["name"] for op in item.values() if isinstance(op, dict)
                    for p in op.get("parameters", [])
                    if isinstance(p, dict) and p.get("in") == "path" and p.get("x-rest-of-path")}
            pattern = re.sub(r"\\\{([^}]+)\\\}",
                             lambda m: ".+" if m.group(1) in rest else "[^/]+", re.escape(template))
            self._routes.append((re.compile(pattern), template, item))

    def response(self, resp) -> None:
        """Checks a requests.Response (its body as requests decoded it)."""
        self.reply(resp.request.method, resp.request.url, resp.status_code, resp.headers,
                   resp.content, request_headers=resp.request.headers)

    def reply(self, method: str, target: str, status: int, headers, body: bytes,
              request_headers: Mapping[str, str] | Iterable | None = None) -> None:
        """Checks one reply. `target` is the request URL or its path and query; `body` is the
        decoded body (after any Content-Encoding). Without `request_headers` the checks that
        depend on the request's Origin and Accept-Encoding are skipped."""
        url = urllib.parse.urlsplit(target)
        path, raw_query = url.path or "/", url.query
        got = _Headers(headers)
        req = _Headers(request_headers) if request_headers is not None else None
        where = f"{method} {target} -> {status}"

        # The one 5xx: an overload refusal, which the route's description must list; the routes
        # under /jaeger answer a failed Druid exchange with 500, as the viewers that call them
        # expect, and those under /tempo that too, or 504 for Druid's time-out.
        assert (status < 500 or status == 503
                or (status == 500 and path.startswith(("/jaeger/", "/tempo/")))
                or (status == 504 and path.startswith("/tempo/"))), (
            f"{where}: the service answers no other 5xx")
        if status in (400, 413, 414, 431, 503) and not got.tokens("Vary"):
            # Refused by the HTTP server before any layer: no Vary, no envelope.
            self._check_described(where, self.spec["components"]["responses"]["ProtocolRefusal"],
                                  status, status, got, body)
            assert body.decode().startswith(str(status)), f"{where}: body names another status"
            return
        assert "Accept-Encoding" in got.tokens("Vary"), f"{where}: Vary lacks Accept-Encoding"
        if req is not None:
            encoding = _expected_encoding(req.get("Accept-Encoding"))
            if req.get("Upgrade"):
                encoding = None
            assert got.get("Content-Encoding") == encoding, (
                f"{where}: Content-Encoding {got.get('Content-Encoding')!r}, want {encoding!r}")

        if method == "OPTIONS" and req is not None and req.get("Access-Control-Request-Method"):
            self._check_preflight(where, status, got, req, body)
            return
        self._check_cors(where, got, req, method)

        cleaned = clean_path(path)
        if cleaned != path:
            # A backslash is sent encoded: browsers would read "/\\host" as another host.
            want = cleaned.replace("\\", "%5C") + ("?" + raw_query if raw_query else "")
            assert status == 301, f"{where}: a non-canonical path is redirected with 301"
            assert got.get("Location") == want, f"{where}: Location {got.get('Location')!r}, want {want!r}"
            assert body == b"" and got.get("Content-Type") is None, (
                f"{where}: a redirect has no body and no content type")
            return

        route = next(((t, item) for rx, t, item in self._routes if rx.fullmatch(path)), None)
        if route is None:
            self._check_described(where, self.spec["components"]["responses"]["NotFound"],
                                  status, 404, got, body)
            return
        template, item = route
        operation = item.get(method.lower())
        if operation is None:
            assert status == 405, f"{where}: {template} does not take {method}; want 405"
            assert body == b"", f"{where}: a 405 reply has an empty body"
            return

        responses = operation["responses"]
        assert str(status) in responses, (
            f"{where}: status {status} is not described for {method} {template} "
            f"(described: {', '.join(responses)}); body {body[:300]!r}")
        described = self._resolve(responses[str(status)])
        self._check_described(where, described, status, status, got, body)
        # `pretty` lays out the API's JSON; the operator's texts have a layout of their own.
        if status == 200 and method == "GET" and got.get("Content-Type") == JSON_MEDIA:
            pretty = query_values(raw_query).get("pretty", "")
            self._check_layout(where, body, indented=pretty not in ("", "false"))

    # -- parts --

    def _resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = functools.reduce(lambda d, k: d[k], node["$ref"][2:].split("/"), self.spec)
        return node

    def _validate(self, where: str, schema, value) -> None:
        root = {"allOf": [_to_json_schema(schema)], "components": self._components}
        validator = jsonschema.Draft7Validator(root, format_checker=_formats)
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path))
        if errors:
            e = errors[0]
            at = "/".join(str(p) for p in e.absolute_path) or "(body)"
            raise AssertionError(f"{where}: body at {at}: {e.message}"
                                 + (f" ({len(errors) - 1} more)" if len(errors) > 1 else ""))

    def _check_described(self, where, described, status, want_status, got, body) -> None:
        assert status == want_status, f"{where}: want status {want_status}"
        for name, header in described.get("headers", {}).items():
            header = self._resolve(header)
            value = got.get(name)
            if value is None:
                assert not header.get("required"), f"{where}: header {name} is missing"
                continue
            if name.lower() != "vary":
                self._validate(f"{where}: header {name}", header["schema"], value)
        content = described.get("content")
        if not content:
            assert body == b"", f"{where}: the reply is described with an empty body: {body[:200]!r}"
            return
        content_type = got.get("Content-Type")
        assert content_type in content, (
            f"{where}: Content-Type {content_type!r}, described: {', '.join(content)}")
        schema = content[content_type]["schema"]
        if self._resolve(schema).get("format") == "binary":
            return  # a protobuf body: its suite decodes it with the format's own decoder
        text = body.decode("utf-8")
        if self._resolve(schema).get("type") == "string":
            self._validate(where, schema, text)
            return
        if content_type != JSON_MEDIA:
            # The error envelope: compact JSON and one line feed.
            assert text.endswith("\n") and "\n" not in text[:-1], (
                f"{where}: an error body is compact JSON and one line feed: {text!r}")
            text = text[:-1]
        assert not text.endswith("\n"), f"{where}: a JSON body ends without a line feed"
        try:
            numbers = _number_literals(text)
            value = json.loads(text)
        except json.JSONDecodeError as e:
            raise AssertionError(f"{where}: body is not JSON ({e}): {text[:300]!r}") from None
        for literal in numbers:
            assert _NUMBER_FORM.fullmatch(literal), f"{where}: number {literal} is not in ECMAScript form"
            magnitude = abs(float(literal))
            plain = "e" not in literal
            assert magnitude == 0 or plain == (1e-6 <= magnitude < 1e21), (
                f"{where}: number {literal}: plain form from 1e-6 to below 1e21, exponent outside")
        self._validate(where, schema, value)
        if content_type != JSON_MEDIA:
            assert value["errors"][0]["code"] == status, f"{where}: the envelope's code is the status"

    @staticmethod
    def _check_layout(where: str, body: bytes, indented: bool) -> None:
        text = body.decode("utf-8")
        if not indented:
            assert "\n" not in text, f"{where}: without pretty the body is compact"
        elif text not in ("[]", "{}", "null") and text[:1] in "[{":
            assert text[1:6] == "\n    ", f"{where}: with pretty the body is indented by four blanks"

    @staticmethod
    def _check_cors(where: str, got: _Headers, req: _Headers | None, method: str) -> None:
        assert "Origin" in got.tokens("Vary"), f"{where}: Vary lacks Origin"
        if req is None:
            return
        allowed = bool(req.get("Origin")) and method.upper() in ("GET", "POST", "HEAD", "OPTIONS")
        assert (got.get("Access-Control-Allow-Origin") == "*") == allowed, (
            f"{where}: Access-Control-Allow-Origin {got.get('Access-Control-Allow-Origin')!r} "
            f"with request Origin {req.get('Origin')!r}")

    def _check_preflight(self, where, status, got, req, body) -> None:
        assert status == 200 and body == b"", f"{where}: a preflight is answered 200 with no body"
        vary = got.tokens("Vary")
        for name in ("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"):
            assert name in vary, f"{where}: preflight Vary lacks {name}"


@functools.cache
def shared_check() -> OpenApiCheck:
    return OpenApiCheck()


def check_reply(method: str, target: str, request_headers, status: int, headers,
                body: bytes) -> None:
    """Checks a reply whose body is still as it came off the wire (compressed or not)."""
    encoding = _Headers(headers).get("Content-Encoding")
    if encoding == "gzip":
        body = gzip.decompress(body)
    elif encoding == "deflate":
        body = zlib.decompress(body, -15)
    shared_check().reply(method, target, status, headers, body, request_headers=request_headers)


@pytest.fixture(scope="session")
def openapi_check() -> OpenApiCheck:
    return shared_check()
