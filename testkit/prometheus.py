"""A real Prometheus server that scrapes one target, for end-to-end tests of the service's
`/metrics`.

It runs Debian's `prometheus` binary (setup.sh installs it; the package's own system service is
never used) on a free loopback port, with a configuration and a storage directory of its own in
a temporary folder, and scrapes `target` ("host:port") every `interval` seconds:

    with PrometheusServer(service.listen) as prom:       # started and ready
        moment = prom.wait_for_scrape_after(time.time())  # the timestamp of that scrape
        prom.value('up{job="query-service"}', at=moment)  # 1.0

Sample timestamps are the start times of their scrapes (wall clock, milliseconds), so a scrape
stamped later than a moment asked the target after it. `up` is written in the same commit as the
scrape's samples, and Prometheus' queries see whole commits only: once a scrape's `up` can be
queried, so can everything that scrape brought in.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from testkit.service import free_port

BINARY = "/usr/bin/prometheus"
JOB = "query-service"


def _duration(seconds):
    """Prometheus' durations take whole units only ("1s", "500ms", never "1.5s")."""
    return f"{round(seconds * 1000)}ms"


class PrometheusError(RuntimeError):
    """Prometheus is missing, did not become ready, or refused a query."""


class PrometheusServer:
    # A fresh Prometheus applies its first target set only after its discovery and scrape
    # managers' 5 s update ticks, so the first scrape comes up to about 10 s plus one interval
    # after start; a loaded 2-core machine may double that.
    FIRST_SCRAPE_SLACK = 30.0

    def __init__(self, target, job=JOB, interval=1.0, scrape_timeout=None, binary=None,
                 start_timeout=60.0):
        """`scrape_timeout`: by default the interval itself, the longest Prometheus accepts."""
        self.target, self.job, self.interval = target, job, interval
        self.scrape_timeout = scrape_timeout or interval
        self.binary = binary or BINARY
        self.start_timeout = start_timeout
        self.port = None
        self.process = None
        self._dir = None
        self._log = None

    # --- life cycle ----------------------------------------------------------------------------

    def start(self):
        if not (os.path.isfile(self.binary) and os.access(self.binary, os.X_OK)):
            raise PrometheusError(f"no Prometheus binary at {self.binary}: install the Debian "
                                  "package 'prometheus' (scripts/setup.sh does)")
        self._dir = tempfile.mkdtemp(prefix="qs-prometheus-")
        config = os.path.join(self._dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(self.config_text())
        self.port = free_port()
        self._log = open(os.path.join(self._dir, "prometheus.log"), "w+b")
        self.process = subprocess.Popen(
            [self.binary, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self._dir, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def config_text(self):
        # JSON is YAML: no YAML writer needed, and every value is quoted as it must be.
        return json.dumps({
            "global": {"scrape_interval": _duration(self.interval),
                       "scrape_timeout": _duration(self.scrape_timeout)},
            "scrape_configs": [{"job_name": self.job, "metrics_path": "/metrics",
                                "static_configs": [{"targets": [self.target]}]}],
        }, indent=2) + "\n"

    def _wait_ready(self):
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.process.poll() is not None:
                raise PrometheusError(f"Prometheus exited with status {self.process.returncode} "
                                      f"before it was ready:\n{self.log()}")
            try:
                with urllib.request.urlopen(f"{self.url}/-/ready", timeout=5) as reply:
                    if reply.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                pass  # not listening yet, or 503 while it starts
            if time.monotonic() > deadline:
                raise PrometheusError(f"Prometheus not ready within {self.start_timeout} s:\n"
                                      f"{self.log()}")
            time.sleep(0.1)

    def stop(self, timeout=15.0):
        """SIGTERM, then SIGKILL when it has not ended within `timeout` seconds."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._log is not None and not self._log.closed:
            self._log.close()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start() if self.process is None else self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        """What Prometheus has logged so far (empty once stopped)."""
        if self._log is None or self._log.closed:
            return ""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    # --- the HTTP API --------------------------------------------------------------------------

    def _api(self, path, params=None):
        url = f"{self.url}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=30) as reply:
                answer = json.load(reply)
        except urllib.error.HTTPError as e:
            # A refused query (400, 422) still answers with the API's JSON envelope.
            answer = json.loads(e.read() or b"{}")
        if answer.get("status") != "success":
            raise PrometheusError(f"{path} {params}: {answer.get('errorType')}: "
                                  f"{answer.get('error')}")
        return answer["data"]

    def query(self, expr, at=None):
        """The instant vector (or scalar) of `expr`, evaluated now or at the Unix time `at`:
        {"resultType": ..., "result": ...} as the query API returns it."""
        params = {"query": expr}
        if at is not None:
            params["time"] = f"{at:.3f}"
        return self._api("/api/v1/query", params)

    def value(self, expr, at=None):
        """The one number `expr` yields; an empty result (no such series) is 0."""
        data = self.query(expr, at)
        if data["resultType"] == "scalar":
            return float(data["result"][1])
        result = data["result"]
        if not result:
            return 0.0
        if len(result) > 1:
            raise PrometheusError(f"{expr} yields {len(result)} series, not one: {result}")
        return float(result[0]["value"][1])

    def targets(self):
        """The active targets with their health, last scrape and last error."""
        return self._api("/api/v1/targets", {"state": "active"})["activeTargets"]

    def wait_for_scrape_after(self, moment, timeout=None):
        """Waits for a scrape of the target that started after the Unix time `moment`, and
        returns its timestamp. By default the wait allows for Prometheus' first scrape and then
        ten intervals."""
        if timeout is None:
            timeout = self.FIRST_SCRAPE_SLACK + 10 * (self.interval + self.scrape_timeout)
        expr = f'timestamp(up{{job="{self.job}"}})'
        deadline = time.monotonic() + timeout
        while True:
            result = self.query(expr)["result"]
            if result and float(result[0]["value"][1]) > moment:
                return float(result[0]["value"][1])
            if self.process.poll() is not None:
                raise PrometheusError(f"Prometheus exited with status {self.process.returncode}:"
                                      f"\n{self.log()}")
            if time.monotonic() > deadline:
                raise PrometheusError(f"no scrape of {self.target} after {moment:.3f} within "
                                      f"{timeout:.0f} s; targets: {self.targets()}")
            time.sleep(min(0.1, self.interval / 4))
