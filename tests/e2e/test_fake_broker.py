"""The fake Druid broker itself: every end-to-end test that checks "what Druid received" or "what
the caller saw when Druid failed" trusts it, so its replies, routing and records are checked here
with a plain HTTP client."""

import http.client
import json
import socket
import subprocess
import sys
import threading
import time

import pytest

from testkit import fake_broker
from testkit.fake_broker import Reply


def post(port, target, body=b"{}", conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", target, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.reason, response.read()
    finally:
        if own:
            conn.close()


def raw_status_line(broker, reply):
    broker.script(reply)
    with socket.create_connection(("127.0.0.1", broker.port), timeout=10) as s:
        s.sendall(b"POST /druid/v2 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        data = b""
        while b"\r\n" not in data:
            data += s.recv(4096)
        return data.split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize("reply, status_line", [
    (Reply(status=500), "HTTP/1.1 500 Internal Server Error"),
    (Reply(status=500, reason="Broker On Fire"), "HTTP/1.1 500 Broker On Fire"),
    (Reply(status=500, reason=""), "HTTP/1.1 500"),
    (Reply(status=599), "HTTP/1.1 599"),
])
def test_status_line_is_sent_as_scripted(fake_broker, reply, status_line):
    assert raw_status_line(fake_broker, reply) == status_line


@pytest.mark.parametrize("action, failure", [
    ("drop", http.client.RemoteDisconnected),
    ("cut", http.client.IncompleteRead),
    ("reset", (ConnectionResetError, http.client.IncompleteRead)),
])
def test_broken_replies_fail_the_client(fake_broker, action, failure):
    fake_broker.script(Reply(body='[{"a":1},{"b":2}]', action=action))
    with pytest.raises(failure):
        post(fake_broker.port, "/druid/v2")
    assert len(fake_broker.requests) == 1, "the request is recorded even when not answered"


def test_replies_route_by_path_and_body_then_fall_back_to_the_default(fake_broker):
    fake_broker.set_default(Reply(body="default"))
    fake_broker.script(Reply(body="sql for svc-a"), path="/druid/v2/sql", match="'svc-a'")
    fake_broker.script(Reply(body="native"), path="/druid/v2")
    conn = http.client.HTTPConnection("127.0.0.1", fake_broker.port, timeout=10)
    try:
        answers = [post(fake_broker.port, target, body, conn)[2] for target, body in [
            ("/druid/v2/sql?pretty", b"{\"query\":\"... 'svc-b'\"}"),
            ("/druid/v2/sql?pretty", b"{\"query\":\"... 'svc-a'\"}"),
            ("//druid/v2", b"{}"),  # a doubled slash is another path
            ("/druid/v2?pretty", b"{}"),
            ("/druid/v2?pretty", b"{}"),
        ]]
    finally:
        conn.close()
    assert answers == [b"default", b"sql for svc-a", b"default", b"native", b"default"]

    first = fake_broker.requests[0]
    assert (first.method, first.target, first.path, first.query) == (
        "POST", "/druid/v2/sql?pretty", "/druid/v2/sql", "pretty")
    assert first.header("content-type") == "application/json"
    assert first.body == b"{\"query\":\"... 'svc-b'\"}"


def test_delay_holds_only_its_own_reply(fake_broker):
    fake_broker.script(Reply(body="slow", delay=1.0), match="slow")
    start = time.monotonic()
    results = {}

    def ask(name):
        results[name] = (post(fake_broker.port, "/druid/v2", name.encode())[2], time.monotonic() - start)

    slow = threading.Thread(target=ask, args=("slow",))
    slow.start()
    ask("fast")
    slow.join()
    assert results["fast"][0] == b"[]" and results["fast"][1] < 0.5
    assert results["slow"][0] == b"slow" and results["slow"][1] >= 1.0


def test_command_line_broker_is_scripted_and_read_through_its_control_api(tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"default": {"status": 200, "body": "[1]"},
                                  "replies": [{"status": 400, "body": "bad", "path": "/druid/v2"}]}))
    program = fake_broker.__file__
    proc = subprocess.Popen([sys.executable, str(program), "--script", str(script),
                             "--exit-on-stdin-eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        assert post(port, "/druid/v2")[0::2] == (400, b"bad")
        assert post(port, "/druid/v2")[0::2] == (200, b"[1]")
        status, _, _ = post(port, "/_broker/script",
                               json.dumps({"replies": [{"status": 503, "reason": ""}]}).encode())
        assert status == 200
        assert post(port, "/druid/v2/sql")[:2] == (503, "")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/_broker/requests")
        records = json.loads(conn.getresponse().read())
        conn.close()
        assert [r["target"] for r in records] == ["/druid/v2", "/druid/v2", "/druid/v2/sql"]
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
