"""Load scenarios of the query service against the broker stand-in, with their references measured in
the same run, printed side by side with the ratios the performance goals are stated in.

Started by bench/run.sh, which installs wrk and nginx and builds the binaries; by hand:

    python3 bench/loadbench.py --build build-release [--runs 5] [--seconds 5] [--only a,b]
                               [--json FILE]

Every process is started here, on loopback ports of its own, and ended here; every wrk run is
bounded by --seconds (the many-waiting run by twice that), and its process by a hard time-out.
"""

import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the shared test kit (testkit/)
from testkit.service import Service  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count() or 1
# The service runs its event loop on one thread per core, at most 8 (platform/event_loop.cpp);
# nginx gets as many workers, so both have the same parallelism.
SERVICE_THREADS = max(1, min(CORES, 8))
START, END = 1611136800000000000, 1611223200000000000  # a day of spans
SPANS = f"/api/v1/spans?start={START}&end={END}&limit=10000"
SPANS_100 = f"/api/v1/spans?start={START}&end={END}&limit=100"
IDLE_BEFORE_TRIM_S = 10  # platform::kIdleBeforeTrim
SERVICES = f"/api/v1/services?start={START}&end={END}"
# The small routes and the goals on them, as ratios to nginx's figures in the same run: requests/s
# at 64 connections, and CPU per request there (None: the figure is shown without a goal).
SMALL_ROUTES = (
    # (route, stand-in reply, least req/s ÷ nginx, most CPU per request ÷ nginx)
    ("/api/v1/services/list", "services_list.json", 0.8, 1.5),
    (SERVICES, "services.json", None, None),
    (SPANS_100, "spans_100.json", 0.5, None),
)
LATENCY_GOAL_X_NGINX = 2.0  # one connection, p50 overhead over the stand-in's own


# ---- cores ----------------------------------------------------------------------------------

# With --pin the service (and nginx in its place: they are never loaded at once) run on cores of
# their own, wrk on others and the stand-in on the rest, so that the load generator and the
# stand-in do not take the cores being measured. Children inherit the affinity of this process
# when they are started, and every thread they make later inherits theirs.
PIN = {}


def plan_cores(enabled):
    cores = sorted(os.sched_getaffinity(0))
    if not enabled or len(cores) < SERVICE_THREADS + 4:
        return False
    PIN["service"] = set(cores[:SERVICE_THREADS])
    rest = cores[SERVICE_THREADS:]
    wrk_cores = max(2, len(rest) // 3)
    PIN["wrk"] = set(rest[:wrk_cores])
    PIN["standin"] = set(rest[wrk_cores:])
    PIN["all"] = set(cores)
    return True


def pinned_popen(role, *args, **kwargs):
    """subprocess.Popen with the process on the cores of its role (when pinning)."""
    if role not in PIN:
        return subprocess.Popen(*args, **kwargs)
    os.sched_setaffinity(0, PIN[role])
    try:
        return subprocess.Popen(*args, **kwargs)
    finally:
        os.sched_setaffinity(0, PIN["all"])


# ---- processes ------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, proc, limit=10.0, pause=0.0005):
    """Seconds until a TCP connect to the port succeeds."""
    started = time.perf_counter()
    while time.perf_counter() - started < limit:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return time.perf_counter() - started
        except OSError:
            time.sleep(pause)
    raise RuntimeError(f"nothing accepts on port {port} after {limit} s")


class Procs:
    """The processes of one scenario; all of them are ended when the scenario ends."""

    def __init__(self, build, work):
        self.build, self.work, self.started, self.services = build, work, [], []

    def start(self, args, env=None, log=None, role=None):
        out = open(self.work / log, "ab") if log else subprocess.DEVNULL
        proc = pinned_popen(role, args, env=env, stdout=out, stderr=out, start_new_session=True)
        self.started.append(proc)
        return proc

    def standin(self, reply, delay_ms=0, threads=4, record=None):
        port = free_port()
        args = [str(self.build / "broker_standin"), "--listen", f"127.0.0.1:{port}",
                "--reply", str(reply), "--delay-ms", str(delay_ms), "--threads", str(threads)]
        if record:
            args += ["--record", str(record)]
        proc = self.start(args, log="standin.log", role="standin")
        wait_accepting(port, proc)
        return proc, port

    def service(self, broker_port):
        """The service, started by the suites' launcher; the process and its port."""
        if "service" in PIN:
            os.sched_setaffinity(0, PIN["service"])
        try:
            service = self.launch_service(broker_port)
        finally:
            if "all" in PIN:
                os.sched_setaffinity(0, PIN["all"])
        wait_accepting(service.port, service.process, pause=0.0002)
        return service.process, service.port

    def launch_service(self, broker_port):
        service = Service(env={"DruidClientUrl": f"http://127.0.0.1:{broker_port}",
                               "DruidDatasource": "spans", "TZ": "UTC"},
                          binary=str(self.build / "query-service"),
                          log_path=self.work / f"service-{len(self.services)}.log")
        self.services.append(service)
        return service

    def nginx(self, broker_port):
        port = free_port()
        prefix = Path(tempfile.mkdtemp(prefix="nginx-", dir=self.work))
        conf = prefix / "nginx.conf"
        conf.write_text(NGINX_CONF.format(workers=SERVICE_THREADS, prefix=prefix, port=port,
                                          broker=broker_port))
        proc = self.start(["nginx", "-p", str(prefix), "-c", str(conf)], log="nginx.log",
                          role="service")
        wait_accepting(port, proc)
        return proc, port

    def stop_services(self):
        for service in self.services:
            service.stop()
        self.services = []

    def stop(self):
        self.stop_services()
        for proc in reversed(self.started):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.started:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.started = []


# A reverse proxy as one would tune it for this job: keep-alive to the upstream, no access log,
# buffers big enough that a reply never goes to a temporary file.
NGINX_CONF = """
daemon off;
master_process on;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  upstream standin {{ server 127.0.0.1:{broker}; keepalive 256; }}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{
      proxy_pass http://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffers 64 64k;
      proxy_max_temp_file_size 0;
    }}
  }}
}}
"""


# ---- /proc ----------------------------------------------------------------------------------

def family(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                pids.append(int(entry.name))
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS


def status(pid):
    """VmRSS and VmHWM in MB, and the thread count."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0]) / 1024
        elif key == "Threads":
            out[key] = int(value)
    return out


# ---- wrk ------------------------------------------------------------------------------------

def wrk(url, seconds, connections=1, threads=1, request_file=None, header=None, timeout=2,
        during=None):
    env = dict(os.environ)
    env.pop("WRK_REQUEST_FILE", None)
    env.pop("WRK_HEADER", None)
    if request_file:
        env["WRK_REQUEST_FILE"] = str(request_file)
    if header:
        env["WRK_HEADER"] = header
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", f"--timeout={timeout}s",
            "-s", str(HERE / "wrk_report.lua"), url]
    proc = pinned_popen("wrk", args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True)
    samples = []
    if during:
        while proc.poll() is None:
            samples.append(during())
            time.sleep(0.1)
    out, _ = proc.communicate(timeout=seconds + 60)
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"wrk gave no result:\n{out}")
    result = {k: int(v) for k, v in (p.split("=") for p in match.group(1).split())}
    result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
    result["samples"] = samples
    return result


# ---- scenarios ------------------------------------------------------------------------------

def one_request(port, target):
    """Exactly one GET; the reply's body length."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", target)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200:
        raise RuntimeError(f"GET {target}: {reply.status} {body[:200]!r}")
    return len(body)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def record_request(procs, reply, service_target, delay_ms=0):
    """A stand-in, the service in front of it, and the request the service sends the stand-in."""
    record = procs.work / f"request-{reply.stem}.txt"
    if record.exists():
        record.unlink()
    standin, sport = procs.standin(reply, delay_ms=delay_ms, record=record)
    service, port = procs.service(sport)
    wrk(f"http://127.0.0.1:{port}{service_target}", 1)  # also warms the connection pool
    return standin, sport, service, port, record


def small_replies(procs, args, route, reply, connections, threads):
    standin, sport, service, port, record = record_request(procs, args.replies / reply, route)
    nginx, nport = procs.nginx(sport)
    # nginx's workers are looked up at each run: they may not exist yet when it first accepts.
    targets = {
        "direct": (f"http://127.0.0.1:{sport}", record, lambda: [standin.pid]),
        "nginx": (f"http://127.0.0.1:{nport}", record, lambda: family(nginx.pid)),
        "service": (f"http://127.0.0.1:{port}{route}", None, lambda: [service.pid]),
    }
    for url, req, _ in targets.values():
        wrk(url, 1, connections, threads, req)  # warm-up
    runs = []
    for i in range(args.runs):
        order = list(targets)[i % 3:] + list(targets)[:i % 3]
        run = {}
        for name in order:
            url, req, pids = targets[name]
            before = cpu_seconds(pids())
            r = wrk(url, args.seconds, connections, threads, req)
            r["cpu_us_per_request"] = (cpu_seconds(pids()) - before) / r["requests"] * 1e6
            run[name] = r
        runs.append(run)
    return runs


def latency(procs, args):
    table = []
    for route, reply, _, _ in SMALL_ROUTES:
        runs = small_replies(procs, args, route, reply, 1, 1)
        procs.stop()
        name = route_name(route)
        for pct in ("p50", "p99"):
            key = f"{pct}_us"
            direct = median(r["direct"][key] for r in runs)
            nginx = median(r["nginx"][key] for r in runs)
            service = median(r["service"][key] for r in runs)
            row = dict(scenario="small reply latency", figure=f"{name} {pct} (µs)",
                       service=service, direct=direct, nginx=nginx,
                       overhead_service=median(r["service"][key] - r["direct"][key] for r in runs),
                       overhead_nginx=median(r["nginx"][key] - r["direct"][key] for r in runs))
            if pct == "p50":
                row["ratio"] = median(ratio(r["service"][key] - r["direct"][key],
                                            r["nginx"][key] - r["direct"][key]) for r in runs)
                row["goal"] = f"overhead ratio ≤ {LATENCY_GOAL_X_NGINX}"
                row["met"] = row["ratio"] is not None and row["ratio"] <= LATENCY_GOAL_X_NGINX
            table.append(row)
    return table


def route_name(route):
    name = route.split("?")[0]
    return f"{name} (100 rows)" if route == SPANS_100 else name


def ratio(a, b):
    return a / b if b > 0 else None


def throughput(procs, args):
    table = []
    for route, reply, rps_goal, cpu_goal in SMALL_ROUTES:
        runs = small_replies(procs, args, route, reply, 64, 2)
        procs.stop()
        name = route_name(route)
        row = dict(scenario="small reply throughput", figure=f"{name} req/s",
                   service=median(r["service"]["rps"] for r in runs),
                   direct=median(r["direct"]["rps"] for r in runs),
                   nginx=median(r["nginx"]["rps"] for r in runs),
                   ratio=median(r["service"]["rps"] / r["nginx"]["rps"] for r in runs),
                   errors=sum(r[t]["errors"] for r in runs for t in r))
        if rps_goal is not None:
            row["goal"] = f"≥ {rps_goal} × nginx"
            row["met"] = row["ratio"] >= rps_goal and row["errors"] == 0
        table.append(row)
        cpu = dict(scenario="small reply throughput", figure=f"{name} CPU µs/request",
                   service=median(r["service"]["cpu_us_per_request"] for r in runs),
                   direct=median(r["direct"]["cpu_us_per_request"] for r in runs),
                   nginx=median(r["nginx"]["cpu_us_per_request"] for r in runs),
                   ratio=median(ratio(r["service"]["cpu_us_per_request"],
                                      r["nginx"]["cpu_us_per_request"]) for r in runs))
        if cpu_goal is not None:
            cpu["goal"] = f"≤ {cpu_goal} × nginx"
            cpu["met"] = cpu["ratio"] is not None and cpu["ratio"] <= cpu_goal
        table.append(cpu)
    return table


def micro_benchmark(args, reply):
    """The decode + write micro-benchmark on the very bytes the stand-in serves, beside simdjson's
    parse of them (the floor) and the JSON layer as it was before (the oracle), repetitions
    interleaved at random so that all share the machine's condition of the moment."""
    out = subprocess.run([str(args.build / "scan_decode_bench"), "--benchmark_format=json",
                          "--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"],
                         env=dict(os.environ, SCAN_REPLY_FILE=str(reply)), capture_output=True,
                         text=True, timeout=900, check=True).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return found


def big_reply(procs, args):
    reply = args.replies / "spans_10k.json"
    size_mb = reply.stat().st_size / 1e6
    # Peak memory of one request, in a process that has served nothing before.
    record = procs.work / "request-spans.txt"
    standin, sport = procs.standin(reply, record=record)
    service, port = procs.service(sport)
    time.sleep(0.5)
    idle = status(service.pid)["VmRSS"]
    written = one_request(port, SPANS) / 1e6
    first_peak = status(service.pid)["VmHWM"] - idle
    runs = []
    for _ in range(args.runs):
        d = wrk(f"http://127.0.0.1:{sport}", args.seconds, request_file=record, timeout=10)
        s = wrk(f"http://127.0.0.1:{port}{SPANS}", args.seconds, timeout=10)
        runs.append(dict(direct=d, service=s))
    after = status(service.pid)
    # A loop thread keeps a big request's memory for its next one, and gives it back once 10 s
    # pass without one.
    time.sleep(IDLE_BEFORE_TRIM_S + 2)
    settled = status(service.pid)["VmRSS"]
    procs.stop()
    bench = micro_benchmark(args, reply)
    ms = lambda b: b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    floor_ms = ms(bench["BM_SimdjsonParse"])
    decode, before = bench["BM_DecodeAndWrite"], bench["BM_DecodeAndWriteBefore"]
    decode_ms, before_ms = ms(decode), ms(before)
    mbps = lambda r: r["requests"] * size_mb / (r["duration_us"] / 1e6)
    added = median(r["service"]["p50_us"] - r["direct"]["p50_us"] for r in runs) / 1000
    return [
        dict(scenario="big reply", figure=f"/api/v1/spans, {size_mb:.2f} MB scan reply: MB/s",
             service=median(mbps(r["service"]) for r in runs),
             direct=median(mbps(r["direct"]) for r in runs),
             simdjson_parse=size_mb / floor_ms * 1000,
             errors=sum(r[t]["errors"] for r in runs for t in r)),
        dict(scenario="big reply", figure="time added per request (ms): service p50 − direct p50",
             service=added, simdjson_parse=floor_ms, ratio=added / floor_ms,
             goal="≤ 4 × simdjson parse", met=added / floor_ms <= 4),
        dict(scenario="big reply", figure="decode + write, micro-benchmark (ms)",
             service=decode_ms, simdjson_parse=floor_ms, before=before_ms,
             ratio=decode_ms / floor_ms, goal="≤ 3 × simdjson parse", met=decode_ms / floor_ms <= 3),
        dict(scenario="big reply", figure="the same before (the oracle), same run (ms)",
             service=before_ms, simdjson_parse=floor_ms, ratio=before_ms / floor_ms),
        dict(scenario="big reply", figure="peak RSS of one request (MB), fresh process",
             service=first_peak, reply=size_mb, ratio=first_peak / size_mb,
             goal="≤ 3 × reply size", met=first_peak / size_mb <= 3),
        dict(scenario="big reply", figure="peak RSS after the runs − idle RSS (MB)",
             service=after["VmHWM"] - idle, reply=size_mb, ratio=(after["VmHWM"] - idle) / size_mb),
        dict(scenario="big reply",
             figure=f"RSS {IDLE_BEFORE_TRIM_S + 2} s after the runs − idle RSS (MB)",
             service=settled - idle, reply=size_mb),
        dict(scenario="big reply", figure="micro-benchmark peak RSS of one request / reply",
             service=decode["rss_peak_x_reply"], before=before["rss_peak_x_reply"]),
        dict(scenario="big reply", figure="API reply size (MB)", service=written),
    ]


def many_waiting(procs, args, connections=2000, delay_ms=200):
    record = procs.work / "request-waiting.txt"
    standin, sport = procs.standin(args.replies / "services_list.json", delay_ms=delay_ms,
                                   threads=2, record=record)
    service, port = procs.service(sport)
    wrk(f"http://127.0.0.1:{port}/api/v1/services/list", 1)
    seconds = 2 * args.seconds
    runs = []
    for _ in range(args.runs):
        d = wrk(f"http://127.0.0.1:{sport}", seconds, connections, 4, record, timeout=10)
        s = wrk(f"http://127.0.0.1:{port}/api/v1/services/list", seconds, connections, 4,
                timeout=10, during=lambda: status(service.pid))
        s["threads"] = max(x["Threads"] for x in s["samples"])
        s["rss"] = max(x["VmRSS"] for x in s["samples"])
        runs.append(dict(direct=d, service=s))
    procs.stop()
    errors = sum(r["service"]["errors"] for r in runs)
    p99 = median(r["service"]["p99_us"] for r in runs) / 1000
    threads = max(r["service"]["threads"] for r in runs)
    rss = max(r["service"]["rss"] for r in runs)
    return [
        dict(scenario="many waiting", figure=f"{connections} connections, errors and time-outs",
             service=errors, direct=sum(r["direct"]["errors"] for r in runs),
             goal="all complete", met=errors == 0),
        dict(scenario="many waiting", figure="p50 (ms)",
             service=median(r["service"]["p50_us"] for r in runs) / 1000,
             direct=median(r["direct"]["p50_us"] for r in runs) / 1000, delay=delay_ms),
        dict(scenario="many waiting", figure="p99 (ms)", service=p99,
             direct=median(r["direct"]["p99_us"] for r in runs) / 1000, delay=delay_ms,
             ratio=p99 / delay_ms, goal="≤ 1.3 × delay", met=p99 / delay_ms <= 1.3),
        dict(scenario="many waiting", figure="req/s",
             service=median(r["service"]["rps"] for r in runs),
             direct=median(r["direct"]["rps"] for r in runs)),
        dict(scenario="many waiting", figure=f"threads (most seen; {CORES} cores)",
             service=threads, goal=f"≤ {CORES + 4}", met=threads <= CORES + 4),
        dict(scenario="many waiting", figure="RSS (MB, most seen)", service=rss,
             goal="< 200", met=rss < 200),
    ]


def compression(procs, args):
    standin, sport, service, port, _ = record_request(procs, args.replies / "spans_1mb.json", SPANS)
    url = f"http://127.0.0.1:{port}{SPANS}"
    runs = []
    for _ in range(args.runs):
        plain = wrk(url, args.seconds, timeout=10)
        gzip = wrk(url, args.seconds, header="Accept-Encoding: gzip", timeout=10)
        runs.append(dict(plain=plain, gzip=gzip))
    procs.stop()
    size = lambda r: r["bytes"] / max(r["requests"], 1) / 1e6
    return [
        dict(scenario="compression", figure="p50 per request (ms)",
             service=median(r["gzip"]["p50_us"] for r in runs) / 1000,
             uncompressed=median(r["plain"]["p50_us"] for r in runs) / 1000),
        dict(scenario="compression", figure="extra time per request for gzip (ms)",
             service=median(r["gzip"]["p50_us"] - r["plain"]["p50_us"] for r in runs) / 1000),
        dict(scenario="compression", figure="bytes on the wire per reply (MB)",
             service=median(size(r["gzip"]) for r in runs),
             uncompressed=median(size(r["plain"]) for r in runs)),
    ]


def startup(procs, args):
    standin, sport = procs.standin(args.replies / "services_list.json")
    times, rss = [], []
    for _ in range(args.runs):
        started = time.perf_counter()
        proc, _ = procs.service(sport)
        times.append(time.perf_counter() - started)
        time.sleep(1)
        rss.append(status(proc.pid)["VmRSS"])
        procs.stop_services()
    procs.stop()
    t = median(times) * 1000
    r = median(rss)
    return [
        dict(scenario="start-up and idle", figure="exec to accepting (ms)", service=t,
             goal="≤ 100", met=t <= 100),
        dict(scenario="start-up and idle", figure="idle RSS (MB)", service=r, goal="≤ 20",
             met=r <= 20),
    ]


SCENARIOS = {"latency": latency, "throughput": throughput, "big": big_reply,
             "waiting": many_waiting, "compression": compression, "startup": startup}


# ---- output ---------------------------------------------------------------------------------

REFERENCES = ("direct", "nginx", "overhead_service", "overhead_nginx", "simdjson_parse", "before",
              "reply", "delay", "uncompressed")


def text(v):
    if v is None:
        return "–"
    if isinstance(v, bool):
        return "yes" if v else "NO"
    if isinstance(v, float):
        return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"
    return str(v)


def print_table(rows):
    print()
    print(f"{'scenario':<24}{'figure':<54}{'service':>10}  references{'':<44}{'ratio':>8}  goal")
    for row in rows:
        refs = "  ".join(f"{k}={text(row[k])}" for k in REFERENCES if k in row)
        goal = row.get("goal", "")
        if goal:
            goal += " → " + text(row.get("met"))
        print(f"{row['scenario']:<24}{row['figure']:<54}{text(row.get('service')):>10}  "
              f"{refs:<54}{text(row.get('ratio')):>8}  {goal}")


def cores_text(cores):
    cores = sorted(cores)
    return f"{cores[0]}-{cores[-1]}" if cores == list(range(cores[0], cores[-1] + 1)) else \
        ",".join(map(str, cores))


def print_goals(rows):
    """Every goal of the run on its own, with its ratio: the summary to quote."""
    goals = [row for row in rows if row.get("goal")]
    print()
    print(f"goals: {sum(1 for row in goals if row.get('met'))} of {len(goals)} met")
    for row in goals:
        verdict = "met" if row.get("met") else "not met"
        figure = f"{row['scenario']}: {row['figure']}"
        print(f"  {verdict:<8} {figure:<80} {text(row.get('ratio', row.get('service'))):>8}"
              f"  (goal {row['goal']})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", default=",".join(SCENARIOS))
    parser.add_argument("--json", type=Path)
    parser.add_argument("--no-pin", action="store_true",
                        help="leave every process on every core")
    args = parser.parse_args()
    args.build = args.build.resolve()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: bench/run.sh installs it")
    # wrk's 2,000 connections and the service's as many again, each a descriptor.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    work = Path(tempfile.mkdtemp(prefix="qs-bench-"))
    args.replies = work / "replies"
    subprocess.run([sys.executable, str(HERE / "make_replies.py"), str(args.replies)], check=True)
    print(f"{CORES} cores; service and nginx with {SERVICE_THREADS} threads/workers; "
          f"{args.runs} runs of {args.seconds} s per figure, medians; logs in {work}", flush=True)
    if plan_cores(not args.no_pin):
        print("pinned: service and nginx on cores " + cores_text(PIN["service"]) + ", wrk on "
              + cores_text(PIN["wrk"]) + ", stand-in on " + cores_text(PIN["standin"]), flush=True)
    else:
        print("not pinned (--no-pin, or too few cores)", flush=True)
    rows = []
    procs = Procs(args.build, work)
    try:
        for name in args.only.split(","):
            print(f"-- {name}", flush=True)
            rows += SCENARIOS[name](procs, args)
            procs.stop()
    finally:
        procs.stop()
    print_table(rows)
    print_goals(rows)
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
