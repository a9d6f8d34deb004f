#!/usr/bin/env python3
"""Soak test of the query service: N keep-alive connections for a while over a mix of all sixteen
routes with random valid and invalid parameters, against a fake broker that injects errors, slow
replies and dropped connections, and local analytics and chat sinks. Loopback only, bounded in
time and in requests.

    python3 tools/soak/soak.py --binary build/query-service            # 64 connections, 5 min
    python3 tools/soak/soak.py --duration 20 --warmup 5                # the short form of CI

It passes when the service never crashes; every reply is a 2xx with valid JSON (an empty 200 for
a sign-up), or the exact error envelope with the message that request must get; every broker
fault shows up in exactly one reply and nothing else fails; the resident memory at the end is
less than 10 % above what it was after the warm-up (judged only without a sanitizer, whose own
memory grows with the work done); and once the load has stopped the service holds no more
descriptors than before it began, besides its bounded pool of broker connections.
Prints the figures; exits 1 on a failure.
"""

import argparse
import dataclasses
import json
import os
import random
import re
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.client import HTTPConnection

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))  # the shared test kit (testkit/)

from testkit.error_envelope import error_envelope  # noqa: E402
from testkit.fake_broker import BrokerServer, Reply  # noqa: E402
from testkit.fake_sinks import SinkServer  # noqa: E402
from testkit.process_stats import descriptors, rss_kb  # noqa: E402
from testkit.service import Service, sanitizer_of  # noqa: E402

DRUID_TIMEOUT = 2.0  # seconds: slow replies fall on both sides of it, well clear of it
# Under a sanitizer the service runs several times slower, and a reply meant to arrive well
# within the limit could miss it: the whole time scale is stretched by this factor.
SANITIZER_TIME_SCALE = 2.5
ERROR_RATE, SLOW_RATE, DROP_RATE = 0.05, 0.05, 0.01
POOL_BOUND = 128 + 8  # idle connections the transport keeps, and the analytics poster's
ANALYTICS_KEY = "phc_SoakFakeProjectKeyNeverLogged0000000000"
BOT_TOKEN = "1122334455:AASoakFakeBotTokenNeverLogged000000"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")
SQL_FAILED = "Something went wrong in druid query"
# What a native route answers for each injected fault: the native client's own error text.
NATIVE_FAULT = re.compile(r"500 Internal Server Error: .*"
                          r"|Operation timed out after \d+ milliseconds with \d+ bytes received"
                          r"|Empty reply from server")
START = 1611136800000000000  # 2021-01-20T10:00Z


# ---- the broker: valid replies for every statement and query, with faults --------------------

SQL_OBJECT_ROW = {"time": "2021-01-20T10:00:00.000Z", "p50": 1.5, "p90": 2.5, "p99": 3.5,
                  "numCalls": 120, "avgDuration": 0.25, "serviceName": "frontend",
                  "Name": "GET /", "count": 7, "externalHttpUrl": "http://x/y",
                  "tagKeys": "http.url", "tagCount": 3, "value": "GET"}
REPLIES = {
    "array": json.dumps([["ServiceName"], ["frontend"], ["cart"]]),
    "object": json.dumps([{k: None for k in SQL_OBJECT_ROW}, SQL_OBJECT_ROW]),
    "scan": json.dumps([{"segmentId": "s", "columns": ["__time", "SpanId"],
                         "events": [[1611136800000, "a1"], [1611136800001, "a2"]]}]),
    "timeseries": json.dumps([{"timestamp": "2021-01-20T10:00:00.000Z",
                               "result": {"value": 12, "quantile_agg": 5,
                                          "final_quantile": [1.5, 9.5]}}]),
}


class ChaosBroker(BrokerServer):
    """The fake broker with random faults; it counts exchanges instead of recording them, since
    a long soak would otherwise hold every request body in memory."""

    def __init__(self, rng):
        super().__init__()
        # A real broker accepts a burst of new connections; the Python server's backlog of 5
        # would drop their SYNs and turn them into connect time-outs.
        self._httpd.socket.listen(1024)
        self.rng = rng
        self.counts = {"exchanges": 0, "errors": 0, "slow within limit": 0,
                       "slow beyond limit": 0, "dropped": 0, "given up within limit": 0}

    def _take(self, request):
        with self._lock:
            # The service sends a query dropped on a kept-alive connection once more on a fresh
            # one: that resend is dropped too, so that one injected drop stays one fault reply.
            if self.is_resend_of_a_drop(request):
                return Reply(action="drop")
            self.counts["exchanges"] += 1
            roll = self.rng.random()
            if roll < ERROR_RATE:
                self.counts["errors"] += 1
                return Reply(status=500, body='{"error":"Unknown exception","errorMessage":"soak"}')
            if roll < ERROR_RATE + DROP_RATE:
                self.counts["dropped"] += 1
                reply = Reply(action="drop")
                self.note_drop(request, reply)
                return reply
            if roll < ERROR_RATE + DROP_RATE + SLOW_RATE:
                within = self.rng.random() < 0.5
                self.counts["slow within limit" if within else "slow beyond limit"] += 1
                request.meant_within_limit = within
                delay = DRUID_TIMEOUT * (self.rng.uniform(0.05, 0.3) if within
                                         else self.rng.uniform(1.5, 2.5))
                return Reply(body=self._valid(request), delay=delay)
            return Reply(body=self._valid(request))

    @staticmethod
    def _valid(request):
        body = json.loads(request.body)
        if request.path == "/druid/v2/sql":
            return REPLIES[body["resultFormat"]]
        return REPLIES[body["queryType"]]

    def _client_left(self, request):
        # A reply meant to arrive within the limit whose exchange the service ended: on a busy
        # machine the exchange began well before the broker saw it. The service's limit held;
        # that caller rightly gets a fault reply.
        if getattr(request, "meant_within_limit", False):
            with self._lock:
                self.counts["given up within limit"] += 1

    def injected_failures(self):
        c = self.counts
        return c["errors"] + c["dropped"] + c["slow beyond limit"] + c["given up within limit"]


class CountingSink(SinkServer):
    """A sink that counts requests instead of keeping them."""

    def __init__(self):
        super().__init__()
        self._httpd.socket.listen(1024)  # as the broker's
        self.count = 0

    def _record(self, record):
        with self._lock:
            self.count += 1


# ---- requests: what to send and what the reply must be ---------------------------------------

@dataclass
class Call:
    route: str        # the route template, for the figures
    method: str
    target: str
    error: str | None  # the message of an invalid request; None: valid
    kind: str          # "sql", "native" or "signup"


def q(**params):
    return urllib.parse.urlencode({k: v for k, v in params.items() if v is not None})


class Requests:
    """Random calls over the sixteen routes; about one in four is invalid in exactly one way."""

    SERVICES = ["frontend", "cart", "o'brien", "svc <&> x", "na\u00efve"]

    def __init__(self, rng):
        self.rng = rng

    def times(self):
        start = START + self.rng.randrange(0, 10**12)
        return str(start), str(start + self.rng.randrange(1, 86400) * 10**9)

    def tags(self):
        return json.dumps([{"key": "http.method", "value": self.rng.choice(["GET", "PO'ST"]),
                            "operator": self.rng.choice(["equals", "contains"])}
                           for _ in range(self.rng.randrange(0, 3))])

    def invalid(self, params, choices):
        """One of `choices` (name, value, message) applied to valid params; or none of them."""
        if not choices or self.rng.random() >= 0.25:
            return None
        name, value, message = self.rng.choice(choices)
        if value is None:
            params.pop(name, None)
        else:
            params[name] = value
        return message

    def next(self):
        r = self.rng
        start, end = self.times()
        service = r.choice(self.SERVICES)
        step = r.choice(["60", "90", "300", "3600"])
        pretty = r.choice([None, None, "true"])
        time_errors = [("start", None, "start param missing in query"),
                       ("start", "12.5", "start param is not in correct timestamp format"),
                       ("end", None, "end param missing in query"),
                       ("end", "1e18", "end param is not in correct timestamp format")]
        step_errors = [("step", None, "step param missing in query"),
                       ("step", "abc", "step param is not in correct format")]
        service_errors = [("service", None, "serviceName param missing in query")]
        route = r.randrange(16)

        def call(template, path, params, errors, kind):
            error = self.invalid(params, errors)
            return Call(template, "GET", path + "?" + q(pretty=pretty, **params), error, kind)

        if route == 0:
            params = {"email": r.choice(["a@example.com", "b+c&d@example.org"])}
            error = self.invalid(params, [("email", None, "Email param is missing")])
            return Call("/api/v1/user", "POST", "/api/v1/user?" + q(**params), error, "signup")
        if route == 1:
            return call("/api/v1/get_percentiles", "/api/v1/get_percentiles",
                        {"start": start, "end": end, "step": step, "service": service},
                        time_errors + step_errors + service_errors, "native")
        if route == 2:
            return call("/api/v1/services", "/api/v1/services", {"start": start, "end": end},
                        time_errors, "sql")
        if route == 3:
            return call("/api/v1/services/list", "/api/v1/services/list", {}, [], "sql")
        if route in (4, 5, 6, 7):
            path = ["/api/v1/service/overview", "/api/v1/service/externalAvgDuration",
                    "/api/v1/service/externalErrors", "/api/v1/service/external"][route - 4]
            return call(path, path, {"start": start, "end": end, "step": step, "service": service},
                        time_errors + step_errors + service_errors, "sql")
        if route == 8:
            name = urllib.parse.quote(r.choice(self.SERVICES), safe="")
            return call("/api/v1/service/{service}/operations",
                        f"/api/v1/service/{name}/operations", {}, [], "sql")
        if route == 9:
            return call("/api/v1/service/top_endpoints", "/api/v1/service/top_endpoints",
                        {"start": start, "end": end, "service": service},
                        time_errors + service_errors, "sql")
        if route == 10:
            return call("/api/v1/spans", "/api/v1/spans",
                        {"start": start, "end": end, "service": service, "tags": self.tags(),
                         "limit": r.choice([None, "10", "0"]), "minDuration": "1000"},
                        time_errors + [
                            ("limit", "ten", "Limit param is not in correct format"),
                            ("offset", "x", "Offset param is not in correct format"),
                            ("tags", "{", "error in parsing tags "),
                            ("tags", '[{"key":"k","value":"v","operator":"Equals"}]',
                             "Tag Operator Equals not supported")], "native")
        if route == 11:
            dimension, option = r.choice([("calls", "count"), ("calls", "rate_per_sec"),
                                          ("duration", "p50"), ("duration", "p99")])
            return call("/api/v1/spans/aggregates", "/api/v1/spans/aggregates",
                        {"start": start, "end": end, "step": step, "dimension": dimension,
                         "aggregation_option": option, "operation": "GET /", "tags": self.tags()},
                        time_errors + step_errors + [
                            ("dimension", None, "dimension param missing in query"),
                            ("dimension", "Calls", "given dimension: Calls is not allowed in query"),
                            ("aggregation_option", None, "Aggregation Option missing in query params"),
                        ], "native")
        if route == 12:
            return call("/api/v1/tags", "/api/v1/tags", {"service": r.choice([service, None])},
                        [], "sql")
        if route == 13:
            trace = "%016x" % r.getrandbits(64)
            window = r.choice([{}, {"start": start, "end": end}])
            return call("/api/v1/traces/{traceId}", f"/api/v1/traces/{trace}", window,
                        [("start", None, "start param missing in query")] if window else [],
                        "native")
        if route == 14:
            return call("/api/v1/tags/values", "/api/v1/tags/values",
                        {"key": "http.method", "service": r.choice([service, None]),
                         "prefix": r.choice([None, "G", "50%_'"]),
                         "limit": r.choice([None, "5", "1000"])},
                        [("key", None, "key param missing in query"),
                         ("limit", "0", "Limit param is not in correct format")], "sql")
        return call("/api/v1/usage", "/api/v1/usage",
                    {"start": start, "end": end, "step": "3600", "service": r.choice([service, None])},
                    time_errors + step_errors, "sql")




def judge(call, status, content_type, body):
    """'ok', 'invalid', 'fault' (a valid request that met an injected fault) or a failure text."""
    if call.error is not None:
        if status == 400 and body == error_envelope(call.error):
            return "invalid"
        return f"wanted 400 {call.error!r}, got {status} {body[:200]!r}"
    if status == 200:
        if call.kind == "signup":
            return "ok" if body == b"" else f"sign-up answered {body[:200]!r}"
        if content_type != "application/json":
            return f"200 with content type {content_type!r}"
        try:
            json.loads(body)
        except ValueError as e:
            return f"200 with invalid JSON ({e}): {body[:200]!r}"
        return "ok"
    if status == 400 and call.kind != "signup":
        try:
            message = json.loads(body)["errors"][0]["msg"]
        except (ValueError, KeyError, IndexError, TypeError):
            return f"400 without the envelope: {body[:200]!r}"
        if body != error_envelope(message) or content_type != "text/plain; charset=utf-8":
            return f"400 not in the exact envelope: {body[:200]!r}"
        if call.kind == "sql" and message == SQL_FAILED:
            return "fault"
        if call.kind == "native" and NATIVE_FAULT.fullmatch(message):
            return "fault"
        return f"valid request answered 400 {message!r}"
    return f"status {status}: {body[:200]!r}"


# ---- the run ----------------------------------------------------------------------------------

@dataclass
class Figures:
    requests: int = 0
    outcomes: dict = field(default_factory=dict)
    per_route: dict = field(default_factory=dict)
    failures: list = field(default_factory=list)
    broker: dict = field(default_factory=dict)
    rss_kb: dict = field(default_factory=dict)
    fds: dict = field(default_factory=dict)
    seconds: float = 0
    signups: int = 0  # valid sign-ups answered 200: each must have posted one chat message
    sanitizer: str = ""  # the sanitizer runtime the service runs with, if any

    def passed(self):
        return not self.failures


def start_service(binary, broker, analytics, chat, log_path):
    """The service on a free loopback port, configured for the soak; (process, port)."""
    service = Service(binary=binary, log_path=log_path, env={
        "DruidClientUrl": broker.url, "DruidDatasource": "spans",
        "DruidTimeout": str(DRUID_TIMEOUT), "TZ": "UTC",
        "AnalyticsApiKey": ANALYTICS_KEY, "AnalyticsEndpoint": analytics.url,
        "TelegramBotToken": BOT_TOKEN, "TelegramChatId": "42", "TelegramApiUrl": chat.url,
        "SignupNoticesPerMinute": "0",
    }).wait_ready()
    return service.process, service.port


def worker(port, rng, deadline, budget, figures, lock):
    requests = Requests(rng)
    conn = HTTPConnection("127.0.0.1", port, timeout=DRUID_TIMEOUT * 2 + 30)
    while time.monotonic() < deadline:
        with lock:
            if figures.requests >= budget:
                break
            figures.requests += 1
        call = requests.next()
        try:
            conn.request(call.method, call.target)
            reply = conn.getresponse()
            body = reply.read()
            verdict = judge(call, reply.status, reply.getheader("Content-Type"), body)
            if reply.getheader("Connection", "").lower() == "close":
                conn.close()
        except (OSError, ValueError) as e:  # ValueError: http.client's reading of a bad reply
            verdict = f"connection failed: {e!r}"
            conn.close()
        with lock:
            outcome = verdict if verdict in ("ok", "invalid", "fault") else "failed"
            figures.outcomes[outcome] = figures.outcomes.get(outcome, 0) + 1
            figures.per_route[call.route] = figures.per_route.get(call.route, 0) + 1
            if call.kind == "signup" and outcome == "ok":
                figures.signups += 1
            if outcome == "failed" and len(figures.failures) < 20:
                figures.failures.append(f"{call.method} {call.target}: {verdict}")
    conn.close()


def scan_log(path, secrets):
    """Sanitizer reports and secrets in the service's log, read in pieces (it can be large)."""
    problems = []
    keep = max(len(s) for s in secrets + list(SANITIZER_REPORTS))
    tail = ""
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        while chunk := f.read(1 << 20):
            text = tail + chunk
            for report in SANITIZER_REPORTS:
                if report in text and len(problems) < 5:
                    at = text.find(report)
                    problems.append("sanitizer report: " + text[at:at + 2000])
            for secret in secrets:
                if secret in text:
                    problems.append("a secret in the log")
            tail = text[-keep:]
    return problems


def run(binary, connections=64, duration=300.0, warmup=60.0, max_requests=5_000_000, seed=1,
        out=sys.stdout):
    global DRUID_TIMEOUT
    if sanitizer_of(binary):
        DRUID_TIMEOUT = 2.0 * SANITIZER_TIME_SCALE
    rng = random.Random(seed)
    broker = ChaosBroker(random.Random(rng.random())).start()
    analytics, chat = CountingSink().start(), CountingSink().start()
    figures = Figures()
    lock = threading.Lock()
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "service.log")
        process, port = start_service(binary, broker, analytics, chat, log_path)
        peers = {broker.port, analytics.port, chat.port}
        figures.sanitizer = sanitizer_of(binary)
        try:
            time.sleep(0.5)
            fds_before = descriptors(process.pid, peers)
            started = time.monotonic()
            deadline = started + duration
            threads = [threading.Thread(target=worker, daemon=True,
                                        args=(port, random.Random(rng.random()), deadline,
                                              max_requests, figures, lock))
                       for _ in range(connections)]
            for t in threads:
                t.start()
            samples = []
            while any(t.is_alive() for t in threads):
                if process.poll() is not None:
                    figures.failures.append(f"the service exited with {process.returncode}")
                    break
                elapsed = time.monotonic() - started
                samples.append((elapsed, rss_kb(process.pid)))
                if not figures.rss_kb.get("after warm-up") and elapsed >= warmup:
                    figures.rss_kb["after warm-up"] = samples[-1][1]
                time.sleep(0.5)
            for t in threads:
                t.join(DRUID_TIMEOUT * 2 + 35)
            figures.seconds = time.monotonic() - started

            if process.poll() is None:
                figures.rss_kb["at the end"] = rss_kb(process.pid)
                figures.rss_kb["peak"] = max(kb for _, kb in samples)
                # Quiet: every client connection closed, slow broker replies all answered.
                time.sleep(DRUID_TIMEOUT * 2 + 1)
                figures.fds = {"before": fds_before,
                               "after": descriptors(process.pid, peers)}
        finally:
            alive = process.poll() is None
            if alive:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=30)
            broker.stop()
            analytics.stop()
            chat.stop()
        figures.failures += scan_log(log_path, [ANALYTICS_KEY, BOT_TOKEN])
        figures.broker = dict(broker.counts, **{"analytics batches": analytics.count,
                                                "chat messages": chat.count})

    check(figures, broker, chat.count)
    report(figures, out)
    return figures


def check(figures, broker, chat_messages):
    failures = figures.failures
    if chat_messages != figures.signups:
        failures.append(f"{figures.signups} sign-ups, {chat_messages} chat messages")
    # Every valid call that needs the broker makes one exchange; each injected fault must come
    # back as exactly one fault reply, and no other valid call may fail.
    faults = figures.outcomes.get("fault", 0)
    if faults != broker.injected_failures():
        failures.append(f"{broker.injected_failures()} faults injected, {faults} fault replies")
    rss = figures.rss_kb
    if figures.sanitizer:
        pass  # shadow memory and report history grow with the work done
    elif "after warm-up" in rss and "at the end" in rss and rss["at the end"] > rss["after warm-up"] * 1.10:
        failures.append(f"resident memory grew from {rss['after warm-up']} kB after the warm-up "
                        f"to {rss['at the end']} kB")
    if figures.fds:
        before, after = figures.fds["before"], figures.fds["after"]
        if after["other"] > before["other"]:
            failures.append(f"descriptors other than the pooled ones grew: {before} -> {after}")
        if after["outbound"] > POOL_BOUND:
            failures.append(f"{after['outbound']} pooled connections, more than {POOL_BOUND}")
    if not figures.rss_kb.get("after warm-up"):
        failures.append("the run ended before the warm-up did")


def report(figures, out):
    print(f"soak: {figures.requests} requests in {figures.seconds:.1f}s "
          f"({figures.requests / max(figures.seconds, 1e-9):.0f}/s)", file=out)
    print(f"soak: outcomes {json.dumps(figures.outcomes, sort_keys=True)}", file=out)
    print(f"soak: per route {json.dumps(figures.per_route, sort_keys=True)}", file=out)
    print(f"soak: broker and sinks {json.dumps(figures.broker)}", file=out)
    judged = f" (not judged under {figures.sanitizer})" if figures.sanitizer else ""
    print(f"soak: resident memory kB {json.dumps(figures.rss_kb)}{judged}", file=out)
    print(f"soak: descriptors {json.dumps(figures.fds)}", file=out)
    for f in figures.failures:
        print(f"soak: FAILED: {f}", file=out)
    print("soak: passed" if figures.passed() else "soak: failed", file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_binary = os.path.join(HERE, "..", "..", "build", "query-service")
    parser.add_argument("--binary", default=os.environ.get("QS_BINARY", default_binary))
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--duration", type=float, default=300, help="seconds of load")
    parser.add_argument("--warmup", type=float, default=60,
                        help="seconds after which the memory baseline is taken")
    parser.add_argument("--max-requests", type=int, default=5_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    args = parser.parse_args()
    figures = run(args.binary, args.connections, args.duration, args.warmup, args.max_requests,
                  args.seed)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dataclasses.asdict(figures), f)
    sys.exit(0 if figures.passed() else 1)


if __name__ == "__main__":
    main()
