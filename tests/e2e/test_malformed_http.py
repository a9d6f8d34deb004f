"""Malformed and awkward HTTP on raw sockets: bad request lines and headers, a header section
beyond the 1 MiB limit, chunked bodies that never end, a body on a GET, pipelined requests, a
client that goes away mid-reply, and 10,000 idle keep-alive connections. The service owes a
400 or 431 where it can still answer, never crashes, keeps no stuck thread and leaks no
descriptor."""

import contextlib
import resource
import selectors
import socket
import struct
import time

import pytest

from testkit.fake_broker import Reply
from testkit.process_stats import cpu_seconds, descriptors, peer_ports

NOT_FOUND = b"404 page not found\n"
QUICK = 1.0  # seconds for a loopback reply, with room for sanitizer builds


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans"}


def connect(service):
    host, port = service.listen.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class ReplyReader:
    """Reads replies one after another from one connection (every reply has Content-Length)."""

    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def next(self):
        """(status, headers as a lower-cased dict, body), or None when the peer has closed."""
        line = self.file.readline()
        if not line:
            return None
        status = int(line.split()[1])
        headers = {}
        while (line := self.file.readline()) not in (b"\r\n", b""):
            name, value = line.decode("latin-1").split(":", 1)
            headers[name.strip().lower()] = value.strip()
        return status, headers, self.file.read(int(headers.get("content-length", 0)))


def exchange(service, data, shut_write=False):
    """Sends raw bytes; returns every reply until the service closes the connection."""
    with contextlib.closing(connect(service)) as s:
        s.sendall(data)
        if shut_write:
            s.shutdown(socket.SHUT_WR)
        reader, replies = ReplyReader(s), []
        while (reply := reader.next()) is not None:
            replies.append(reply)
        return replies


def fd_count(service):
    """Descriptors other than the pooled connections to the broker and the sinks."""
    return descriptors(service.process.pid, peer_ports(service.env))["other"]


def assert_healthy(service, fds_before=None):
    """Alive, answering, idle (no thread left spinning) and, given a baseline, no descriptor
    left open by the connections that are gone."""
    assert service.process.poll() is None, "the service died"
    assert service.request("GET", "/api/v1/nothing").body == NOT_FOUND
    used = cpu_seconds(service.process.pid)
    time.sleep(1)
    # A spinning thread burns a whole core; sanitizer runtimes use a little of one on their own.
    assert cpu_seconds(service.process.pid) - used < 0.5, "a thread keeps running with nothing to do"
    if fds_before is not None:
        deadline = time.monotonic() + 5
        while fd_count(service) > fds_before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert fd_count(service) <= fds_before


@pytest.mark.parametrize("data", [
    b"GARBAGE\r\n\r\n",
    b"GET\r\n\r\n",
    b"GET /api/v1/nothing HTTP/9.9\r\n\r\n",
    b"GET /api/v1/nothing HTTP/1.1 extra\r\n\r\n",
    b"GET  /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x00\x01\x02\xff\r\n\r\n",
    b"G\xe9T /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /api/v1/\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n",
    b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nX: a\nb\r\n\r\n",  # a bare line feed inside a header
    b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
    b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    # Both framings at once is how requests are smuggled past a proxy: refused, not guessed.
    b"POST /api/v1/user HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
    b"POST /api/v1/user HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
], ids=["no method", "method only", "unknown version", "extra token", "double blank",
        "binary", "non-ASCII method", "control in path", "header without colon",
        "bare LF in header", "bad Content-Length", "two Content-Lengths",
        "chunked and Content-Length", "bad chunk size"])
def test_bad_request_is_answered_400_and_closed(service, data):
    replies = exchange(service, data)
    assert [(status, body) for status, _, body in replies] == [(400, b"400 Bad Request")]
    assert replies[0][1]["content-type"] == "text/plain; charset=utf-8"
    assert replies[0][1]["connection"] == "close"
    assert_healthy(service)


def test_header_section_beyond_1_mib_is_answered_431(service):
    # Fields within their count limit, none of them large alone: the limit is on the section.
    headers = b"".join(b"X-Filler-%02d: %s\r\n" % (i, b"v" * 12000) for i in range(90))
    replies = exchange(service, b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n" + headers
                       + b"\r\n")
    assert [status for status, _, _ in replies] == [431]
    # Just under the limit is served.
    fits = b"".join(b"X-Filler-%02d: %s\r\n" % (i, b"v" * 12000) for i in range(80))
    replies = exchange(service, b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n"
                       b"Connection: close\r\n" + fits + b"\r\n")
    assert [(status, body) for status, _, body in replies] == [(404, NOT_FOUND)]
    assert_healthy(service)


def test_unterminated_chunked_body(service):
    fds = fd_count(service)
    head = b"POST /api/v1/user?email=a%40b.c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    # The client stops sending mid-body and stays: the request waits for the rest while every
    # other client is served.
    stalled = connect(service)
    stalled.sendall(head + b"5\r\nhello\r\n")
    started = time.monotonic()
    assert service.request("GET", "/api/v1/nothing").body == NOT_FOUND
    assert time.monotonic() - started < QUICK
    stalled.close()
    # The client ends its side mid-body: no request was made, so none is answered.
    assert exchange(service, head + b"5\r\nhel", shut_write=True) == []
    assert_healthy(service, fds_before=fds)


def test_body_on_a_get_is_read_and_not_taken_for_the_next_request(service, fake_broker):
    fake_broker.set_default(Reply(body='[["ServiceName"],["frontend"]]'))
    smuggled = b"GET /api/v1/user HTTP/1.1\r\nHost: x\r\n\r\n"  # would answer 405 if read as a request
    data = (b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
            + smuggled + b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    replies = exchange(service, data)
    assert [(status, body) for status, _, body in replies] == [(200, b'["frontend"]'),
                                                                (404, NOT_FOUND)]


def test_pipelined_requests_are_answered_in_order(service, fake_broker):
    # The first one waits on a slow broker reply; the ones behind it must not overtake it.
    fake_broker.script(Reply(body='[["ServiceName"],["slow"]]', delay=0.5), path="/druid/v2/sql")
    fake_broker.set_default(Reply(body='[["ServiceName"],["fast"]]'))
    data = (b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /api/v1/user HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    replies = exchange(service, data)
    assert [(status, body) for status, _, body in replies] == [
        (200, b'["slow"]'), (404, NOT_FOUND), (405, b""), (200, b'["fast"]')]


@pytest.mark.parametrize("when", ["while its query waits", "while the reply is sent"])
def test_client_closing_mid_exchange(service, fake_broker, when):
    fds = fd_count(service)
    if when == "while its query waits":
        fake_broker.script(Reply(delay=1), path="/druid/v2")
    else:  # 20 MB: far more than the socket buffers hold, so the write is under way
        fake_broker.script(Reply(body='[{"segmentId":"' + "s" * (20 << 20) + '"}]'), path="/druid/v2")
    s = connect(service)
    s.sendall(b"GET /api/v1/traces/abc HTTP/1.1\r\nHost: x\r\n\r\n")
    if when == "while the reply is sent":
        assert s.recv(1024).startswith(b"HTTP/1.1 200 OK")
    else:
        deadline = time.monotonic() + 10
        while not fake_broker.requests:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    # Zero linger: the close resets the connection, as a crashed client's would.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    time.sleep(1.2)  # the broker's delayed reply has arrived; writing it fails
    assert_healthy(service, fds_before=fds)


@contextlib.contextmanager
def soft_file_limit(limit):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


IDLE = 10_000


def test_ten_thousand_idle_keep_alive_connections(start_service):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < IDLE + 1000:
        # Raising the hard limit needs privileges; CI runs as root.
        resource.setrlimit(resource.RLIMIT_NOFILE, (IDLE + 1000, IDLE + 1000))
        soft, hard = IDLE + 1000, IDLE + 1000
    # Started with the soft limit many systems give a process: the service raises its own.
    with soft_file_limit(1024):
        service = start_service()
    service.wait_ready()
    limits = open(f"/proc/{service.process.pid}/limits").read()
    line = next(x for x in limits.splitlines() if x.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)], line

    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    fds = fd_count(service)
    idle = []
    try:
        # In batches, each request answered before the next batch, so every connection has been
        # accepted and served and is now idle in keep-alive.
        request = b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
        for _ in range(IDLE // 500):
            batch = [connect(service) for _ in range(500)]
            for s in batch:
                s.sendall(request)
            selector = selectors.DefaultSelector()
            pending = {}
            for s in batch:
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ)
                pending[s] = b""
            deadline = time.monotonic() + 30
            while pending:
                assert time.monotonic() < deadline, f"{len(pending)} replies missing"
                for key, _ in selector.select(timeout=1):
                    s = key.fileobj
                    pending[s] += s.recv(4096)
                    if pending[s].endswith(NOT_FOUND):
                        selector.unregister(s)
                        del pending[s]
            selector.close()
            idle.extend(batch)
        assert fd_count(service) >= IDLE

        # Other clients meanwhile: served at once.
        for _ in range(20):
            started = time.monotonic()
            assert service.request("GET", "/api/v1/nothing").body == NOT_FOUND
            assert time.monotonic() - started < QUICK
        # And an idle connection still works.
        idle[0].setblocking(True)
        idle[0].sendall(request)
        assert ReplyReader(idle[0]).next()[2] == NOT_FOUND
    finally:
        for s in idle:
            s.close()
    assert_healthy(service, fds_before=fds)
