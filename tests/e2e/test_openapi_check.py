"""The reply checker must pass the replies the description allows and catch the ones it does not;
a checker that passes everything would let the description drift unnoticed."""

import pytest

from testkit.error_envelope import error_envelope
from testkit.openapi_check import OpenApiCheck

JSON = {"Content-Type": "application/json", "Vary": "Accept-Encoding, Origin"}
TEXT = {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff",
        "Vary": "Accept-Encoding, Origin"}
USAGE = "/api/v1/usage?start=0&end=1&step=3600"


CASES = [
    # Replies the description allows.
    dict(name="usage items", target=USAGE, body=b'[{"timestamp":1611136800000000000,"count":3}]'),
    dict(name="usage error", target=USAGE, status=400, headers=TEXT,
         body=error_envelope("step param is not in correct format")),
    dict(name="services with a null rate and float32 text",
         target="/api/v1/services?start=0&end=1",
         body=b'[{"serviceName":"a","p99":0.3,"avgDuration":1e-7,"numCalls":1,"callRate":null,'
              b'"numErrors":0,"errorRate":null}]'),
    dict(name="span aggregates may be null", target="/api/v1/spans/aggregates?x", body=b"null"),
    dict(name="pretty body", target="/api/v1/services/list?pretty=0", body=b'[\n    "a"\n]'),
    dict(name="native error text is free", target="/api/v1/traces/abc", status=400, headers=TEXT,
         body=error_envelope("500 Internal Server Error: boom")),
    dict(name="unknown path", target="/api/v1/nothing", status=404, headers=TEXT,
         body=b"404 page not found\n"),
    dict(name="wrong method", method="POST", target="/api/v1/services", status=405,
         headers={"Vary": "Accept-Encoding, Origin"}, body=b""),
    dict(name="redirect keeps the query", target="/api//v1/tags?x=1", status=301,
         headers={"Location": "/api/v1/tags?x=1", "Vary": "Accept-Encoding, Origin"}, body=b""),
    dict(name="refused by the HTTP server", target="/api/v1/traces/%zz", status=400,
         headers={"Content-Type": "text/plain; charset=utf-8", "Connection": "close"},
         body=b"400 Bad Request"),
    # Faults it must catch.
    dict(name="server error", target=USAGE, status=500, body=b"", fault="answers no other 5xx"),
    dict(name="status not described", target=USAGE, status=404, headers=TEXT,
         body=b"404 page not found\n", fault="not described"),
    dict(name="error reply as JSON", target=USAGE, status=400,
         headers={**JSON, "X-Content-Type-Options": "nosniff"},
         body=error_envelope("step param missing in query"), fault="Content-Type"),
    dict(name="error without line feed", target=USAGE, status=400, headers=TEXT,
         body=error_envelope("step param missing in query")[:-1], fault="one line feed"),
    dict(name="message of another route", target=USAGE, status=400, headers=TEXT,
         body=error_envelope("serviceName param missing in query"), fault="errors/0/msg"),
    dict(name="success with a line feed", target=USAGE, body=b"[]\n", fault="without a line feed"),
    dict(name="time key leaks", target=USAGE,
         body=b'[{"time":"2021-01-20T10:00:00.000Z","timestamp":1,"count":3}]',
         fault="Additional properties"),
    dict(name="count as a fraction", target=USAGE, body=b'[{"timestamp":1,"count":3.5}]',
         fault="not of type 'integer'"),
    dict(name="float written as a double", target="/api/v1/services?start=0&end=1",
         body=b'[{"serviceName":"a","p99":0.30000001192092896,"avgDuration":1,"numCalls":1,'
              b'"callRate":1,"numErrors":0,"errorRate":0}]', fault="is not a 'float'"),
    dict(name="number not in ECMAScript form", target="/api/v1/services?start=0&end=1",
         body=b'[{"serviceName":"a","p99":1,"avgDuration":1e-07,"numCalls":1,"callRate":1,'
              b'"numErrors":0,"errorRate":0}]', fault="ECMAScript form"),
    dict(name="null where a list is always written", target=USAGE, body=b"null",
         fault="not of type 'array'"),
    dict(name="pretty ignored", target="/api/v1/services/list?pretty=true", body=b'["a"]',
         fault="indented by four blanks"),
    dict(name="indented without pretty", target="/api/v1/services/list?pretty=false",
         body=b'[\n    "a"\n]', fault="compact"),
    dict(name="404 body", target="/api/v1/nothing", status=404, headers=TEXT,
         body=b"not found", fault="is not one of"),
    dict(name="redirect drops the query", target="/api//v1/tags?x=1", status=301,
         headers={"Location": "/api/v1/tags", "Vary": "Accept-Encoding, Origin"}, body=b"",
         fault="Location"),
    dict(name="envelope without the layers' headers", target=USAGE, status=400,
         headers={"Content-Type": "text/plain; charset=utf-8"},
         body=error_envelope("step param missing in query"), fault="is not one of"),
    dict(name="Vary without Origin", target=USAGE,
         headers={"Content-Type": "application/json", "Vary": "Accept-Encoding"}, body=b"[]",
         fault="Vary lacks Origin"),
    dict(name="CORS header missing for an Origin", target=USAGE, body=b"[]",
         request_headers={"Origin": "http://app.test"}, fault="Access-Control-Allow-Origin"),
    dict(name="gzip accepted but not applied", target=USAGE, body=b"[]",
         request_headers={"Accept-Encoding": "gzip, deflate, br"}, fault="Content-Encoding"),
]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_checker_passes_described_replies_and_catches_the_rest(openapi_check: OpenApiCheck, case):
    def run():
        openapi_check.reply(case.get("method", "GET"), case["target"], case.get("status", 200),
                            case.get("headers", JSON), case["body"],
                            request_headers=case.get("request_headers"))

    if case.get("fault") is None:
        run()
    else:
        with pytest.raises(AssertionError, match=case["fault"]):
            run()
