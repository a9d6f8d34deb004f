"""A scripted stand-in for the Druid broker, for end-to-end tests and benchmarks.

BrokerServer listens on 127.0.0.1 (an ephemeral port unless given one) and speaks HTTP/1.1 with
keep-alive. It records every request (method, target with its query, headers, body) and answers
each with the first scripted reply that fits it, or with the default reply when none does.

A reply is a Reply or a dict with the same keys:
  status   200
  reason   None: the standard phrase; "": no phrase at all ("HTTP/1.1 500"); else sent as given
  body     str or bytes, "[]" by default
  headers  extra headers {name: value}; Content-Type is application/json unless given here
  delay    seconds to wait before answering (stop() releases a waiting reply at once); a client
           that has closed the connection meanwhile gets nothing
  action   None: answer; "drop": close the connection without answering (a request that came
           on a kept-alive connection is dropped again when the client sends it once more on a
           fresh one, as it does: a broker that drops a query drops it each time); "cut":
           announce a Content-Length larger than the body sent, then close; "reset": send the
           head and half of the body, then reset the connection; "endless-extension" and
           "endless-trailers": a chunked 200 whose chunk extension, or trailer section, never
           ends (sent until the client closes, at most 10 s; `streamed` counts the bytes)

Like Druid, a reply names the query it answers: X-Druid-Query-Id on a 200 or 504 of the native
endpoint, and X-Druid-Query-Id with X-Druid-SQL-Query-Id on every SQL reply, with the id of the
body's context (queryId, sqlQueryId) or a fresh one; the native endpoint's other errors (a body
it could not read) name none. A header given in `headers` takes their place; None leaves it out.
With `stray_delay` set (seconds), every Druid reply is followed that much later by a copy of
itself that nobody asked for. With `close_reused`, a request that arrives on a kept-alive
connection is dropped unanswered.

Like Druid, replies on /druid/v2/sql come chunked (Transfer-Encoding: chunked) unless they carry
an action; every other reply comes with a Content-Length.

Scripted replies are used once each, in order. script(..., path=, match=) narrows them to
requests whose path (without the query: "/druid/v2/sql" or "/druid/v2") is `path` and whose
body contains `match`, so that concurrent tests can script replies of their own.

In-process use (pytest: the `fake_broker` fixture in fixtures_broker.py):
    broker = BrokerServer().start()
    broker.script(Reply(status=500, body='{"error":"x"}'), path="/druid/v2/sql")
    ... broker.url, broker.requests ...
    broker.stop()

As a program (benchmarks, other languages' tests):
  python3 fake_broker.py [--port N] [--script FILE] [--exit-on-stdin-eof]
prints "PORT <n>", then serves until SIGINT/SIGTERM (or the end of standard input). FILE holds a
script, {"default": {reply}, "replies": [{reply}, ...], "path": ..., "match": ...}, where a
reply may carry its own "path" and "match". A control API on the same port, never recorded:
  POST /_broker/script    a script, added to the current one
  GET  /_broker/requests  the records so far, as a JSON list
  POST /_broker/clear     forget the records, the script and the default reply
"""

import argparse
import http
import json
import select
import signal
import socket
import struct
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PREFIX = "/_broker/"
# Druid's health endpoint, which the service probes in the background for its readiness: answered
# from `healthy` and kept out of the records, so that the probes never show among a test's queries.
HEALTH_PATH = "/status/health"
ACTIONS = (None, "drop", "cut", "reset", "endless-extension", "endless-trailers")
ID_HEADERS = ("X-Druid-Query-Id", "X-Druid-SQL-Query-Id")


@dataclass
class Reply:
    status: int = 200
    reason: str | None = None
    body: str | bytes = "[]"
    headers: dict = field(default_factory=dict)
    delay: float = 0
    action: str | None = None

    def __post_init__(self):
        if self.action not in ACTIONS:
            raise ValueError(f"unknown action {self.action!r}; one of {ACTIONS}")

    @classmethod
    def of(cls, reply):
        if isinstance(reply, Reply):
            return reply
        return cls(**reply)

    def body_bytes(self):
        return self.body.encode() if isinstance(self.body, str) else bytes(self.body)

    def status_line(self):
        reason = self.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = ""
        return f"HTTP/1.1 {self.status} {reason}" if reason else f"HTTP/1.1 {self.status}"


@dataclass
class Recorded:
    method: str
    target: str  # path and query, exactly as sent
    headers: list  # (name, value) pairs, in order
    body: bytes
    reused: bool = False  # it came on a connection that had carried a request before

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""

    def header(self, name):
        """First value of a header (names without regard to case), or None."""
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)

    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def as_dict(self):
        return {"method": self.method, "target": self.target,
                "headers": [list(h) for h in self.headers], "body": self.text()}


@dataclass
class _Entry:
    reply: Reply
    path: str | None
    match: str | None

    def fits(self, request):
        if self.path is not None and request.path != self.path:
            return False
        return self.match is None or self.match.encode() in request.body


class BrokerServer:
    def __init__(self, host="127.0.0.1", port=0):
        self._lock = threading.Lock()
        self._records = []
        self._script = []
        self._default = Reply()
        self._release = threading.Event()
        self.healthy = True
        self._connections = set()
        self.stray_delay = None
        self.close_reused = False
        self.streamed = 0
        self._redrop = []  # bodies of dropped requests whose resends are dropped too

        class Handler(_Handler):
            broker = self

        self._httpd = ThreadingHTTPServer((host, port), Handler)
        self._httpd.daemon_threads = True
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        # A short poll keeps stop() quick; tests start and stop many brokers.
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        # Kept-alive connections would otherwise outlive the broker in a client's pool.
        with self._lock:
            connections = list(self._connections)
        for c in connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, *replies, path=None, match=None):
        """Appends replies for the next requests that fit `path` and `match`."""
        entries = [_Entry(Reply.of(r), path, match) for r in replies]
        with self._lock:
            self._script.extend(entries)

    def set_default(self, reply):
        with self._lock:
            self._default = Reply.of(reply)

    def load(self, plan):
        """Adds a script: {"default": reply, "replies": [reply, ...], "path": ...,
        "match": ...}; a reply may carry its own "path" and "match"."""
        for entry in plan.get("replies", []):
            entry = dict(entry)
            path = entry.pop("path", plan.get("path"))
            match = entry.pop("match", plan.get("match"))
            self.script(entry, path=path, match=match)
        if "default" in plan:
            self.set_default(plan["default"])

    def clear(self):
        """Forgets the records, the script and the default reply."""
        with self._lock:
            self._records.clear()
            self._script.clear()
            self._redrop.clear()
            self.stray_delay = None
            self.close_reused = False
            self.streamed = 0
            self._default = Reply()

    @property
    def requests(self):
        """Every request so far (control requests excluded), oldest first."""
        with self._lock:
            return list(self._records)

    def _take(self, request):
        with self._lock:
            self._records.append(request)
            if self.close_reused and request.reused:
                return Reply(action="drop")
            if self.is_resend_of_a_drop(request):
                return Reply(action="drop")
            for i, entry in enumerate(self._script):
                if entry.fits(request):
                    reply = self._script.pop(i).reply
                    self.note_drop(request, reply)
                    return reply
            return self._default

    def note_drop(self, request, reply):
        """Called under the lock with the reply taken for a request: a drop on a kept-alive
        connection draws a resend of the same body on a fresh one, which is dropped too."""
        if reply.action == "drop" and request.reused:
            self._redrop.append(request.body)

    def is_resend_of_a_drop(self, request):
        if not request.reused and request.body in self._redrop:
            self._redrop.remove(request.body)
            return True
        return False

    def _client_left(self, request):
        """Called when a delayed reply finds that its client has closed the connection: the
        reply is not sent. A subclass may count these."""

    def _control(self, method, path, body):
        """Answers a control request: (status, JSON-able reply)."""
        if method == "GET" and path == CONTROL_PREFIX + "requests":
            return 200, [r.as_dict() for r in self.requests]
        if method == "POST" and path == CONTROL_PREFIX + "clear":
            self.clear()
            return 200, {}
        if method == "POST" and path == CONTROL_PREFIX + "script":
            try:
                self.load(json.loads(body or b"{}"))
            except (ValueError, TypeError, AttributeError) as e:
                return 400, {"error": str(e)}
            return 200, {}
        return 404, {"error": "unknown control request"}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    broker = None  # set on the subclass each BrokerServer makes

    def setup(self):
        super().setup()
        self.served = 0  # requests answered on this connection so far
        with self.broker._lock:
            self.broker._connections.add(self.connection)

    def finish(self):
        with self.broker._lock:
            self.broker._connections.discard(self.connection)
        super().finish()

    def log_message(self, *args):
        pass  # a test's output stays its own

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        body = self._read_body()
        reused, self.served = self.served > 0, self.served + 1
        # self.path has a leading "//" folded to "/"; the request line keeps the target as sent.
        target = self.requestline.split(" ")[1]
        if self.command == "GET" and target == HEALTH_PATH:
            self._write(Reply(body="true") if self.broker.healthy else
                        Reply(status=503, body='{"error":"not ready"}'))
            return
        if target.startswith(CONTROL_PREFIX):
            status, answer = self.broker._control(self.command, target.split("?", 1)[0], body)
            self._write(Reply(status=status, body=json.dumps(answer)))
            return
        request = Recorded(self.command, target, list(self.headers.items()), body, reused)
        reply = self.broker._take(request)
        if reply.delay and self.broker._release.wait(reply.delay):
            self.close_connection = True  # stopping: a waiting reply is never sent
            return
        if reply.delay and self._client_left():
            self.broker._client_left(request)
            self.close_connection = True
            return
        if reply.action == "drop":
            self.close_connection = True
            return
        if reply.action in ("endless-extension", "endless-trailers"):
            self._endless(reply.action)
            return
        headers = self._id_headers(request, reply)
        sql = request.path == "/druid/v2/sql"
        self._write(reply, chunked=sql and reply.action is None, extra=headers)
        if self.broker.stray_delay is not None and reply.action is None and \
                request.path.startswith("/druid/v2"):
            time.sleep(self.broker.stray_delay)
            self._write(reply, chunked=sql, extra=headers)

    @staticmethod
    def _id_headers(request, reply):
        given = {k.lower(): v for k, v in reply.headers.items()}
        sql = request.path == "/druid/v2/sql"
        if not request.path.startswith("/druid/v2") or request.method != "POST":
            return {}
        try:
            context = json.loads(request.body).get("context") or {}
        except (ValueError, AttributeError):
            context = None
        names = ()
        if context is not None and (sql or reply.status in (200, 504)):
            names = ID_HEADERS if sql else ID_HEADERS[:1]
        query_id = (context or {}).get("sqlQueryId" if sql else "queryId") or str(uuid.uuid4())
        headers = {name: query_id for name in names if name.lower() not in given}
        # A scripted header of these names stands in for Druid's; None leaves it out.
        headers.update({k: v for k, v in reply.headers.items()
                        if k.lower() in (h.lower() for h in ID_HEADERS) and v is not None})
        return headers

    def _endless(self, action):
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        if action == "endless-extension":
            head += b"5;"
            piece = b"a" * 65536
        else:
            head += b"2\r\n[]\r\n0\r\n"
            piece = b"".join(b"X-Trailer-%d: %s\r\n" % (i, b"v" * 50) for i in range(1000))
        self.close_connection = True
        ends = time.monotonic() + 10
        try:
            self.wfile.write(head)
            while time.monotonic() < ends and not self.broker._release.is_set():
                self.wfile.write(piece)
                with self.broker._lock:
                    self.broker.streamed += len(piece)
        except OSError:
            pass

    def _client_left(self):
        """Whether the client closed its end while the reply waited (it gave up on the
        exchange): it sends nothing more before a reply, so a readable socket means the end."""
        try:
            if not select.select([self.connection], [], [], 0)[0]:
                return False
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _write(self, reply, chunked=False, extra=None):
        payload = reply.body_bytes()
        headers = {"Content-Type": "application/json",
                   **{k: v for k, v in reply.headers.items()
                      if k.lower() not in (h.lower() for h in ID_HEADERS)},
                   **(extra or {})}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
            payload = (b"%x\r\n%s\r\n" % (len(payload), payload) if payload else b"") + b"0\r\n\r\n"
        else:
            headers["Content-Length"] = str(len(payload) + (100 if reply.action == "cut" else 0))
        head = reply.status_line() + "\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        try:
            if reply.action == "reset":
                self.wfile.write(head.encode() + payload[:len(payload) // 2])
                self.wfile.flush()
                # A zero linger time makes close() send RST instead of FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                return
            self.wfile.write(head.encode() + payload)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        if reply.action == "cut":
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = _serve


def main(argv=None):
    parser = argparse.ArgumentParser(description="Scripted fake Druid broker.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", help="JSON file holding a script (see above)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="also stop when standard input closes (for a parent process)")
    args = parser.parse_args(argv)

    broker = BrokerServer(port=args.port)
    if args.script:
        with open(args.script) as f:
            broker.load(json.load(f))
    broker.start()
    print(f"PORT {broker.port}", flush=True)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    while not done.wait(0.5):
        pass
    broker.stop()


if __name__ == "__main__":
    main()
