"""What /metrics counts: each outcome of a Druid exchange of either kind (with its duration and
reply bytes), a request whose caller hung up, the requests in flight, and the sign-up notices and
analytics messages by outcome. The exposition's format and a real Prometheus scraping it are
checked in test_prometheus.py."""

import socket
import time
import urllib.parse
from dataclasses import dataclass

import pytest

from testkit.exposition import parse, value
from testkit.fake_broker import Reply

DRUID_TIMEOUT = 2  # seconds
MAX_REPLY = 4096  # bytes, DruidMaxReplyBytes
SQL_VICTIM = "/api/v1/service/VICTIM/operations"
NATIVE_VICTIM = "/api/v1/traces/VICTIM"
EXCHANGES = "query_service_druid_exchanges_total"
DURATIONS = "query_service_druid_exchange_duration_seconds_count"
REPLY_BYTES = "query_service_druid_reply_bytes_total"
REQUESTS = "query_service_http_requests_total"


@pytest.fixture(scope="module")
def service_env(fake_broker, sinks):
    analytics, chat = sinks
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC",
            "DruidTimeout": str(DRUID_TIMEOUT), "DruidMaxReplyBytes": str(MAX_REPLY),
            "AnalyticsEndpoint": analytics.url, "TelegramApiUrl": chat.url,
            "TelegramChatId": "42", "SignupNoticesPerMinute": "2"}


def scrape(service):
    reply = service.request("GET", "/metrics")
    assert reply.status == 200
    return parse(reply.body.decode())


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not (found := condition()):
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)
    return found


@dataclass
class Case:
    outcome: str
    reply: Reply
    reply_bytes: int  # body bytes the service received


SQL_OK = '[["Name"],["GET /"]]'
CASES = [
    Case("ok", Reply(body=SQL_OK), len(SQL_OK)),
    Case("http_error", Reply(status=500, body="broker trouble"), len("broker trouble")),
    Case("transport_error", Reply(action="drop"), 0),
    Case("timeout", Reply(delay=DRUID_TIMEOUT + 3), 0),
    Case("undecodable", Reply(body="[[not json"), len("[[not json")),
    Case("too_large", Reply(body='[["Name"],["' + "x" * (2 * MAX_REPLY) + '"]]'), 0),
]


@pytest.mark.parametrize("kind", ["sql", "native"])
@pytest.mark.parametrize("case", CASES, ids=[c.outcome for c in CASES])
def test_each_exchange_counts_once_under_its_outcome(service, fake_broker, case, kind):
    reply = case.reply
    if kind == "native" and case.outcome == "ok":
        reply = Reply(body="[]")
    fake_broker.script(reply, match="VICTIM")
    before = scrape(service)
    service.request("GET", SQL_VICTIM if kind == "sql" else NATIVE_VICTIM)
    after = scrape(service)

    for outcome in (c.outcome for c in CASES):
        expected = 1 if outcome == case.outcome else 0
        for name in (EXCHANGES, DURATIONS):
            delta = value(after, name, kind=kind, outcome=outcome) - value(
                before, name, kind=kind, outcome=outcome)
            assert delta == expected, (name, outcome)
    received = value(after, REPLY_BYTES, kind=kind) - value(before, REPLY_BYTES, kind=kind)
    if case.outcome == "too_large":
        # The reply is cut off once it shows to be over the cap: what arrived up to then.
        assert 0 <= received <= 2 * MAX_REPLY + 64
    else:
        expected = len(reply.body_bytes()) if case.reply_bytes else 0
        assert received == expected


def test_a_caller_that_hangs_up_is_counted_with_499_and_its_exchange_as_cancelled(
        service, fake_broker):
    fake_broker.script(Reply(delay=30), match="VICTIM")
    before = scrape(service)
    host, port = service.listen.rsplit(":", 1)
    caller = socket.create_connection((host, int(port)))
    caller.sendall(f"GET {SQL_VICTIM} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    wait_for(lambda: any(b"VICTIM" in r.body for r in fake_broker.requests), 10, "the query")
    # Held at the broker: one request in flight (the scrape itself is not counted).
    assert scrape(service)[("query_service_http_requests_in_flight", ())] == 1
    caller.close()

    route = "/api/v1/service/{service}/operations"

    # The exchange and the request are counted as each ends, the exchange first: both are waited
    # for, then each must have counted exactly once.
    def settled():
        now = scrape(service)
        cancelled = value(now, EXCHANGES, kind="sql", outcome="cancelled") > value(
            before, EXCHANGES, kind="sql", outcome="cancelled")
        abandoned = value(now, REQUESTS, route=route, method="GET", code="499") > value(
            before, REQUESTS, route=route, method="GET", code="499")
        return now if cancelled and abandoned else None

    after = wait_for(settled, 10, "the cancelled exchange and the abandoned request to be counted")
    assert value(after, REQUESTS, route=route, method="GET", code="499") - value(
        before, REQUESTS, route=route, method="GET", code="499") == 1
    assert value(after, REQUESTS, route=route, method="GET", code="400") == value(
        before, REQUESTS, route=route, method="GET", code="400")
    assert after[("query_service_http_requests_in_flight", ())] == 0


def signup(service, address):
    assert service.request(
        "POST", "/api/v1/user?email=" + urllib.parse.quote(address, safe="")).status == 200


def test_signup_notices_by_outcome(service, sinks):
    _, chat = sinks
    name = "query_service_signup_notices_total"
    before = scrape(service)
    chat.script(["ok", "refuse"])
    signup(service, "a@example.com")  # sent
    signup(service, "b@example.com")  # the chat answers 500: failed
    signup(service, "c@example.com")  # over SignupNoticesPerMinute (2): dropped
    after = scrape(service)
    for outcome in ("sent", "failed", "dropped"):
        assert value(after, name, outcome=outcome) - value(before, name, outcome=outcome) == 1


def test_analytics_messages_by_outcome(service, sinks):
    analytics, _ = sinks
    name = "query_service_analytics_messages_total"
    # A rejected batch (400) is given up on at once; the next one is delivered.
    analytics.script([{"status": 400}], default="ok")
    before = scrape(service)
    service.request("GET", "/api/v1/nothing-matched")  # no event: not a route
    service.request("GET", SQL_VICTIM)
    wait_for(lambda: value(scrape(service), name, outcome="failed")
             > value(before, name, outcome="failed"), 15, "the rejected batch")
    service.request("GET", SQL_VICTIM)
    wait_for(lambda: value(scrape(service), name, outcome="sent")
             > value(before, name, outcome="sent"), 15, "the delivered batch")
    after = scrape(service)
    assert value(after, name, outcome="failed") - value(before, name, outcome="failed") >= 1
    assert value(after, name, outcome="dropped") == value(before, name, outcome="dropped")
