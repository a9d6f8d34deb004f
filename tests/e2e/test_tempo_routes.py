"""The query API under /tempo end to end against the fake broker. Every reply here also passes
testkit/tempo_check.py (the strict shapes of testkit/tempo_schema.json) through Service.request."""

import json

import pytest


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def test_connection_test_and_build_record(service, fake_broker):
    echo = service.request("GET", "/tempo/api/echo")
    assert (echo.status, echo.body, echo.header("Content-Type")) == (
        200, b"echo\n", "text/plain; charset=utf-8")
    info = service.request("GET", "/tempo/api/status/buildinfo")
    assert info.status == 200
    # Below 2.2.0, the first version older data sources would ask for gRPC streaming from.
    assert json.loads(info.body)["version"] == "2.1.0"
    assert fake_broker.requests == []
