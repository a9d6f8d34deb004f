"""Request text never changes what a query does, and never forges a log line.

Service names, operations, tag conditions and trace ids made of quotes, backslashes, comment
markers, NUL, line breaks and bytes that are not UTF-8 must reach SQL only inside a string
literal with its single quotes doubled, and native queries only as JSON strings. Each case is
checked on what the broker received: the statement (or query) for the hostile text must equal
the one for a harmless text with only that text put in its place. (That no secret reaches a
log line is checked for every service of the suite by the shared conftest.)
"""

import contextlib
import json
import re
import socket
import urllib.parse

import pytest

from testkit.fake_broker import Reply

BENIGN = "BENIGN"
RANGE = "start=1611136800000000000&end=1611140400000000000"
FORGED = "FORGED-LINE"
FORGED_ENTRY = "2026-01-01T00:00:00.000Z\tFATAL\t" + FORGED  # what a split line would begin with

# Text as the service receives it (bytes, after percent-decoding).
HOSTILE = {
    "quote": b"o'brien",
    "closing quote and OR": b"x' OR '1'='1",
    "backslash before quote": b"a\\' --",
    "line comment": b"svc'; -- DROP",
    "block comment": b"svc'/* x */UNION SELECT 1",
    "NUL": b"a\x00b'",
    "line break": b"a\n" + FORGED_ENTRY.encode(),
    "carriage return": b"a\r" + FORGED.encode() + b"'",
    "not UTF-8": b"\xff\xfe'\xc3",
    "JSON breakers": b'"},{"type":"true"}]\\u0022',
    "HTML": b"<script>&amp;",
    "comment without blanks": b"a'--b\\'*",
}
# Characters a request line cannot carry raw: a path variable never holds these.
PATH_SAFE = {k: v for k, v in HOSTILE.items() if not re.search(rb"[\x00-\x20/?#%\x7f]", v)}

SQL_ROUTES = {
    "tags": "/api/v1/tags?service={}",
    "tag values": "/api/v1/tags/values?key=k&service={}",
    "overview": f"/api/v1/service/overview?{RANGE}&step=60&service={{}}",
    "external": f"/api/v1/service/external?{RANGE}&step=60&service={{}}",
    "externalAvgDuration": f"/api/v1/service/externalAvgDuration?{RANGE}&step=60&service={{}}",
    "externalErrors": f"/api/v1/service/externalErrors?{RANGE}&step=60&service={{}}",
    "top_endpoints": f"/api/v1/service/top_endpoints?{RANGE}&service={{}}",
    "usage": f"/api/v1/usage?{RANGE}&step=3600&service={{}}",
    "operations (path)": "/api/v1/service/{}/operations",
}


def tags_param(text):
    return urllib.parse.quote(json.dumps([
        {"key": text, "value": text, "operator": "equals"},
        {"key": text, "value": text, "operator": "contains"}]))


NATIVE_ROUTES = {
    "spans": f"/api/v1/spans?{RANGE}&service={{q}}&operation={{q}}&tags={{tags}}",
    "aggregates": f"/api/v1/spans/aggregates?{RANGE}&step=60&dimension=duration"
                  f"&aggregation_option=p99&service={{q}}&operation={{q}}&tags={{tags}}",
    "percentiles": f"/api/v1/get_percentiles?{RANGE}&step=60&service={{q}}",
    "traces (path)": "/api/v1/traces/{path}",
}


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def raw_get(service, target):
    """GET of a request-target given as bytes (http.client would re-encode it); the status."""
    host, port = service.listen.rsplit(":", 1)
    with contextlib.closing(socket.create_connection((host, int(port)), timeout=30)) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1])


def as_received(text):
    """The text as a JSON body carries it: bytes that are not UTF-8 become U+FFFD."""
    return text.decode("utf-8", "replace")


def sent_body(service, fake_broker, target):
    """The one body that a request for `target` made the broker receive, decoded as JSON."""
    fake_broker.clear()
    raw_get(service, target)
    [request] = fake_broker.requests
    return json.loads(request.body)  # strict: the body must be valid UTF-8 JSON


def fill_sql(route, text):
    quoted = text if "(path)" in route else urllib.parse.quote(text, safe="").encode()
    return SQL_ROUTES[route].encode().replace(b"{}", quoted)


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def cases(routes):
    """Every route with every hostile text that its parameter can carry."""
    return [(route, name) for route in routes for name in HOSTILE
            if "(path)" not in route or name in PATH_SAFE]


@pytest.mark.parametrize("route,name", cases(SQL_ROUTES))
def test_sql_statement_holds_request_text_only_as_a_quoted_literal(service, fake_broker, route, name):
    text = HOSTILE[name]
    benign = sent_body(service, fake_broker, fill_sql(route, BENIGN.encode()))["query"]
    assert benign.count(sql_literal(BENIGN)) >= 1
    received = sent_body(service, fake_broker, fill_sql(route, text))["query"]
    assert received == benign.replace(sql_literal(BENIGN), sql_literal(as_received(text)))


def like_pattern(prefix):
    """The pattern literal of the values of key k that begin with `prefix`: the escape
    character, % and _ each escaped, then the one wildcard."""
    return sql_literal("k:" + re.sub(r"([\\%_])", r"\\\1", prefix) + "%")


@pytest.mark.parametrize("name", HOSTILE)
def test_tag_value_prefix_reaches_the_statement_only_as_a_literal_pattern(service, fake_broker,
                                                                          name):
    def target(text):
        return b"/api/v1/tags/values?key=k&prefix=" + urllib.parse.quote(text, safe="").encode()

    text = HOSTILE[name]
    benign = sent_body(service, fake_broker, target(BENIGN.encode()))["query"]
    assert benign.count(like_pattern(BENIGN) + " ESCAPE '\\'") == 1, benign
    received = sent_body(service, fake_broker, target(text))["query"]
    assert received == benign.replace(like_pattern(BENIGN), like_pattern(as_received(text)))


def substituted(value, text):
    """`value` with BENIGN replaced by `text` in every string it holds."""
    if isinstance(value, str):
        return value.replace(BENIGN, text)
    if isinstance(value, list):
        return [substituted(v, text) for v in value]
    if isinstance(value, dict):
        return {k: substituted(v, text) for k, v in value.items()}
    return value


def fill_native(route, text):
    template = NATIVE_ROUTES[route].encode()
    if "(path)" in route:
        return template.replace(b"{path}", text)
    # The tags parameter is JSON itself; bytes that are not UTF-8 cannot be written in it.
    return (template.replace(b"{q}", urllib.parse.quote(text, safe="").encode())
            .replace(b"{tags}", tags_param(as_received(text)).encode()))


@pytest.mark.parametrize("route,name", cases(NATIVE_ROUTES))
def test_native_query_holds_request_text_only_as_json_strings(service, fake_broker, route, name):
    text = HOSTILE[name]
    benign = sent_body(service, fake_broker, fill_native(route, BENIGN.encode()))
    assert BENIGN in json.dumps(benign)
    received = sent_body(service, fake_broker, fill_native(route, text))
    assert received == substituted(benign, as_received(text))


LOG_LINE = re.compile(
    r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t"  # a log entry
    r"|\s*\d+# "  # a stack frame after a warn-level-and-above entry
    r"|\s+\S|[\]}],?$")  # the lines of an indented native query body


def test_no_log_line_is_split_by_request_text(service, fake_broker):
    text = HOSTILE["line break"]
    quoted = urllib.parse.quote(text, safe="").encode()
    since = len(service.log())
    # Each route once with a broker that answers and once with one that fails, so that the
    # statement, the query body and the error lines that name the parameters are all logged.
    # The broker's error body is indented, as Druid writes it for "?pretty".
    sent = 0
    for reply in (Reply(), Reply(status=500, body='{\n  "error" : "Unknown exception"\n}')):
        fake_broker.set_default(reply)
        targets = [fill_sql(route, text) for route in SQL_ROUTES if "(path)" not in route]
        targets += [fill_native(route, text) for route in NATIVE_ROUTES if "(path)" not in route]
        targets.append(b"/api/v1/spans?" + RANGE.encode() + b"&tags=%5B" + quoted)  # bad JSON
        for target in targets:
            raw_get(service, target)
        sent += len(targets)
    log = service.request_log(since, requests=sent)
    assert FORGED in log  # the text was logged, each time within one entry
    for line in log.splitlines():  # at line feeds and at carriage returns
        assert LOG_LINE.match(line) and not line.startswith(FORGED_ENTRY), (
            f"a log line begins with request text: {line!r}")
