"""Usage events and sign-up end to end: the service runs against the fake broker, a local
analytics sink and a local chat sink, with a fake project key and a fake bot token of the real
shapes. What reaches each sink is the verdict; every run's log is checked for both secrets.

Batches leave the service on its fixed 5 s cadence, so waits on the analytics sink allow ~8 s.
"""

import re
import signal
import statistics
import threading
import time
import urllib.parse

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_sinks import SinkServer
from testkit.service import free_port

PROJECT_KEY = "phc_" + "FakeProjectKeyForTestsOnly0123456789abc"  # 43 characters, as issued
BOT_TOKEN = "7012345678:AAFakeBotTokenForTestsOnly_0123-456"  # <bot id>:<35-character secret>
BOT_SECRET = BOT_TOKEN.split(":", 1)[1]
CHAT_ID = "4815162342"
DELIVERY_WAIT = 8  # seconds: one 5 s batch interval and slack

DEBUG = "\x1b[35mDEBUG\x1b[0m"
INFO = "\x1b[34mINFO\x1b[0m"
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
PREFLIGHT = {"Origin": "http://front.test", "Access-Control-Request-Method": "POST",
             "Access-Control-Request-Headers": "content-type"}

assert len(PROJECT_KEY) == 43 and len(BOT_SECRET) == 35


@pytest.fixture
def run(start_service, fake_broker, analytics_sink, chat_sink):
    """Starts services wired to the fake broker and both sinks; an empty value in `env` leaves
    a setting unset (the service reads both alike). After the test, each service is stopped and
    its whole log searched for the secrets."""
    started = []

    def start(**env):
        full = {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
                "AnalyticsApiKey": PROJECT_KEY, "AnalyticsEndpoint": analytics_sink.url,
                "TelegramApiUrl": chat_sink.url, "TelegramBotToken": BOT_TOKEN,
                "TelegramChatId": CHAT_ID}
        full.update(env)
        s = start_service(env=full).wait_ready()
        started.append(s)
        return s

    yield start
    for s in started:
        # Stopped here, not by start_service, so that the log is still there to read; the
        # termination's own fatal line belongs to the run as well.
        if s.process.poll() is None:
            s.process.send_signal(signal.SIGTERM)
            s.process.wait(timeout=10)
        log = s.log()
        assert BOT_SECRET not in log, "the bot token reached the log"
        assert PROJECT_KEY not in log, "the project key reached the log"


def messages(sink):
    return [m for batch in sink.batches() for m in batch["batch"]]


def wait_for_messages(sink, predicate):
    sink.wait_for(lambda _: predicate(messages(sink)), timeout=DELIVERY_WAIT)
    return messages(sink)


def sign_up(service, address):
    return service.request("POST", "/api/v1/user?email=" + urllib.parse.quote(address, safe=""))


def debug_lines(log):
    return [line for line in log.splitlines() if DEBUG in line and "\tSTART!" not in line]


def test_one_capture_per_matched_request_named_by_its_template(run, analytics_sink, chat_sink):
    first = run()
    sequence = [
        # (method, target, headers, status, event expected)
        ("GET", "/api/v1/services", {}, 400, "/api/v1/services"),  # errors count too
        ("GET", "/api/v1/service/my%20svc/operations", {}, 200,
         "/api/v1/service/{service}/operations"),
        ("POST", "/api/v1/user", {}, 400, "/api/v1/user"),
        ("GET", "/api/v1/nothing", {}, 404, None),
        ("GET", "/api//v1/tags", {}, 301, None),
        ("POST", "/api/v1/services", {}, 405, None),
        ("OPTIONS", "/api/v1/tags", {}, 405, None),  # no Access-Control-Request-Method
        ("OPTIONS", "/api/v1/user", PREFLIGHT, 200, None),
        ("GET", "/api/v1/tags", {}, 200, "/api/v1/tags"),
        ("GET", "/api/v1/tags/values?prefix=a", {}, 400, "/api/v1/tags/values"),
        ("GET", "/jaeger/api/services/my%20svc/operations", {}, 200,
         "/jaeger/api/services/{service}/operations"),
    ]
    for method, target, headers, status, _ in sequence:
        assert first.request(method, target, headers=headers).status == status, (method, target)
    second = run()
    assert second.request("GET", "/api/v1/services/list").status == 200

    expected = [e for *_, e in sequence if e]
    # Waiting for the expected count is enough: each run delivers in order, and an event that
    # should not have been sent would have been enqueued before the run's last expected one.
    got = wait_for_messages(analytics_sink, lambda ms: len(ms) >= len(expected) + 1)
    ids = {m["distinct_id"] for m in got}
    assert len(ids) == 2 and all(UUID4.fullmatch(i) for i in ids), ids
    first_id = next(m["distinct_id"] for m in got if m["event"] == "/api/v1/services")
    events = lambda run_id: [m["event"] for m in got if m["distinct_id"] == run_id]  # noqa: E731
    assert events(first_id) == expected
    assert events((ids - {first_id}).pop()) == ["/api/v1/services/list"]
    # The missing e-mail stopped the sign-up before any identify or chat request.
    assert all(m["type"] == "capture" for m in got)
    assert chat_sink.records() == []
    assert all(b["api_key"] == PROJECT_KEY for b in analytics_sink.batches())


ADDRESSES = ["a+b@example.com", "x&y=z@example.com", "first last@example.com",
             "100%#?@ex.test", "j\u00f6rg@b\u00fccher.example"]


def test_sign_up_identifies_and_tells_the_chat_the_exact_address(run, analytics_sink, chat_sink):
    s = run()
    for address in ADDRESSES:
        reply = sign_up(s, address)
        assert (reply.status, reply.body) == (200, b""), address
    assert chat_sink.chat_messages() == [
        {"token": BOT_TOKEN, "chat_id": CHAT_ID, "text": a} for a in ADDRESSES]
    assert all(r["method"] == "GET" for r in chat_sink.records())

    got = wait_for_messages(analytics_sink,
                            lambda ms: sum(m["type"] == "identify" for m in ms) >= len(ADDRESSES))
    identifies = [m for m in got if m["type"] == "identify"]
    assert [m["event"] for m in identifies] == ["$identify"] * len(ADDRESSES)
    assert [m["properties"]["$set"] for m in identifies] == [{"email": a} for a in ADDRESSES]
    assert len({m["distinct_id"] for m in got}) == 1


# Too long (255 bytes), no "@", nothing before or after the last "@", control characters.
NOT_ADDRESSES = ["a" * 243 + "@example.com", "example.com", "@example.com", "ada@",
                 "ada@example.com@", "a\nb@example.com", "a\r@example.com", "a\tb@example.com",
                 "a\x7f@example.com", "a\x00@example.com"]


def test_an_address_that_is_not_one_is_refused_and_relayed_nowhere(run, analytics_sink,
                                                                    chat_sink):
    s = run()
    for address in NOT_ADDRESSES:
        reply = sign_up(s, address)
        assert (reply.status, reply.body) == (
            400, error_envelope("Email param is not valid")), repr(address)
    assert sign_up(s, "last@example.com").status == 200

    assert [m["text"] for m in chat_sink.chat_messages()] == ["last@example.com"]
    # The identify of the valid sign-up came last: had any refused one been sent, it is in.
    got = wait_for_messages(analytics_sink, lambda ms: any(m["type"] == "identify" for m in ms))
    assert [m["properties"]["$set"] for m in got if m["type"] == "identify"] == [
        {"email": "last@example.com"}]


def test_notices_beyond_the_limit_per_minute_are_dropped_and_logged_once(run, analytics_sink,
                                                                         chat_sink):
    s = run(SignupNoticesPerMinute="2")
    addresses = ["one@example.com", "two@example.com", "three@example.com", "four@example.com"]
    for address in addresses:
        reply = sign_up(s, address)
        assert (reply.status, reply.body) == (200, b""), address
    assert [m["text"] for m in chat_sink.chat_messages()] == addresses[:2]

    # Every sign-up is still identified.
    got = wait_for_messages(analytics_sink,
                            lambda ms: sum(m["type"] == "identify" for m in ms) >= len(addresses))
    assert [m["properties"]["$set"] for m in got if m["type"] == "identify"] == [
        {"email": a} for a in addresses]
    lines = [line for line in s.request_log(0, requests=len(addresses)).splitlines()
             if "sign-up notices over the limit" in line]
    assert len(lines) == 1, lines
    assert INFO in lines[0] and '"dropped": 1' in lines[0], lines[0]


def test_an_unreadable_limit_keeps_the_default_and_names_the_variable(run, chat_sink):
    s = run(SignupNoticesPerMinute="-1")
    assert sign_up(s, "a@example.com").status == 200
    assert [m["text"] for m in chat_sink.chat_messages()] == ["a@example.com"]
    lines = [line for line in s.request_log(0).splitlines() if "SignupNoticesPerMinute" in line]
    assert len(lines) == 1 and "Setting does not read" in lines[0], lines


@pytest.mark.parametrize("chat_answer, transport_fails", [
    ("ok", False),
    ("refuse", False),
    ({"status": 429, "retry_after": 1}, False),
    ({"status": 404}, False),
    ("reset", True),
], ids=["ok", "500", "429", "404", "reset"])
def test_sign_up_is_200_whatever_the_chat_answers(run, chat_sink, chat_answer, transport_fails):
    s = run()
    # One good exchange first, so that a pooled connection to the chat could be reused.
    chat_sink.script(["ok", chat_answer], default="ok")
    assert sign_up(s, "warm@example.com").status == 200
    since = len(s.log())
    reply = sign_up(s, "a+b@example.com")

    assert (reply.status, reply.body) == (200, b"")
    # Exactly one GET per sign-up: a failed notice is not sent again.
    assert [m["text"] for m in chat_sink.chat_messages()] == ["warm@example.com", "a+b@example.com"]
    lines = debug_lines(s.wait_for_log("/api/v1/user\ttimeTaken", since=since)[since:])
    assert len(lines) == (1 if transport_fails else 0), lines


def test_unreachable_chat_gives_200_and_one_debug_line_with_the_cause(run, chat_sink):
    s = run(TelegramApiUrl=f"http://127.0.0.1:{free_port()}")
    since = len(s.log())
    reply = sign_up(s, "a+b@example.com")
    assert (reply.status, reply.body) == (200, b"")

    lines = debug_lines(s.wait_for_log("/api/v1/user\ttimeTaken", since=since)[since:])
    assert len(lines) == 1, lines
    assert "signup/notice.cpp" in lines[0]
    assert re.search(r"(?i)connect|refused", lines[0]), lines[0]
    assert "/bot" not in lines[0] and "sendMessage" not in lines[0]


def test_the_reply_waits_for_the_chat_request(run):
    slow_chat = SinkServer().start()
    slow_chat.script(default="hang")
    try:
        s = run(TelegramApiUrl=slow_chat.url)
        threading.Timer(1.5, slow_chat.stop).start()  # releases the hung request unanswered
        began = time.monotonic()
        reply = sign_up(s, "a@example.com")
        took = time.monotonic() - began
    finally:
        slow_chat.stop()
    assert (reply.status, reply.body) == (200, b"")
    assert 1.4 <= took < 10, took


@pytest.mark.parametrize("unset", ["TelegramBotToken", "TelegramChatId"])
def test_no_chat_request_without_a_bot_or_a_chat(run, analytics_sink, chat_sink, unset):
    s = run(**{unset: ""})
    reply = sign_up(s, "a@example.com")
    assert (reply.status, reply.body) == (200, b"")
    assert chat_sink.records() == []
    # The identify still goes out.
    got = wait_for_messages(analytics_sink, lambda ms: any(m["type"] == "identify" for m in ms))
    assert [m["properties"]["$set"] for m in got if m["type"] == "identify"] == [
        {"email": "a@example.com"}]


def test_a_hanging_or_absent_analytics_service_does_not_slow_requests(run, analytics_sink):
    hanging_sink = SinkServer().start()
    hanging_sink.script(default="hang")
    try:
        normal = run()
        hanging = run(AnalyticsEndpoint=hanging_sink.url)
        absent = run(AnalyticsEndpoint=f"http://127.0.0.1:{free_port()}")
        # Get the hanging service's delivery thread stuck in its first batch.
        hanging.request("GET", "/api/v1/services")
        hanging_sink.wait_for(lambda rs: len(rs) >= 1, timeout=DELIVERY_WAIT)

        # Interleaved, so that load on the machine falls on all three alike. 150 requests
        # overflow the stuck service's queue of 100, so dropping is timed too.
        took = {"normal": [], "hanging": [], "absent": []}
        services = {"normal": normal, "hanging": hanging, "absent": absent}
        loop_began = time.monotonic()
        for _ in range(150):
            for name, s in services.items():
                began = time.monotonic()
                assert s.request("GET", "/api/v1/services").status == 400
                took[name].append(time.monotonic() - began)
        intervals = 1 + int((time.monotonic() - loop_began) // 5)
    finally:
        hanging_sink.stop()

    def p90(xs):
        return statistics.quantiles(xs, n=10)[-1]

    for name in ("hanging", "absent"):
        assert statistics.median(took[name]) < statistics.median(took["normal"]) + 0.02, took
        assert p90(took[name]) < p90(took["normal"]) + 0.05, took
    # The full queue dropped some 50 messages and said so once per 5 s interval at most.
    assert 1 <= hanging.log().count("analytics queue full, dropping new messages") <= intervals
    assert "analytics queue full" not in normal.log()
