#!/usr/bin/env bash
# Stops the services start.sh started, by their recorded pids, newest first.
# Idempotent: a missing pid file or a dead process is not an error.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"

STOP_TIMEOUT="${QS_DRUID_STOP_TIMEOUT:-30}"

ours() {
  [[ -n "$1" && -r "/proc/$1/cmdline" ]] &&
    tr '\0' '\n' <"/proc/$1/cmdline" | grep -qx -- "-Dqs.druid.service=$2"
}

for ((i = ${#DRUID_SERVICES[@]} - 1; i >= 0; i--)); do
  svc="${DRUID_SERVICES[i]}"
  pidfile="$QS_DRUID_PID_DIR/$svc.pid"
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  if ! ours "$pid" "$svc"; then
    rm -f "$pidfile"
    continue
  fi
  kill -TERM "$pid"
  t0=$SECONDS
  while ours "$pid" "$svc" && ((SECONDS - t0 < STOP_TIMEOUT)); do sleep 0.3; done
  if ours "$pid" "$svc"; then
    druid_log "$svc (pid $pid) ignored SIGTERM for ${STOP_TIMEOUT}s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  druid_log "stopped $svc (pid $pid)"
done
