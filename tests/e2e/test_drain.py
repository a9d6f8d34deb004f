"""The end on SIGTERM or SIGINT with ShutdownGracePeriod set: /readyz turns 503, the listener
closes, idle kept-alive connections close, the requests in flight are answered (with
`Connection: close`) for at most the grace period, the analytics queue gets a last delivery, and
then the usual fatal line and status 1. A second signal ends the drain at once; without a grace
period the signal ends the process at once, as it always did."""

import json
import re
import signal
import socket
import threading
import time

import pytest

from testkit.fake_broker import Reply

FATAL = "\x1b[31mFATAL\x1b[0m"
FATAL_LINE = "\tReceived OS Interrupt Signal ... "
SERVICES = '[["ServiceName"],["a"]]'
# Whatever the machine, a service that ends "at once" does so well within this; a drain that
# waited for a request it should have left would take the broker's full delay instead.
PROMPT = 10
STUCK = 120  # seconds a broker reply may be held back: longer than any test waits


@pytest.fixture
def start(start_service, fake_broker, analytics_sink):
    """A service wired to the fake broker and a fresh analytics sink, ready and healthy."""
    def run(**env):
        fake_broker.healthy = True
        fake_broker.set_default(Reply(body=SERVICES))
        s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
                               "AnalyticsEndpoint": analytics_sink.url,
                               "ReadinessProbeInterval": "0.2", **env}).wait_ready()
        deadline = time.monotonic() + PROMPT
        while s.request("GET", "/readyz").status != 200:
            assert time.monotonic() < deadline, "the service never became ready"
            time.sleep(0.05)
        return s
    return run


def host_port(service):
    host, port = service.listen.rsplit(":", 1)
    return host, int(port)


def connect(service):
    c = socket.create_connection(host_port(service), timeout=PROMPT)
    c.settimeout(PROMPT)
    return c


def read_reply(c):
    """(status, {lower-case header: value}, body) of one reply with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        assert chunk, f"connection closed before a whole head: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (h.split(":", 1) for h in lines[1:])}
    while len(body) < int(headers["content-length"]):
        chunk = c.recv(4096)
        assert chunk, "connection closed within the body"
        body += chunk
    return int(lines[0].split()[1]), headers, body


def closed_by_server(c):
    try:
        return c.recv(1) == b""
    except ConnectionResetError:
        return True


def in_flight(service, target):
    """Sends a GET on a thread of its own; returns the thread and the dict it fills with the
    reply or the error."""
    outcome = {}

    def run():
        try:
            outcome["reply"] = service.request("GET", target)
        except OSError as e:
            outcome["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, outcome


def wait_for_broker(fake_broker, count):
    deadline = time.monotonic() + PROMPT
    while len(fake_broker.requests) < count:
        assert time.monotonic() < deadline, "the request never reached the broker"
        time.sleep(0.01)


def wait_refused(service):
    """The listener is closed on the loop, a moment after the signal: a connect that still gets
    through is closed by the draining server unanswered."""
    deadline = time.monotonic() + PROMPT
    while True:
        try:
            socket.create_connection(host_port(service), timeout=PROMPT).close()
        except ConnectionRefusedError:
            return
        assert time.monotonic() < deadline, "connections were still accepted during the drain"
        time.sleep(0.02)


def fatal_lines(log):
    return [line for line in log.splitlines() if FATAL in line]


def drain_end(log):
    """The inFlight field of the drain's last line, or None without one."""
    found = re.search(r'\tDrain ended\t(\{.*\})', log)
    return json.loads(found.group(1))["inFlight"] if found else None


def test_drain_answers_what_is_in_flight_and_takes_nothing_new(start, fake_broker,
                                                              analytics_sink):
    grace = 30
    slow = 5  # the broker's delay for the request in flight: shorter than the grace period
    s = start(ShutdownGracePeriod=str(grace))

    idle = connect(s)  # kept alive after one request
    idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_reply(idle)[0] == 200
    # Requests whose head has begun to arrive but not ended: they are in flight, so they hold
    # the drain open while the checks below run, and are answered once they are whole.
    readiness = connect(s)
    readiness.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\n")
    api = connect(s)
    api.sendall(b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\n")

    fake_broker.script(Reply(body=SERVICES, delay=slow), path="/druid/v2/sql")
    held, outcome = in_flight(s, "/api/v1/services/list")
    wait_for_broker(fake_broker, 1)
    signalled = time.monotonic()
    s.process.send_signal(signal.SIGTERM)
    assert '"gracePeriod": "30s"' in s.wait_for_log("\tDraining before the end", timeout=PROMPT)

    wait_refused(s)
    assert closed_by_server(idle)
    assert s.process.poll() is None, "the process ended before its requests were answered"

    readiness.sendall(b"\r\n")
    status, headers, body = read_reply(readiness)
    assert (status, body, headers.get("connection")) == (503, b"not ready", "close")
    assert closed_by_server(readiness)

    api.sendall(b"\r\n")
    status, headers, body = read_reply(api)
    assert (status, headers.get("connection")) == (200, "close"), body
    assert closed_by_server(api)

    held.join(timeout=grace + PROMPT)
    assert "reply" in outcome, outcome
    assert (outcome["reply"].status, outcome["reply"].header("Connection")) == (200, "close")

    assert s.wait_exit(timeout=grace + PROMPT) == 1
    assert time.monotonic() - signalled < grace, "the drain waited past its last request"
    log = s.log()
    assert drain_end(log) == 0, log
    assert len(fatal_lines(log)) == 1 and fatal_lines(log)[0].endswith(FATAL_LINE), log
    assert log.index("\tDrain ended") < log.index(FATAL_LINE)
    # The event of the request that began during the drain went out in the last delivery, not
    # at the queue's next interval, which the process did not live to see.
    events = [m["event"] for batch in analytics_sink.batches() for m in batch["batch"]]
    assert events.count("/api/v1/services/list") == 2, events
    assert "analytics client stopped with messages unsent" not in log


def test_a_request_outlasting_the_grace_period_does_not_keep_the_process(start, fake_broker):
    grace = 2
    s = start(ShutdownGracePeriod=str(grace))
    fake_broker.script(Reply(body=SERVICES, delay=STUCK), path="/druid/v2/sql")
    held, outcome = in_flight(s, "/api/v1/services/list")
    wait_for_broker(fake_broker, 1)
    signalled = time.monotonic()
    s.process.send_signal(signal.SIGTERM)
    assert s.wait_exit(timeout=grace + PROMPT) == 1
    took = time.monotonic() - signalled
    assert took >= grace, f"ended after {took:.2f} s, before the grace period was over"
    held.join(timeout=PROMPT)
    assert "reply" not in outcome, "a reply came although the broker never answered"
    log = s.log()
    assert drain_end(log) == 1, log
    assert len(fatal_lines(log)) == 1 and fatal_lines(log)[0].endswith(FATAL_LINE), log


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT])
def test_a_second_signal_ends_the_drain_at_once(start, fake_broker, second):
    s = start(ShutdownGracePeriod="60")
    fake_broker.script(Reply(body=SERVICES, delay=STUCK), path="/druid/v2/sql")
    in_flight(s, "/api/v1/services/list")
    wait_for_broker(fake_broker, 1)
    s.process.send_signal(signal.SIGTERM)
    s.wait_for_log("\tDraining before the end", timeout=PROMPT)
    s.process.send_signal(second)
    assert s.wait_exit(timeout=PROMPT) == 1
    log = s.log()
    assert drain_end(log) is None, log
    assert len(fatal_lines(log)) == 1 and fatal_lines(log)[0].endswith(FATAL_LINE), log


@pytest.mark.parametrize("setting,unreadable", [
    (None, False),
    ("0", False),
    ("soon", True),
])
def test_without_a_grace_period_the_signal_ends_the_process_at_once(start, fake_broker, setting,
                                                                    unreadable):
    s = start(**({} if setting is None else {"ShutdownGracePeriod": setting}))
    fake_broker.script(Reply(body=SERVICES, delay=STUCK), path="/druid/v2/sql")
    in_flight(s, "/api/v1/services/list")
    wait_for_broker(fake_broker, 1)
    s.process.send_signal(signal.SIGINT)
    assert s.wait_exit(timeout=PROMPT) == 1
    log = s.log()
    assert "Draining" not in log
    assert len(fatal_lines(log)) == 1 and fatal_lines(log)[0].endswith(FATAL_LINE), log
    named = re.findall(r'Setting does not read.*"variable": "ShutdownGracePeriod"', log)
    assert len(named) == (1 if unreadable else 0), log
