"""Faults of the services the query service depends on: the broker refusing, resetting, cutting
a reply short, answering too slowly or with 200 MB; the analytics ingestion refusing, resetting
or hanging; the chat API hanging. For each: the exact reply the caller gets, that requests to
other routes meanwhile are answered as usual and quickly, and that the service is healthy after.
"""

import json
import re
import statistics
import threading
import time
from dataclasses import dataclass

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_broker import Reply
from testkit.service import Service, binary_path, free_port, sanitizer_of

# Seconds; the service's own default is 60. Short, so that the slow case ends soon, yet long
# enough for the 200 MB reply to arrive whole under a sanitizer on a small machine.
DRUID_TIMEOUT = 6
SQL_FAILED = "Something went wrong in druid query"
START, END = 1611136800000000000, 1611140400000000000
ANALYTICS_KEY = "phc_FaultsModuleFakeProjectKey0000000000000"  # 43 characters, like a real key
BOT_TOKEN = "1234567890:AAFaultsModuleFakeBotToken000000"  # digits, colon, 35 characters
# Unaffected: a request to another route is answered about as fast as without the fault. The
# limit is that request's own time measured on the same service just before (see `quick`), many
# times over so that a busy machine's jitter passes, and at least QUICK_FLOOR seconds: far below
# every fault's own duration, yet far above the milliseconds a loopback reply takes.
QUICK_FLOOR = 1.0
QUICK_FACTOR = 20




def assert_error_reply(reply, pattern):
    """A 400 error envelope whose message matches `pattern` in full."""
    assert reply.status == 400, reply.body
    assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    message = json.loads(reply.body)["errors"][0]["msg"]
    assert re.fullmatch(pattern, message), message
    assert reply.body == error_envelope(message)


@pytest.fixture(scope="module")
def service(fake_broker, sinks):
    analytics, chat = sinks
    s = Service(env={
        "DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC",
        "DruidTimeout": str(DRUID_TIMEOUT),
        "AnalyticsApiKey": ANALYTICS_KEY, "AnalyticsEndpoint": analytics.url,
        "TelegramBotToken": BOT_TOKEN, "TelegramChatId": "42", "TelegramApiUrl": chat.url,
    }).wait_ready()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def fresh_sinks(sinks):
    # The broker is made fresh by the shared fixture (fixtures_broker.py).
    for sink in sinks:
        sink.clear()
        sink.script([], default="ok")


# ---- requests to other routes while a fault is under way ---------------------------------------

@dataclass
class Other:
    target: str
    status: int
    body: bytes
    sql_reply: str | None = None  # scripted for this request alone; None: the broker's default


OTHERS = [
    Other("/api/v1/services/list", 200, b'["frontend"]',
          sql_reply='[["ServiceName"],["frontend"]]'),
    Other(f"/api/v1/spans?start={START}&end={END}", 200, b"[]"),  # the broker's default "[]"
    Other("/api/v1/nothing", 404, b"404 page not found\n"),
]


def quick_limit(service, fake_broker):
    """QUICK_FACTOR times the median time of the other requests on this service, in seconds (at
    least QUICK_FLOOR): the baseline of the same binary on the same machine, with no fault."""
    times = []
    for _ in range(5):
        for other in OTHERS:
            if other.sql_reply is not None:
                fake_broker.script(Reply(body=other.sql_reply), path="/druid/v2/sql",
                              match="DISTINCT(ServiceName)")
            started = time.monotonic()
            service.request("GET", other.target)
            times.append(time.monotonic() - started)
    return max(QUICK_FLOOR, QUICK_FACTOR * statistics.median(times))


@pytest.fixture(scope="module")
def quick(service, fake_broker):
    return quick_limit(service, fake_broker)


def request_others(service, fake_broker, quick, others=OTHERS):
    """One request to each other route, each answered as usual within `quick` seconds."""
    for other in others:
        if other.sql_reply is not None:
            fake_broker.script(Reply(body=other.sql_reply), path="/druid/v2/sql", match="DISTINCT(ServiceName)")
        started = time.monotonic()
        reply = service.request("GET", other.target)
        taken = time.monotonic() - started
        assert (reply.status, reply.body) == (other.status, other.body), other.target
        assert taken < quick, f"{other.target} took {taken:.3f}s (limit {quick:.3f}s)"


class InFlight:
    """One request on a thread of its own, so that others can be sent while it waits."""

    def __init__(self, service, method, target, timeout=30):
        self.reply = None
        self.error = None
        self.started = time.monotonic()
        self.finished = None

        def run():
            try:
                self.reply = service.request(method, target, timeout=timeout)
            except Exception as e:  # noqa: BLE001 - reported by result()
                self.error = e
            self.finished = time.monotonic()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def running(self):
        return self.thread.is_alive()

    def result(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "request still waiting"
        if self.error:
            raise self.error
        return self.reply

    @property
    def seconds(self):
        return self.finished - self.started


def wait_until(condition, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def assert_healthy(service):
    assert service.process.poll() is None, "the service died"


# ---- broker faults ---------------------------------------------------------------------------

# The victim's statement or query body holds VICTIM; every other request meets the default reply.
SQL_VICTIM = "/api/v1/service/VICTIM/operations"
NATIVE_VICTIM = "/api/v1/traces/VICTIM"
BIG = 200 << 20


@dataclass
class Fault:
    name: str
    reply: Reply
    native_message: str | None  # pattern of the message of the native routes; None: a 200 reply
    holds: bool = False  # lasts long enough that the other requests run while it is under way


FAULTS = [
    Fault("reset mid-reply",
          Reply(body="[" + '{"segmentId":"s"},' * 20000 + "{}]", action="reset"),
          r"Recv failure: Connection reset by peer"),
    Fault("200 cut short", Reply(body='[{"segmentId":"s"}]', action="cut"),
          r"transfer closed with 100 bytes remaining to read"),
    Fault("closed without a reply", Reply(action="drop"), r"Empty reply from server"),
    Fault("slower than the limit", Reply(delay=DRUID_TIMEOUT + 4),
          r"Operation timed out after \d+ milliseconds with 0 bytes received", holds=True),
    Fault("200 MB reply", None, None, holds=True),
]


def big_reply(kind):
    """A 200 MB reply that decodes, and what the caller then gets: every byte of it, reshaped."""
    text = b"x" * BIG
    if kind == "sql":
        return b'[["Name"],["' + text + b'"]]', b'["' + text + b'"]'
    batch = b'[{"segmentId":"s","columns":["c"],"events":[["' + text + b'"]]}]'
    return batch, batch  # scan batches pass through unchanged


@pytest.mark.parametrize("kind", ["sql", "native"])
@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_broker_fault(service, fake_broker, quick, fault, kind):
    if fault.reply is None and sanitizer_of(binary_path()) == "libtsan":
        # Every byte of 200 MB goes through instrumented copies: minutes, and nothing shared in
        # it that the other faults do not exercise. The plain and ASan runs move it whole.
        pytest.skip("a 200 MB transfer is left to the runs without ThreadSanitizer")
    victim = SQL_VICTIM if kind == "sql" else NATIVE_VICTIM
    if fault.reply is None:
        body, expected = big_reply(kind)
        fake_broker.script(Reply(body=body), match="VICTIM")
    else:
        fake_broker.script(fault.reply, match="VICTIM")

    inflight = InFlight(service, "GET", victim)
    wait_until(lambda: any(b"VICTIM" in r.body for r in fake_broker.requests), what="the victim query")
    request_others(service, fake_broker, quick)
    if fault.holds:
        assert inflight.running(), "the other requests waited for the fault to end"
    reply = inflight.result()

    if fault.reply is None:
        assert (reply.status, len(reply.body)) == (200, len(expected))
        assert reply.body == expected
    elif kind == "sql":
        assert_error_reply(reply, re.escape(SQL_FAILED))
    else:
        assert_error_reply(reply, fault.native_message)
    if fault.name == "slower than the limit":
        # The limit is the DruidTimeout setting, not the broker's delay.
        assert DRUID_TIMEOUT <= inflight.seconds < DRUID_TIMEOUT + 2

    # Healthy afterwards: the same route is answered as usual.
    fake_broker.script(Reply(body='[["Name"],["GET /"]]' if kind == "sql" else "[]"), match="VICTIM")
    again = service.request("GET", victim)
    assert (again.status, again.body) == (200, b'["GET /"]' if kind == "sql" else b"[]")
    assert_healthy(service)


def test_broker_refusing_connections(start_service, quick):
    # Nothing listens on the broker's port: every exchange fails at once, none waits for a limit.
    port = free_port()
    dead = start_service(env={"DruidClientUrl": f"http://127.0.0.1:{port}",
                              "DruidDatasource": "spans", "DruidTimeout": "30"}).wait_ready()
    cases = [
        (SQL_VICTIM, re.escape(SQL_FAILED)),
        (NATIVE_VICTIM, rf"Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: "
                        r"Couldn't connect to server"),
    ]
    for target, pattern in cases:
        started = time.monotonic()
        assert_error_reply(dead.request("GET", target), pattern)
        assert time.monotonic() - started < quick
    request_others(dead, None, quick, [o for o in OTHERS if o.status == 404])
    assert_healthy(dead)


# ---- analytics and chat faults -----------------------------------------------------------------

@pytest.mark.parametrize("failures", [
    ["refuse", "refuse"],  # 500 twice, then delivered on the third attempt
    ["reset"],
    ["hang"],  # the attempt's own limit (10 s) ends it; the retry is delivered
], ids=["refusing", "resetting", "hanging"])
def test_analytics_fault_never_reaches_a_request(service, fake_broker, sinks, quick, failures):
    analytics, _ = sinks
    analytics.script(failures, default="ok")
    marker = "/api/v1/service/{service}/operations"  # an event no other test of the module makes
    fake_broker.script(Reply(body='[["Name"]]'), match="analytics-fault")
    assert service.request("GET", "/api/v1/service/analytics-fault/operations").status == 200
    # A batch leaves at least every 5 s; its first attempt meets the fault.
    analytics.wait_for_count("batch", 1, timeout=15)
    # While the delivery thread fails (or, hanging, still waits), requests are served as usual.
    request_others(service, fake_broker, quick)
    # Healthy afterwards: the failed batch is sent again whole, and the event gets through.
    batches = analytics.wait_for_count("batch", len(failures) + 1, timeout=30)
    assert batches[0]["body"]["batch"] == batches[len(failures)]["body"]["batch"]
    analytics.wait_for(lambda records: any(
        m.get("event") == marker for r in records if r["kind"] == "batch"
        for m in r["body"].get("batch", [])), timeout=30)
    assert ANALYTICS_KEY not in service.log()
    assert_healthy(service)


def test_chat_api_hanging_holds_only_its_own_sign_up(service, fake_broker, sinks, quick):
    _, chat = sinks
    chat.script(["hang"], default="ok")
    # The chat request's limit is 30 s; the caller waits longer than that for the reply.
    signup = InFlight(service, "POST", "/api/v1/user?email=a%40example.com", timeout=60)
    chat.wait_for_count("chat", 1)
    request_others(service, fake_broker, quick)
    assert signup.running(), "the sign-up did not wait for the chat API"
    # The chat request's own limit ends the wait: the sign-up still succeeds, empty.
    reply = signup.result(timeout=75)
    assert (reply.status, reply.body) == (200, b"")
    assert BOT_TOKEN not in service.log()
    assert_healthy(service)
