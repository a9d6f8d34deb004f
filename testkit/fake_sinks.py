"""Local stand-ins for the analytics ingestion service and the chat Bot API, for tests.

A SinkServer listens on 127.0.0.1 and records
  POST /batch/                     the JSON body, gunzipped when it came compressed;
  GET  /bot<token>/sendMessage     the token and the decoded chat_id and text.
Each request takes the next scripted action, then the default one:
  "ok"                              200 with the service's usual success body
  "refuse"                          500
  {"status": N, "retry_after": S}   status N; S (optional) as Retry-After header and, for the
                                    chat, as parameters.retry_after in the body
  "hang"                            read the request, answer nothing until the sink stops
  "reset"                           read the request, then reset the connection

In-process use: see tests/e2e/fixtures_sinks.py. As a subprocess (for the browser test):
  python3 fake_sinks.py     prints "PORT <n>", serves until its standard input closes,
with a control API on the same port:
  POST /_sink/script    {"actions": [...], "default": "ok"}   (both keys optional)
  GET  /_sink/requests  the records so far, as a JSON list
  POST /_sink/clear     forget the records

The sink never prints a request: chat paths hold the bot token, batch bodies the project key.
"""

import gzip
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HANG_LIMIT_SECONDS = 120  # a hung request is released at stop(), or after this at the latest


class SinkServer:
    def __init__(self, host="127.0.0.1", port=0):
        self._lock = threading.Condition()
        self._records = []
        self._script = []
        self._default = "ok"
        self._release = threading.Event()
        sink = self

        class Handler(_Handler):
            pass

        Handler.sink = sink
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
        # A short poll keeps stop() quick; tests start and stop many sinks.
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def script(self, actions=(), default=None):
        """Actions for the next requests, in order; `default` for every request after them."""
        with self._lock:
            self._script = list(actions)
            if default is not None:
                self._default = default

    def clear(self):
        with self._lock:
            self._records.clear()

    def records(self, kind=None):
        with self._lock:
            return [r for r in self._records if kind is None or r["kind"] == kind]

    def batches(self):
        """Decoded bodies of every POST /batch/, in arrival order."""
        return [r["body"] for r in self.records("batch")]

    def chat_messages(self):
        """{"token", "chat_id", "text"} of every sendMessage call, in arrival order."""
        return [{k: r[k] for k in ("token", "chat_id", "text")} for r in self.records("chat")]

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(records) holds; returns the records, or raises on timeout."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(list(self._records)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"sink: condition not met in {timeout}s; "
                                       f"{len(self._records)} requests recorded")
                self._lock.wait(left)
            return list(self._records)

    def wait_for_count(self, kind, n, timeout=10.0):
        return [r for r in self.wait_for(lambda rs: sum(r["kind"] == kind for r in rs) >= n,
                                         timeout) if r["kind"] == kind]

    # -- used by the handler --

    def _next_action(self):
        with self._lock:
            return self._script.pop(0) if self._script else self._default

    def _record(self, record):
        with self._lock:
            self._records.append(record)
            self._lock.notify_all()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sink = None

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # request lines carry the bot token

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method):
        url = urllib.parse.urlsplit(self.path)
        raw = self._read_body()
        if url.path.startswith("/_sink/"):
            return self._control(method, url.path, raw)

        record = {"kind": "other", "method": method, "path": url.path, "query": url.query,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "time": time.monotonic()}
        parts = url.path.split("/")
        if method == "POST" and url.path == "/batch/":
            record["kind"] = "batch"
            record["body"] = self._decode_batch(raw, url.query)
        elif (method == "GET" and len(parts) == 3 and parts[1].startswith("bot")
              and parts[2] == "sendMessage"):
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True, strict_parsing=False)
            record.update(kind="chat", token=parts[1][3:],
                          chat_id=query.get("chat_id", [None])[0],
                          text=query.get("text", [None])[0])
        self.sink._record(record)
        if record["kind"] == "other":
            return self._reply(404, {"error": "not found"})
        self._act(self.sink._next_action(), record["kind"])

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _decode_batch(self, raw, query):
        try:
            if (self.headers.get("Content-Encoding", "").lower() == "gzip"
                    or "compression=gzip" in query):
                raw = gzip.decompress(raw)
            return json.loads(raw.decode("utf-8"))
        except (OSError, ValueError) as e:
            return {"_undecodable": str(e), "_raw": raw.decode("utf-8", "replace")}

    def _act(self, action, kind):
        if action == "hang":
            self.sink._release.wait(HANG_LIMIT_SECONDS)
            self.close_connection = True
            return
        if action == "reset":
            # Linger 0 makes close() send RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if action == "ok":
            status, retry_after = 200, None
        elif action == "refuse":
            status, retry_after = 500, None
        else:
            status, retry_after = int(action["status"]), action.get("retry_after")
        headers = {"Retry-After": str(retry_after)} if retry_after is not None else {}
        self._reply(status, self._body(kind, status, retry_after), headers)

    @staticmethod
    def _body(kind, status, retry_after):
        if kind == "batch":
            return {"status": 1} if status == 200 else {"type": "error", "code": str(status)}
        if status == 200:
            return {"ok": True, "result": {"message_id": 1}}
        body = {"ok": False, "error_code": status, "description": f"scripted {status}"}
        if retry_after is not None:
            body["parameters"] = {"retry_after": int(retry_after)}
        return body

    def _reply(self, status, body, headers=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _control(self, method, path, raw):
        if method == "POST" and path == "/_sink/script":
            spec = json.loads(raw or b"{}")
            self.sink.script(spec.get("actions", []), spec.get("default"))
            return self._reply(200, {})
        if method == "POST" and path == "/_sink/clear":
            self.sink.clear()
            return self._reply(200, {})
        if method == "GET" and path == "/_sink/requests":
            return self._reply(200, self.sink.records())
        return self._reply(404, {"error": "unknown control path"})


def main():
    sink = SinkServer().start()
    print(f"PORT {sink.port}", flush=True)
    sys.stdin.read()  # the parent closes our stdin (or dies) to stop us
    sink.stop()


if __name__ == "__main__":
    main()
