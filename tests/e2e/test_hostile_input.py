"""Hostile and careless callers, one table: what each one gets, how soon, and that the service's
resident memory comes back afterwards.

A case is an attack (a function of the running service and the fake broker that returns what the
caller saw as (status, body text)) with the answer it must get and the time it may take. The
service is shared by the whole table, so a case that pinned memory or a thread would also show in
the cases after it and in the memory check at the end.
"""

import json
import select
import socket
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_broker import Reply
from testkit.process_stats import rss_kb
from testkit.service import Service, binary_path, sanitizer_of

RANGE = "start=1611136800000000000&end=1611140400000000000"
MEMORY_SLACK_KB = 50 * 1024  # resident memory after the table, over where it started


# Time limits short enough for a test to wait them out, and a connection cap a test can reach.
TIMEOUT = 1.0
MAX_CONNECTIONS = 20
MAX_REPLY_BYTES = 32 << 20
MAX_QUERIES = 3


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "DruidTimeout": "5",
            "TZ": "UTC", "HttpHeaderTimeout": str(TIMEOUT), "HttpBodyTimeout": str(TIMEOUT),
            "HttpIdleTimeout": str(2 * TIMEOUT), "HttpWriteTimeout": str(TIMEOUT),
            "DruidMaxReplyBytes": str(MAX_REPLY_BYTES),
            "MaxConcurrentQueries": str(MAX_QUERIES)}


@pytest.fixture(scope="module")
def start_rss(service, fake_broker):
    # Warm: connections go to the loop threads in turn, and each thread's first requests set up
    # its allocator heap and its pool of broker connections.
    for _ in range(32):
        service.request("GET", "/api/v1/services/list")
    warm_stack_traces(service, fake_broker)
    rss, deadline = rss_kb(service.process.pid), time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.5)
        before, rss = rss, rss_kb(service.process.pid)
        if rss - before < 256:
            break
    return rss


def warm_stack_traces(service, fake_broker):
    """Has the service write its first stack trace, and waits until it is out. Symbolising the
    first one reads the binary's debug data, which then stays resident (tens of MB with glibc's
    debug files installed; seconds to read under a sanitizer on a busy machine): a memory
    baseline taken before it would count that against whatever the test does next."""
    fake_broker.script(Reply(status=500, body="warming the stack traces"), path="/druid/v2/sql")
    since = len(service.log())
    assert service.request("GET", "/api/v1/services/list").status >= 400
    assert " 0# " in service.request_log(since, timeout=120), "no stack trace written"


def connect(service, timeout=10.0):
    host, port = service.listen.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=timeout)


def read_all(conn):
    received = b""
    try:
        while chunk := conn.recv(65536):
            received += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return received


def raw_exchange(service, data):
    """Sends `data` on a fresh connection and reads until the service closes it; (status, body
    text) of the first reply, or (0, "") when none came."""
    with connect(service) as conn:
        conn.sendall(data)
        return parse_reply(read_all(conn))


def raw(data):
    return lambda service, fake_broker: raw_exchange(service, data)


def plain(status, reason):
    """A refusal as the server writes it: text/plain "<code> <reason>"."""
    return f"{status} {reason}"


def dripping_header(service, fake_broker):
    # One byte every 0.2 s: each arrives well within any per-read limit, the header never ends.
    with connect(service) as conn:
        for byte in b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200:
            try:
                conn.sendall(bytes([byte]))
            except OSError:
                break  # the service has closed the connection
            time.sleep(0.2)
        return parse_reply(read_all(conn))


def unfinished_body(service, fake_broker):
    with connect(service) as conn:
        conn.sendall(b"POST /api/v1/user?email=a%40b.c HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: 100\r\n\r\nonly part of it")
        return parse_reply(read_all(conn))


def idle_keep_alive(service, fake_broker):
    # One request served, then silence: the connection is closed after the idle time.
    with connect(service) as conn:
        conn.sendall(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        first = read_all_of_one_reply(conn)
        rest = read_all(conn)
        return parse_reply(first)[0], rest.decode()


def read_all_of_one_reply(conn):
    received = b""
    while b"\r\n\r\n" not in received:
        received += conn.recv(65536)
    head, _, body = received.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(body) < length:
        body += conn.recv(65536)
    return head + b"\r\n\r\n" + body


# The services list's rows as Druid sends them: a header row, then 20,000 names of 1,000 bytes.
BIG_ROWS = '[["ServiceName"],' + ",".join([f'["{"x" * 1000}"]'] * 20000) + "]\n"


def reader_that_stops_reading(service, fake_broker):
    # A 20 MB reply asked for, never read: the write stalls once the socket buffers are full and
    # the service drops the connection after the write time instead of holding the reply.
    fake_broker.set_default(Reply(body=BIG_ROWS))
    with connect(service) as conn:
        conn.sendall(b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(4 * TIMEOUT)
        received = read_all(conn)
    return parse_reply(received)[0], "cut short" if len(received) < len(BIG_ROWS) else "whole"


def broker_reply_over_the_cap(target):
    # A 40 MB reply against a 32 MiB cap: the exchange ends once the cap is passed.
    def attack(service, fake_broker):
        fake_broker.set_default(Reply(body='[["Name"],["' + "x" * (40 << 20) + '"]]'))
        return get(target)(service, fake_broker)
    return attack


def callers_who_hang_up(service, fake_broker):
    # Callers that close right after sending, against a broker that takes 4 s: each request's
    # work ends when its caller goes, not when the broker answers.
    fake_broker.set_default(Reply(body='[["Name"],["GET /"]]', delay=4))
    since = len(service.log())
    callers = [connect(service) for _ in range(MAX_QUERIES)]
    for i, conn in enumerate(callers):
        conn.sendall(b"GET /api/v1/service/gone%d/operations HTTP/1.1\r\nHost: x\r\n\r\n" % i)
    deadline = time.monotonic() + 3
    while len(fake_broker.requests) < MAX_QUERIES:
        assert time.monotonic() < deadline, "the queries did not reach the broker"
        time.sleep(0.01)
    for conn in callers:
        conn.close()
    deadline = time.monotonic() + 2
    while (ended := service.log()[since:].count("its request was abandoned")) < MAX_QUERIES:
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    return 0, f"{ended} abandoned"


def one_query_over_the_cap(service, fake_broker):
    # The cap's worth of queries held by a slow broker: one more is refused at once, with a
    # Retry-After, and sends nothing; the held ones still get their answers.
    fake_broker.set_default(Reply(body='[["Name"],["GET /"]]', delay=2))
    with ThreadPoolExecutor(MAX_QUERIES) as pool:
        held = [pool.submit(service.request, "GET", f"/api/v1/service/held{i}/operations")
                for i in range(MAX_QUERIES)]
        deadline = time.monotonic() + 5
        while len(fake_broker.requests) < MAX_QUERIES:
            assert time.monotonic() < deadline, "the held queries did not reach the broker"
            time.sleep(0.01)
        refused = service.request("GET", "/api/v1/service/one-more/operations")
        assert refused.header("Retry-After") == "1"
        assert [f.result().status for f in held] == [200] * MAX_QUERIES
    assert not any(b"one-more" in r.body for r in fake_broker.requests)
    return refused.status, refused.body.decode()


def redirect_to(target):
    def attack(service, fake_broker):
        reply = service.request("GET", target)
        return reply.status, reply.header("Location")
    return attack


def broker_time(text):
    # A bucket time from the broker beyond what 64-bit nanoseconds hold, or not in the calendar.
    def attack(service, fake_broker):
        fake_broker.set_default(Reply(body='[{"time":null,"count":null},{"time":"' + text
                                      + '","count":3}]'))
        return get(f"/api/v1/usage?{RANGE}&step=3600")(service, fake_broker)
    return attack


def overview_broker_time(text):
    # A bucket of the service overview whose time the broker sent as text that does not read:
    # the request fails as an undecodable reply does, and the log names the text.
    def attack(service, fake_broker):
        fake_broker.set_default(Reply(body='[{"time":null,"numCalls":null},{"time":"' + text
                                      + '","numCalls":3}]'))
        since = len(service.log())
        answer = get(f"/api/v1/service/overview?{RANGE}&step=60&service=a")(service, fake_broker)
        service.wait_for_log(f'cannot parse "{text}" as RFC 3339 time', since=since)
        return answer
    return attack


def over_the_connection_cap(service, fake_broker):
    # The cap's worth of idle connections: one more is closed at once, unserved; once they go,
    # the next is served. On a service of its own, whose idle time-out no slow moment of a busy
    # machine can reach while the cap is full.
    capped = Service(env={**service.env, "MaxConnections": str(MAX_CONNECTIONS),
                          "HttpIdleTimeout": "60"}).wait_ready()
    try:
        idle = [connect(capped) for _ in range(MAX_CONNECTIONS)]
        try:
            time.sleep(0.2)  # every one accepted
            refused = raw_exchange(capped, b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        finally:
            for conn in idle:
                conn.close()
        deadline = time.monotonic() + 5
        while (served := capped.request("GET", "/api/v1/nothing").status) != 404:
            assert time.monotonic() < deadline
        return refused[0], f"then {served}"
    finally:
        capped.stop()


def unfinished_headers_over_the_budget(service, fake_broker):
    # Connections that each send a 1,000,000-byte header (inside the 1 MiB limit) and never end
    # it: each holds its first 64 KiB outside HttpMaxBufferedBytes, the rest counts against it,
    # and those that would pass it are answered 503 and closed. Resident memory stays within
    # what the budget and those 64 KiB allow, and a normal request is served as before. On a
    # service of its own, whose header time-out outlasts the case.
    sanitizer = sanitizer_of(binary_path())
    # Under a sanitizer only the refusals are checked: there size costs time and says nothing.
    count, budget_mb = (60, 16) if sanitizer else (300, 64)
    budgeted = Service(env={**service.env, "HttpMaxBufferedBytes": str(budget_mb << 20),
                            "HttpHeaderTimeout": "60"}).wait_ready()
    try:
        def normal_ms():
            times = []
            for _ in range(20):
                started = time.monotonic()
                assert budgeted.request("GET", "/api/v1/nothing").status == 404
                times.append(time.monotonic() - started)
            return 1000 * sorted(times)[len(times) // 2]
        before_ms = normal_ms()
        if not sanitizer:
            warm_stack_traces(budgeted, fake_broker)
            fake_broker.clear()  # the case asks the broker nothing: forget the warm-up's query
        start = settled_rss(budgeted)
        header = b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\nX-Big: "
        header += b"a" * (1_000_000 - len(header))
        held = []
        try:
            for _ in range(count):
                conn = connect(budgeted)
                held.append(conn)
                try:
                    conn.sendall(header)
                except OSError:
                    pass  # refused and closed while sending
            rss = settled_rss(budgeted)
            during_ms = normal_ms()
            # A refused connection has its reply (or its end) to read; a held one has nothing.
            refused = [conn for conn in held if select.select([conn], [], [], 0)[0]]
            replies = {parse_reply(read_all(conn)) for conn in refused}
            waiting = count - len(refused)
        finally:
            for conn in held:
                conn.close()
        print(f"{waiting} connections held, {len(refused)} refused; resident memory "
              f"{start} kB before, {rss} kB held; a normal request {before_ms:.2f} ms before, "
              f"{during_ms:.2f} ms meanwhile")
        # The budget's worth of headers is held: the refusals are for the budget, not sooner.
        assert waiting >= budget_mb // 2, f"only {waiting} connections held"
        if not sanitizer:
            assert rss - start < 100 * 1024, f"{rss - start} kB more resident memory"
        assert during_ms < 3 * before_ms + 20, "a normal request is slower meanwhile"
        assert len(replies) == 1, f"refusals: {replies}"
        return replies.pop()
    finally:
        budgeted.stop()


def settled_rss(service):
    """Resident memory once it holds still (the service reads what arrived)."""
    rss, deadline = rss_kb(service.process.pid), time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.2)
        before, rss = rss, rss_kb(service.process.pid)
        if abs(rss - before) < 256:
            break
    return rss


def parse_reply(received):
    if not received.startswith(b"HTTP/1."):
        return 0, ""
    head, _, body = received.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body.decode("utf-8", "replace")


def get(target, headers=None):
    """An ordinary GET through the suite's client."""
    def attack(service, fake_broker):
        reply = service.request("GET", target, headers=headers)
        return reply.status, reply.body.decode("utf-8", "replace")
    return attack


def tag_conditions_sent_and_logged_bounded(count):
    # The body of `count` tag conditions, which nest a level deeper each: what the broker gets and
    # what the log holds for the request stay within 16 KiB plus 16 times its target (indented,
    # 100 conditions took 381 KB of each), and the body is logged exactly as it is sent.
    def attack(service, fake_broker):
        target = f"/api/v1/spans?{RANGE}&tags=[" + ",".join(
            f'{{"key":"k{i}","value":"v{i}","operator":"equals"}}' for i in range(count)) + "]"
        bound = 16384 + 16 * len(target)
        since = len(service.log())
        reply = service.request("GET", target)
        logged = service.request_log(since)
        (sent,) = fake_broker.requests
        assert len(sent.body) <= bound, f"{len(sent.body)} bytes sent"
        assert len(logged.encode()) <= bound, f"{len(logged.encode())} bytes logged"
        assert sent.target == "/druid/v2", "a body too long to indent asks for no ?pretty"
        assert f"\t{sent.text()}\n" in logged, "the body is logged as it is sent"
        return reply.status, reply.body.decode()
    return attack


def broker_error_body_logged_bounded(service, fake_broker):
    # A broker error of 1 MB: the log entry that carries it in its `error` field holds at most
    # LogMaxEntryBytes (its default) of it, cut with the marker.
    fake_broker.set_default(Reply(status=500, body='{"error":"' + "e" * (1 << 20) + '"}'))
    since = len(service.log())
    reply = service.request("GET", "/api/v1/traces/a")
    logged = service.request_log(since)
    entry = max(logged.split("\n"), key=len)  # the error's line: its stack trace follows it
    assert len(entry.encode()) <= 65536 + 256, f"{len(entry.encode())} bytes in the entry"
    return reply.status, entry[entry.rfind("\u2026"):]


def tag_values_without_regex(q):
    # The statement the broker gets holds the conditions that read, and no regular expression.
    def attack(service, fake_broker):
        reply = service.request(
            "GET", "/tempo/api/v2/search/tag/name/values?q=" + urllib.parse.quote(q, safe=""))
        (sent,) = fake_broker.requests
        statement = sent.json()["query"]
        assert "Kind = '2'" in statement and "REGEXP" not in statement, statement
        return reply.status, reply.body.decode()
    return attack


@dataclass
class Hostile:
    id: str
    attack: Callable
    status: int
    body: str  # the exact body text the caller gets
    within: float  # seconds
    broker_asked: bool = False  # whether the broker may see a query


NOT_FOUND = "404 page not found\n"
LONG_SEGMENT = "a" * 60000

CASES: list[Hostile] = [
    # Route matching: a long path variable is matched in one pass, not copied per length tried.
    Hostile("60 KB path variable", get(f"/api/v1/service/{LONG_SEGMENT}/nothing"), 404, NOT_FOUND,
            within=1),
    Hostile("target over 64 KiB", raw(b"GET /" + b"a" * 65536 + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            414, plain(414, "URI Too Long"), within=1),
    # A body over 1 MiB is refused once its length is read, before the body is.
    Hostile("body over 1 MiB", raw(b"POST /api/v1/user?email=a%40b.c HTTP/1.1\r\nHost: x\r\n"
                                   b"Content-Length: 1048577\r\n\r\n"), 413,
            plain(413, "Payload Too Large"), within=1),
    # Header fields: at most 100.
    Hostile("101 header fields", raw(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n"
                                     + b"".join(b"X-%d: v\r\n" % i for i in range(100)) + b"\r\n"),
            431, plain(431, "Request Header Fields Too Large"), within=1),
    # Framing: a body whose end a proxy and this server could see in different places, and a
    # request whose host is missing or ambiguous.
    Hostile("chunked, gzip", raw(b"POST /api/v1/user?email=a%40b.c HTTP/1.1\r\nHost: x\r\n"
                                 b"Transfer-Encoding: chunked, gzip\r\n\r\n"
                                 b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\n\r\n"),
            400, plain(400, "Bad Request"), within=1),
    Hostile("HTTP/1.1 without Host", raw(b"GET /api/v1/services/list HTTP/1.1\r\n\r\n"), 400,
            plain(400, "Bad Request"), within=1),
    Hostile("two Host fields", raw(b"GET /api/v1/services/list HTTP/1.1\r\nHost: a\r\n"
                                   b"Host: b\r\n\r\n"), 400, plain(400, "Bad Request"), within=1),
    # Time limits: a header that never ends, a body that never comes, an idle kept-alive
    # connection, and a caller that stops reading its reply.
    Hostile("header sent a byte at a time", dripping_header, 0, "", within=TIMEOUT + 2),
    Hostile("body that never comes", unfinished_body, 0, "", within=TIMEOUT + 2),
    Hostile("idle keep-alive connection", idle_keep_alive, 404, "", within=2 * TIMEOUT + 2),
    Hostile("reply never read", reader_that_stops_reading, 200, "cut short", within=4 * TIMEOUT + 3,
            broker_asked=True),
    # Druid replies: a cap on what one exchange may bring in, whatever its route.
    Hostile("SQL reply over DruidMaxReplyBytes",
            broker_reply_over_the_cap("/api/v1/service/a/operations"), 400,
            error_envelope("Something went wrong in druid query").decode(), within=5,
            broker_asked=True),
    Hostile("native reply over DruidMaxReplyBytes", broker_reply_over_the_cap("/api/v1/traces/a"),
            400, error_envelope(f"Druid reply exceeds DruidMaxReplyBytes ({MAX_REPLY_BYTES} bytes)")
            .decode(), within=5, broker_asked=True),
    # Work per request: a series of at most 100,000 buckets, and a cap on queries in flight.
    Hostile("a million one-minute buckets",
            get("/api/v1/service/overview?start=0&end=60000000000000000&step=60&service=a"), 400,
            error_envelope("Too many buckets").decode(), within=1),
    # A caller that leaves takes its Druid exchange with it (and frees its place under the cap).
    Hostile("callers hanging up mid-query", callers_who_hang_up, 0, f"{MAX_QUERIES} abandoned",
            within=3.5, broker_asked=True),
    Hostile("one query over MaxConcurrentQueries", one_query_over_the_cap, 503,
            error_envelope("Too many queries in flight", code=503).decode(), within=4,
            broker_asked=True),
    # A redirect never leads off the site: "/\\host" is "//host" to a browser.
    Hostile("backslash in a redirect", redirect_to("/\\evil.example//"), 301, "/%5Cevil.example/",
            within=1),
    # Times from the broker that 64-bit nanoseconds cannot hold, or that no calendar has, read
    # as times that are not RFC 3339 text: no overflow, no rolled-over date.
    Hostile("bucket time in the year 9999", broker_time("9999-12-31T00:00:00.000Z"), 200,
            '[{"timestamp":0,"count":3}]', within=1, broker_asked=True),
    Hostile("bucket time on February 30", broker_time("2021-02-30T00:00:00.000Z"), 200,
            '[{"timestamp":0,"count":3}]', within=1, broker_asked=True),
    # Connections: a cap, so idle callers cannot take every descriptor.
    Hostile("one connection over the cap", over_the_connection_cap, 0, "then 404", within=8),
    # Sign-up: an address of tens of kilobytes (the most a request target may carry) is refused
    # at once, not relayed; a line feed would let the caller write lines into the chat message.
    Hostile("60 KB email", raw(b"POST /api/v1/user?email=" + b"a" * 60000 + b"%40example.com"
                               b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            400, error_envelope("Email param is not valid").decode(), within=2),
    Hostile("email with a line feed", raw(b"POST /api/v1/user?email=a%0Ab%40example.com HTTP/1.1"
                                          b"\r\nHost: x\r\nConnection: close\r\n\r\n"),
            400, error_envelope("Email param is not valid").decode(), within=2),
    # Tag conditions: each nests the Druid filter a level deeper, so the body grows with the
    # square of their number; past 100 the search is refused before any query is built. JSON's
    # punctuation is sent unescaped, which keeps 1,000 conditions under the target limit.
    Hostile("1,000 tag conditions",
            get(f"/api/v1/spans?{RANGE}&tags=[" + ",".join(
                f'{{"key":"k{i}","value":"v{i}","operator":"equals"}}' for i in range(1000)) + "]"),
            400, error_envelope("Too many tag conditions").decode(), within=2),
    Hostile("100 tag conditions",
            get(f"/api/v1/spans?{RANGE}&tags=[" + ",".join(
                f'{{"key":"k{i}","value":"v{i}","operator":"equals"}}' for i in range(100)) + "]"),
            200, "[]", within=5, broker_asked=True),
    # Unfinished requests together hold at most HttpMaxBufferedBytes beyond 64 KiB each: 300
    # connections with a 1 MB header each pinned 309 MB before; with a 64 MiB budget about 70 are
    # held and the rest refused, and resident memory grows by under 100 MB (about 68).
    Hostile("unfinished 1 MB headers over HttpMaxBufferedBytes",
            unfinished_headers_over_the_budget, 503, plain(503, "Service Unavailable"), within=15),
    # A folded line (obs-fold) makes a proxy and this server read the fields apart: the folded
    # Transfer-Encoding was taken as chunked and the request after it answered.
    Hostile("folded Transfer-Encoding", raw(b"POST /api/v1/user?email=a%40b.c HTTP/1.1\r\n"
                                            b"Host: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
                                            b"0\r\n\r\n"
                                            b"GET /api/v1/services/list HTTP/1.1\r\nHost: x\r\n\r\n"),
            400, plain(400, "Bad Request"), within=1),
    # Found beside them: a field over 64 KiB (inside the 1 MiB header limit), which Beast's fields
    # cannot hold, failed the connection's event-loop task (an error line and a stack trace each,
    # no reply).
    Hostile("70 KB header field", raw(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nX-A: "
                                      + b"b" * 70000 + b"\r\n\r\n"),
            431, plain(431, "Request Header Fields Too Large"), within=1),
    # Log and broker amplification: the body of the most tag conditions allowed, sent and logged.
    Hostile("100 tag conditions, sent and logged", tag_conditions_sent_and_logged_bounded(100),
            200, "[]", within=5, broker_asked=True),
    # Of the error text's 1,048,619 bytes as written (its quotes escaped), 65,536 are kept.
    Hostile("1 MB broker error in the log", broker_error_body_logged_bounded, 400,
            "\u2026 (983083 bytes cut)\"}", within=5, broker_asked=True),
    # A service overview bucket whose time does not read fails the request (it was
    # answered 200 with the bucket at timestamp 0), as the native routes fail it.
    Hostile("overview bucket time on February 30",
            overview_broker_time("2021-02-30T10:00:00.000Z"), 400,
            error_envelope("Error in unmarshalling response from druid").decode(), within=1,
            broker_asked=True),
    # The Druid client (helpers at the end of the file). A chunk extension or trailer
    # section that never ends is cut off at once, with what the broker could push meanwhile
    # bounded by socket buffers (it pushed 1.3 GB in 5 s, and the service held 2 GB, before).
    Hostile("endless chunk extension", lambda s, b: endless_framing(s, b, "endless-extension"),
            400, error_envelope(f"Druid reply exceeds DruidMaxReplyBytes ({MAX_REPLY_BYTES} "
                                "bytes)").decode() + "; the broker pushed under 16 MiB",
            within=1.5, broker_asked=True),
    Hostile("endless chunk trailers", lambda s, b: endless_framing(s, b, "endless-trailers"),
            400, error_envelope(f"Druid reply exceeds DruidMaxReplyBytes ({MAX_REPLY_BYTES} "
                                "bytes)").decode() + "; the broker pushed under 16 MiB",
            within=1.5, broker_asked=True),
    # With DruidQueryContext, a stray reply 2 ms after each real one is never handed to the next
    # caller on that connection (about half of them got the previous caller's rows before).
    Hostile("a stray reply after each one", lambda s, b: stray_replies(s, b), 0,
            "0 of 20 answers wrong", within=8, broker_asked=True),
    # A broker (or balancer) closing each reused connection as the request arrives: the request
    # goes once more on a fresh one (half of them failed before).
    Hostile("broker closing each reused connection", lambda s, b: closing_reused(s, b), 0,
            "0 of 20 failed", within=5, broker_asked=True),
    # Credentials for a secured Druid: sent as basic authentication, never shown; a 401 fails the
    # route as any Druid error, and the log says which setting to check.
    Hostile("Druid answering 401 to the credentials", lambda s, b: refused_credentials(s, b),
            400, error_envelope("Something went wrong in druid query").decode(), within=5,
            broker_asked=True),
    # /tempo: a tag name that may hold "/" is matched against the rest of the path; 30,000
    # slashes and no "/values" after them are still one cheap pass per length tried.
    Hostile("/tempo tag of 30,000 slashes", get("/tempo/api/v2/search/tag/" + "a/" * 30000 + "x"),
            404, NOT_FOUND, within=1),
    # /tempo TraceQL: its text is bounded by the request target (128 KiB cannot arrive); 2,000
    # conditions under one filter are one statement built in linear time, nesting past 64 levels
    # is refused before the parser's recursion goes deeper, and a regular expression that Druid's
    # backtracking engine could match for hours (twelve `.*` wedged both processing threads of a
    # real historical past every time-out, as one value's match cannot be interrupted) is refused
    # before any query.
    Hostile("TraceQL of 2,000 conditions", get("/tempo/api/search?q=" + urllib.parse.quote(
        "{" + " || ".join(f'span.k{i}="v"' for i in range(2000)) + "}", safe="")),
            200, '{"traces":[]}', within=2, broker_asked=True),
    Hostile("TraceQL nested 20,000 deep", get("/tempo/api/search?q=%7B" + "(" * 20000), 400,
            "invalid TraceQL query: parse error at line 1, col 65: query nested too deeply\n",
            within=1),
    Hostile("TraceQL regex of twelve .*", get("/tempo/api/search?q=" + urllib.parse.quote(
        '{span.http.url=~"' + ".*" * 12 + 'z"}', safe="")), 400,
            "unsupported TraceQL: more than 3 unbounded repetitions in a regular expression at "
            "line 1, col 17\n", within=1),
    # As a tag-values `q`, such a condition is left out like any that does not read.
    Hostile("TraceQL regex of a repeated repetition in a tag-values q",
            tag_values_without_regex('{kind=server && name=~"(.*x){5}z"}'), 200,
            '{"tagValues":[]}', within=1, broker_asked=True),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_hostile_caller_gets_its_answer_in_time(service, fake_broker, start_rss, case):
    fake_broker.clear()
    fake_broker.set_default(Reply(body="[]"))
    started = time.monotonic()
    status, body = case.attack(service, fake_broker)
    took = time.monotonic() - started
    assert (status, body) == (case.status, case.body)
    assert took < case.within, f"answered after {took:.2f} s"
    if not case.broker_asked:
        assert fake_broker.requests == []
    assert service.process.poll() is None, "the service died"


def test_resident_memory_returns_after_the_table(service, start_rss):
    if sanitizer_of(binary_path()):
        # A sanitizer runtime keeps freed memory (AddressSanitizer's quarantine holds 256 MB) to
        # catch uses after free: resident memory says nothing of the service's own there.
        pytest.skip("resident memory is measured on the plain build")
    # The loop threads keep the memory of their last big requests for the next ones, and give
    # it back once 10 s pass without one.
    deadline = time.monotonic() + 15
    while (rss := rss_kb(service.process.pid)) > start_rss + MEMORY_SLACK_KB:
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    print(f"resident memory: {start_rss} kB before the table, {rss} kB after")
    assert rss <= start_rss + MEMORY_SLACK_KB, f"{rss} kB after the table, {start_rss} kB before"


def test_a_caller_hanging_up_has_its_query_cancelled_at_druid(start_service, fake_broker):
    # With DruidQueryContext the body names its query, and the service asks Druid to drop the
    # query of a caller that left: closing the broker connection alone does not stop it there.
    fake_broker.clear()
    fake_broker.set_default(Reply(body='[["Name"],["GET /"]]', delay=4))
    s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
                           "DruidQueryContext": "true", "DruidTimeout": "10"}).wait_ready()
    with connect(s) as conn:
        conn.sendall(b"GET /api/v1/service/gone/operations HTTP/1.1\r\nHost: x\r\n\r\n")
        deadline = time.monotonic() + 3
        while not fake_broker.requests:
            assert time.monotonic() < deadline, "the query did not reach the broker"
            time.sleep(0.01)
    deadline = time.monotonic() + 2
    while len(fake_broker.requests) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    query, cancel = fake_broker.requests
    context = json.loads(query.body)["context"]
    assert context["timeout"] == 10000
    assert (cancel.method, cancel.target) == ("DELETE", "/druid/v2/sql/" + context["sqlQueryId"])


# ---- The Druid client: helpers of the rows above ------------------------------------------

STRAY_REQUESTS = 20  # as in its row
REUSED_REQUESTS = 20  # as in its row
DRUID_PASSWORD = "pw-Never-Shown-7f3a"


def endless_framing(service, fake_broker, action):
    fake_broker.set_default(Reply(action=action))
    status, body = get("/api/v1/traces/a")(service, fake_broker)
    time.sleep(0.2)  # the broker's last write fails once the service has closed
    pushed = fake_broker.streamed
    return status, body + ("; the broker pushed under 16 MiB" if pushed < 16 << 20 else
                           f"; the broker pushed {pushed} bytes")


def answers_on_one_connection(service, targets):
    """Sends each target in turn on one kept-alive connection: (status, body) of each."""
    conn = service.connection(timeout=10)
    try:
        replies = []
        for target in targets:
            conn.request("GET", target)
            reply = conn.getresponse()
            replies.append((reply.status, reply.read().decode()))
        return replies
    finally:
        conn.close()


def stray_replies(service, fake_broker):
    s = Service(env={**service.env, "DruidQueryContext": "true"}).wait_ready()
    try:
        names = [f"svc-{i:02}" for i in range(STRAY_REQUESTS)]
        for name in names:
            # Twice: a resend of this query gets its own rows too.
            rows = Reply(body=f'[["Name"],["op-{name}"]]')
            fake_broker.script(rows, rows, match=f"'{name}'")
        fake_broker.stray_delay = 0.002
        replies = answers_on_one_connection(s, [f"/api/v1/service/{n}/operations" for n in names])
        wrong = sum(reply != (200, f'["op-{n}"]') for n, reply in zip(names, replies))
        return 0, f"{wrong} of {STRAY_REQUESTS} answers wrong"
    finally:
        s.stop()


def resent_count(service):
    metrics = service.request("GET", "/metrics").body.decode()
    return sum(float(line.rsplit(" ", 1)[1]) for line in metrics.splitlines()
               if line.startswith("query_service_druid_exchanges_total{")
               and 'outcome="resent"' in line)


def closing_reused(service, fake_broker):
    fake_broker.set_default(Reply(body='[["Name"],["GET /"]]'))
    fake_broker.close_reused = True
    before = resent_count(service)
    replies = answers_on_one_connection(
        service, [f"/api/v1/service/s{i}/operations" for i in range(REUSED_REQUESTS)])
    assert resent_count(service) - before >= REUSED_REQUESTS - 1, "each resend is counted"
    failed = sum(reply != (200, '["GET /"]') for reply in replies)
    return 0, f"{failed} of {REUSED_REQUESTS} failed"


def refused_credentials(service, fake_broker):
    fake_broker.set_default(Reply(status=401, body='{"error":"Unauthorized"}'))
    s = Service(env={**service.env, "DruidUser": "reader",
                     "DruidPassword": DRUID_PASSWORD}).wait_ready()
    try:
        reply = s.request("GET", "/api/v1/services/list")
        sent = [r.header("Authorization") for r in fake_broker.requests]
        assert sent and set(sent) == {"Basic cmVhZGVyOnB3LU5ldmVyLVNob3duLTdmM2E="}, sent
        # An entry with a stack trace is written by the logger's own thread, a moment later (the
        # first one once the debug data is read: seconds under a sanitizer on a busy machine).
        deadline = time.monotonic() + 60
        while "check the settings DruidUser" not in s.log():
            assert time.monotonic() < deadline, s.log()
            time.sleep(0.05)
        log = s.log() + s.request("GET", "/metrics").body.decode()
        assert log.count("credentials travel in the clear") == 1, log
        assert DRUID_PASSWORD not in log
        return reply.status, reply.body.decode()
    finally:
        s.stop()


@pytest.mark.parametrize("user, password, complaint", [
    ("reader", "", '"missing": "DruidPassword"'),
    ("", DRUID_PASSWORD, '"missing": "DruidUser"'),
], ids=["no password", "no user"])
def test_half_of_the_druid_credentials_sends_none_and_says_which_is_missing(
        start_service, fake_broker, user, password, complaint):
    s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans",
                           "DruidUser": user, "DruidPassword": password}).wait_ready()
    assert s.request("GET", "/api/v1/services/list").status == 200
    assert [r.header("Authorization") for r in fake_broker.requests] == [None]
    lines = [line for line in s.log().splitlines() if "Druid credentials incomplete" in line]
    assert len(lines) == 1 and complaint in lines[0], s.log()
    assert "in the clear" not in s.log()
