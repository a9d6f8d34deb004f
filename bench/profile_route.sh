#!/usr/bin/env bash
# One route of a service binary under wrk, against the broker stand-in, for what loadbench.py
# does not print: the CPU per request split into user and system time, the system calls per
# request (strace -c), a CPU profile (perf record), or the page faults of sequential requests.
#
#   bench/profile_route.sh BINARY ROUTE REPLY MODE [CONNECTIONS] [SECONDS]
#     MODE plain   requests/s and CPU µs per request (user, system)
#          strace  the same, plus `strace -c -f` of the service (it slows the service: divide
#                  the calls by the requests it prints)
#          perf    the same, plus `perf record -e cpu-clock -g` into $WORK/perf.data
#          faults  CONNECTIONS (default 40) requests one after the other on one connection:
#                  page faults, CPU ms per request, p50 and resident memory after
#   e.g. bench/profile_route.sh build-release/query-service /api/v1/services/list \
#          /tmp/replies/services_list.json strace 64 5
#
# REPLY is a file of bench/make_replies.py; the stand-in comes from the binary's build directory.
# The service runs on cores 0-7, wrk on 8-11, the stand-in on 12-14 (taskset), as loadbench.py
# pins them on a 15-core machine. WORK (default /tmp/profile_route) keeps the logs.
set -euo pipefail
bin=$(realpath "$1") route=$2 reply=$(realpath "$3") mode=$4
connections=${5:-64} seconds=${6:-5}
work=${WORK:-/tmp/profile_route}
mkdir -p "$work"
standin_port=$((20000 + RANDOM % 10000))
port=$((standin_port + 1))

taskset -c 12-14 "$(dirname "$bin")/broker_standin" --listen "127.0.0.1:$standin_port" \
  --reply "$reply" --threads 3 >"$work/standin.log" 2>&1 &
standin=$!
service=
tracer=
cleanup() {
  [ -n "$tracer" ] && kill -INT "$tracer" 2>/dev/null && wait "$tracer" 2>/dev/null
  kill $service $standin 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
sleep 0.3
DruidClientUrl="http://127.0.0.1:$standin_port" DruidDatasource=spans TZ=UTC \
  QS_TEST_LISTEN="127.0.0.1:$port" taskset -c 0-7 "$bin" >"$work/service.log" 2>&1 &
service=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.05; done

if [ "$mode" = faults ]; then
  python3 - "$service" "$port" "$route" "${5:-40}" <<'EOF'
import http.client, sys, time
pid, port, route, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def stat():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[7]), int(f[11]), int(f[12])
tick_ms = 1000 / 100
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(5):  # the thread's heap, its broker connection
    c.request("GET", route); r = c.getresponse(); r.read()
assert r.status == 200, r.status
faults0, user0, sys0 = stat()
times = []
for _ in range(n):
    started = time.perf_counter()
    c.request("GET", route); r = c.getresponse(); body = r.read()
    times.append(time.perf_counter() - started)
faults1, user1, sys1 = stat()
times.sort()
rss = next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")).split()[1]
print(f"page faults/request {(faults1 - faults0) / n:.0f}, user ms/request "
      f"{(user1 - user0) * tick_ms / n:.2f}, system ms/request {(sys1 - sys0) * tick_ms / n:.2f}, "
      f"p50 {times[n // 2] * 1000:.2f} ms, RSS after {rss} kB, reply {len(body)} bytes")
EOF
  exit 0
fi

url="http://127.0.0.1:$port$route"
threads=$((connections < 2 ? 1 : 2))
taskset -c 8-11 wrk -t"$threads" -c"$connections" -d1s "$url" >/dev/null  # warm
read -r user0 sys0 < <(awk '{print $14, $15}' "/proc/$service/stat")
case $mode in
  strace) strace -c -f -p "$service" -o "$work/strace.txt" & tracer=$!; sleep 0.5 ;;
  perf) perf record -e cpu-clock -F 4000 -g -p "$service" -o "$work/perf.data" >/dev/null 2>&1 &
        tracer=$!; sleep 0.5 ;;
  plain) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
taskset -c 8-11 wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.txt"
read -r user1 sys1 < <(awk '{print $14, $15}' "/proc/$service/stat")
grep -E "Requests/sec|^ +50%" "$work/wrk.txt"
requests=$(grep -oE "[0-9]+ requests in" "$work/wrk.txt" | cut -d' ' -f1)
tick_us=$((1000000 / $(getconf CLK_TCK)))
echo "requests $requests; CPU µs/request $(((user1 - user0 + sys1 - sys0) * tick_us / requests))" \
  "(user $(((user1 - user0) * tick_us / requests)), system $(((sys1 - sys0) * tick_us / requests)))"
if [ -n "$tracer" ]; then
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true; tracer=
fi
[ "$mode" = strace ] && head -25 "$work/strace.txt"
exit 0
