"""What a caller sees of the layers in front of the endpoints: compression, CORS, the router
and the request log line, through a real HTTP client against the running service."""

import gzip
import re
import zlib

import pytest

NOT_FOUND = b"404 page not found\n"


@pytest.mark.parametrize("method,target,status,location", [
    ("GET", "/api/v1/nothing", 404, None),
    ("GET", "/api/v1/services/", 404, None),  # a trailing slash is kept, and matches nothing
    ("OPTIONS", "/api/v1/nothing", 404, None),
    ("GET", "/api/v1/user", 405, None),
    ("POST", "/api/v1/services", 405, None),
    ("HEAD", "/api/v1/tags", 405, None),
    ("OPTIONS", "/api/v1/tags", 405, None),  # no Access-Control-Request-Method: no preflight
    ("POST", "/api/v1/tags/values", 405, None),
    ("GET", "/api/v1/tags/values/", 404, None),
    ("GET", "/api//v1/tags?start=1&end=2", 301, "/api/v1/tags?start=1&end=2"),
    ("GET", "/api/v1/./x/../tags", 301, "/api/v1/tags"),
    ("HEAD", "/api//v1/tags", 301, "/api/v1/tags"),
    ("GET", "/\\evil.example//", 301, "/%5Cevil.example/"),  # not "//evil.example/" to a browser
])
def test_router_replies(service, method, target, status, location):
    since = len(service.log())
    reply = service.request(method, target)
    assert reply.status == status
    assert reply.header("Location") == location
    if status == 404:
        assert reply.body == NOT_FOUND
        assert reply.header("Content-Type") == "text/plain; charset=utf-8"
        assert reply.header("X-Content-Type-Options") == "nosniff"
    if status in (301, 405):
        assert reply.body == b""
    if status == 301:
        assert reply.header("Content-Type") is None
    # The request log line is written before the reply; unrouted requests reach no middleware.
    assert "timeTaken" not in service.log()[since:]


@pytest.mark.parametrize("target,template", [
    ("/api/v1/services?start=1", "/api/v1/services"),
    ("/api/v1/service/abc/operations", "/api/v1/service/{service}/operations"),
    ("/api/v1/tags/values?key=k", "/api/v1/tags/values"),
])
def test_request_log_line_names_the_route_template(service, target, template):
    since = len(service.log())
    service.request("GET", target)
    lines = [line for line in service.request_log(since).splitlines() if "timeTaken" in line]
    assert len(lines) == 1
    assert lines[0].split("\t")[3] == template
    assert re.fullmatch(r"timeTaken: [0-9.hmµn]+s", lines[0].split("\t")[4])


def test_preflight_is_answered_before_routing(service):
    since = len(service.log())
    reply = service.request("OPTIONS", "/api/v1/services", headers={
        "Origin": "http://ui.example",
        "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "content-type",
    })
    assert reply.status == 200
    assert reply.body == b""
    assert reply.header("Access-Control-Allow-Origin") == "*"
    assert reply.header("Access-Control-Allow-Methods") == "GET"
    assert reply.header("Access-Control-Allow-Headers") == "Content-Type"
    assert reply.header("Access-Control-Allow-Credentials") is None

    refused = service.request("OPTIONS", "/api/v1/services", headers={
        "Origin": "http://ui.example",
        "Access-Control-Request-Method": "PUT",
    })
    assert refused.status == 200
    assert refused.header_values("Vary") == [
        "Accept-Encoding", "Origin", "Access-Control-Request-Method",
        "Access-Control-Request-Headers"]
    assert [n for n, _ in refused.headers if n.lower().startswith("access-control-allow")] == []

    assert "timeTaken" not in service.log()[since:]


@pytest.mark.parametrize("origin,allow_origin", [("http://ui.example", "*"), (None, None)])
def test_simple_request_cors_headers(service, origin, allow_origin):
    reply = service.request("GET", "/api/v1/nothing", headers={"Origin": origin} if origin else {})
    assert reply.header("Access-Control-Allow-Origin") == allow_origin
    assert reply.header_values("Vary") == ["Accept-Encoding", "Origin"]


@pytest.mark.parametrize("accept_encoding,encoding", [
    ("gzip, deflate, br", "gzip"),
    ("deflate", "deflate"),
    ("br", None),
    ("gzip;q=1.0", None),
])
@pytest.mark.parametrize("method,target,plain", [
    ("GET", "/api/v1/nothing", NOT_FOUND),
    ("POST", "/api/v1/services", b""),  # an empty reply is still a whole, empty stream
])
def test_compression(service, accept_encoding, encoding, method, target, plain):
    reply = service.request(method, target, headers={"Accept-Encoding": accept_encoding})
    assert reply.header("Vary") == "Accept-Encoding"
    assert reply.header("Content-Encoding") == encoding
    assert int(reply.header("Content-Length")) == len(reply.body)
    if encoding == "gzip":
        assert reply.body[:2] == b"\x1f\x8b"  # a gzip member even for an empty body
        assert gzip.decompress(reply.body) == plain
    elif encoding == "deflate":
        assert zlib.decompress(reply.body, -15) == plain
    else:
        assert reply.body == plain


def test_keep_alive_serves_several_requests_on_one_connection(service):
    conn = service.connection()
    try:
        for _ in range(3):
            conn.request("GET", "/api/v1/nothing")
            reply = conn.getresponse()
            assert reply.status == 404
            assert reply.read() == NOT_FOUND
        first_socket = conn.sock
        # A reply to HEAD announces its length but sends no body, or the next reply would be
        # read from the wrong place.
        conn.request("HEAD", "/api/v1/nothing")
        head = conn.getresponse()
        assert (head.status, head.getheader("Content-Length"), head.read()) == (404, "19", b"")
        conn.request("POST", "/api/v1/services", body=b"x" * 100_000)
        assert conn.getresponse().status == 405
        assert conn.sock is first_socket
    finally:
        conn.close()


def test_oversized_request_headers_are_refused(service):
    reply = service.request("GET", "/api/v1/nothing", headers={"X-Big": "a" * (1 << 20)})
    assert reply.status == 431
    # The service goes on serving.
    assert service.request("GET", "/api/v1/nothing").status == 404


def test_malformed_path_escape_is_a_bad_request(service):
    reply = service.request("GET", "/api/v1/traces/%zz")
    assert reply.status == 400
