#!/usr/bin/env bash
# Stops what scripts/run.sh started: the service (by the pid run.sh recorded) and the local
# Druid (tools/druid/stop.sh, by the pids start.sh recorded). Doing nothing is not an error.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/druid/env.sh

pidfile="$QS_DRUID_PID_DIR/query-service.pid"
pid=$(cat "$pidfile" 2>/dev/null || true)
# Only a process that still runs our binary: the pid may have been reused since.
if [[ -n $pid && $(readlink "/proc/$pid/exe" 2>/dev/null) == "$PWD/build/query-service" ]]; then
  kill -TERM "$pid"
  echo "stop: stopped the service (pid $pid)"
fi
rm -f "$pidfile"
tools/druid/stop.sh
