"""One running service process, for the end-to-end suites (tests/e2e, tests/druid_e2e) and the
tools that drive the service (tools/soak, bench/loadbench.py).

The binary comes from $QS_BINARY (CTest sets it). Each service listens on a free loopback port
through QS_TEST_LISTEN and writes its log to a file the test can read. The service's own
configuration variables are cleared, so that a developer's environment never reaches a real
broker or analytics project; the caller passes what it needs in `env`.
"""

import functools
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from testkit.jaeger_check import PREFIX as JAEGER_PREFIX, check_jaeger_reply
from testkit.openapi_check import check_reply
from testkit.tempo_check import PREFIX as TEMPO_PREFIX, check_tempo_reply

CONFIG_VARIABLES = ("DruidClientUrl", "DruidDatasource", "DruidTimeout", "AnalyticsApiKey",
                    "AnalyticsEndpoint", "TelegramBotToken", "TelegramChatId", "TelegramApiUrl",
                    "LogFormat")
READY_LINE = "Starting HTTP server"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


def check_no_sanitizer_report(log, env=None):
    """A log check (see Service.log_checks): a sanitizer report anywhere in the log fails."""
    for report in SANITIZER_REPORTS:
        at = log.find(report)
        assert at < 0, "sanitizer report in the service's log:\n" + log[max(0, at - 200):at + 3000]


@functools.lru_cache
def sanitizer_of(binary):
    """The sanitizer runtime a binary links ("libtsan", "libasan"), or "": its name stands among
    the needed libraries."""
    with open(binary, "rb") as f:
        data = f.read()
    return next((name for name in ("libtsan", "libasan") if name.encode() + b".so" in data), "")


def binary_path():
    path = os.environ.get("QS_BINARY")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "build", "query-service")
    if not os.path.exists(path):
        pytest.fail(f"service binary not found at {path}; build it or set QS_BINARY")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.getheaders()  # every (name, value), in order
        self.body = response.read()

    def header(self, name):
        """First value of a header, or None."""
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


class Service:
    """One running service process."""

    # A suite's conftest may set these: variables every service gets unless its `env` names
    # them, and checks of a service's whole log, each called as check(log, env) when it stops.
    default_env = {}
    log_checks = []

    def __init__(self, env=None, listen=None, log_path=None, binary=None):
        """`log_path`: the log goes to that file, for a caller that reads it after the process
        (a long soak); by default to a temporary file. `binary`: by default $QS_BINARY's."""
        self.port = free_port()
        self.listen = listen or f"127.0.0.1:{self.port}"
        full_env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARIABLES}
        self.env = {**self.default_env, **(env or {})}
        full_env.update(QS_TEST_LISTEN=self.listen, **self.env)
        self._log = open(log_path, "w+b") if log_path else tempfile.TemporaryFile()
        # The service writes through a file description of its own, opened for appending. Through
        # a shared one, each read here (a seek to the start) would also move the service's write
        # offset, and a line written meanwhile would land over older ones.
        with open(f"/proc/self/fd/{self._log.fileno()}", "ab") as appending:
            self.process = subprocess.Popen([binary or binary_path()], env=full_env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=appending)

    def log(self):
        """Everything the service has logged so far."""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    # The waits for log lines are generous: the first entry with a stack trace is written only
    # once the binary's debug data has been read, which takes seconds under a sanitizer on a busy
    # machine, and every entry after it waits its turn. They return as soon as the text is in.
    def wait_for_log(self, text, timeout=60, since=0):
        """Waits until `text` appears in the log after offset `since`; returns the whole log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if text in log[since:]:
                return log
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not logged; log so far:\n{log}")
            time.sleep(0.02)

    def request_log(self, since, requests=1, timeout=60):
        """The log after offset `since` once the request line of each of the last `requests`
        requests is in. Entries are written in order, but one with a stack trace may still be on
        its way when the reply arrives; the request's own line comes after all of its entries."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()[since:]
            if self.request_lines(log) >= requests:
                return log
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{requests} request lines not logged; log so far:\n{log}")
            time.sleep(0.01)

    def request_lines(self, log):
        """How many request lines ("<route template>\\ttimeTaken: ...") the log text holds. In the
        JSON form the tab is escaped, and a query body's own escaped tab could pass for it in the
        raw text: there each line's message is read."""
        if self.env.get("LogFormat") != "json":
            return log.count("\ttimeTaken: ")
        count = 0
        for line in log.split("\n")[:-1]:  # the last piece is still being written, or empty
            try:
                message = json.loads(line).get("msg", "")
            except (ValueError, AttributeError):
                continue  # not an entry: a sanitizer's report
            count += "\ttimeTaken: " in message
        return count

    def wait_ready(self):
        self.wait_for_log(READY_LINE)
        return self

    def wait_exit(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def connection(self, timeout=30):
        host, port = self.listen.rsplit(":", 1)
        return http.client.HTTPConnection(host, int(port), timeout=timeout)

    def request(self, method, target, headers=None, body=None, timeout=30):
        """One request on a connection of its own; `timeout` bounds each wait for the reply."""
        conn = self.connection(timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            reply = Reply(conn.getresponse())
        finally:
            conn.close()
        # Every reply a test receives must also be one that docs/openapi.yaml describes.
        check_reply(method, target, headers or {}, reply.status, reply.headers, reply.body)
        if target.startswith(JAEGER_PREFIX) and reply.status != 301:
            check_jaeger_reply(target, reply.status, reply.body)
        if target.startswith(TEMPO_PREFIX):
            check_tempo_reply(target, reply.status, reply.headers, reply.body)
        return reply

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._log.closed:
            return  # stopped before
        try:
            if self.log_checks:
                log = self.log()
                for check in self.log_checks:
                    check(log, self.env)
        finally:
            self._log.close()
