#!/usr/bin/env bash
# Starts a local single-machine Druid (ZooKeeper, coordinator-overlord, broker,
# historical, indexer) in the background and waits until each one is ready.
# Idempotent: services that already run under our pid files are left alone.
# Logs: $QS_DRUID_VAR/log/<service>.log; pids: $QS_DRUID_VAR/pids/<service>.pid.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"

READY_TIMEOUT="${QS_DRUID_READY_TIMEOUT:-240}"

druid_require curl:curl
JAVA="$(druid_require_java)"
"$DRUID_TOOLS_DIR/fetch.sh"

mkdir -p "$QS_DRUID_VAR"/{conf,log,pids,tmp,zk,segments,segment-cache,indexing-logs,task,processing} \
         "$QS_DRUID_DIST/extensions" "$QS_DRUID_DIST/hadoop-dependencies"

# Render the configuration on every start so edits in the repository apply.
render_conf() {
  local src dst
  rm -rf "$QS_DRUID_VAR/conf"
  mkdir -p "$QS_DRUID_VAR/conf"
  (cd "$DRUID_TOOLS_DIR/conf" && find . -type f) | while read -r src; do
    dst="$QS_DRUID_VAR/conf/$src"
    mkdir -p "$(dirname "$dst")"
    sed -e "s#@VAR@#$QS_DRUID_VAR#g" -e "s#@DIST@#$QS_DRUID_DIST#g" \
        -e "s#@ZK_PORT@#$QS_DRUID_ZK_PORT#g" -e "s#@DERBY_PORT@#$QS_DRUID_DERBY_PORT#g" \
        -e "s#@COORDINATOR_PORT@#$QS_DRUID_COORDINATOR_PORT#g" \
        -e "s#@BROKER_PORT@#$QS_DRUID_BROKER_PORT#g" \
        -e "s#@HISTORICAL_PORT@#$QS_DRUID_HISTORICAL_PORT#g" \
        -e "s#@INDEXER_PORT@#$QS_DRUID_INDEXER_PORT#g" \
        "$DRUID_TOOLS_DIR/conf/$src" >"$dst"
  done
}

service_port() {
  case "$1" in
    zookeeper) echo "$QS_DRUID_ZK_PORT" ;;
    coordinator-overlord) echo "$QS_DRUID_COORDINATOR_PORT" ;;
    broker) echo "$QS_DRUID_BROKER_PORT" ;;
    historical) echo "$QS_DRUID_HISTORICAL_PORT" ;;
    indexer) echo "$QS_DRUID_INDEXER_PORT" ;;
  esac
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

http_ok() { curl -fsS -o /dev/null --max-time 3 "$1" 2>/dev/null; }

# Ready means: able to do the service's job, not merely listening.
service_ready() {
  local port; port="$(service_port "$1")"
  case "$1" in
    zookeeper)
      [[ "$( (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf ruok >&3 && timeout 3 cat <&3) 2>/dev/null)" == imok ]] ;;
    coordinator-overlord)
      http_ok "http://127.0.0.1:$port/status/health" &&
        http_ok "http://127.0.0.1:$port/druid/coordinator/v1/isLeader" &&
        http_ok "http://127.0.0.1:$port/druid/indexer/v1/isLeader" ;;
    broker)
      http_ok "http://127.0.0.1:$port/status/health" &&
        http_ok "http://127.0.0.1:$port/druid/broker/v1/readiness" ;;
    historical)
      http_ok "http://127.0.0.1:$port/status/health" &&
        http_ok "http://127.0.0.1:$port/druid/historical/v1/readiness" ;;
    indexer)
      http_ok "http://127.0.0.1:$port/status/health" ;;
  esac
}

# A pid counts as ours only if the process still carries our marker property,
# so a recycled pid is never mistaken for a running service.
pid_alive() {
  local pid="$1" svc="$2"
  [[ -n "$pid" && -r "/proc/$pid/cmdline" ]] &&
    tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qx -- "-Dqs.druid.service=$svc"
}

JAVA_17_FLAGS=(
  --add-exports=java.base/jdk.internal.misc=ALL-UNNAMED
  --add-exports=java.base/jdk.internal.ref=ALL-UNNAMED
  --add-opens=java.base/java.nio=ALL-UNNAMED
  --add-opens=java.base/sun.nio.ch=ALL-UNNAMED
  --add-opens=java.base/jdk.internal.ref=ALL-UNNAMED
  --add-opens=java.base/java.io=ALL-UNNAMED
  --add-opens=java.base/java.lang=ALL-UNNAMED
  --add-opens=jdk.management/com.sun.management.internal=ALL-UNNAMED
)

launch() {
  local svc="$1" conf="$QS_DRUID_VAR/conf" cmd jvm=()
  mapfile -t jvm < <(grep -v '^\s*\(#\|$\)' "$conf/$svc/jvm.config")
  local common=(-Dqs.druid.service="$svc" -XX:+UseSerialGC -XX:+ExitOnOutOfMemoryError
                -Duser.timezone=UTC -Dfile.encoding=UTF-8 -Djava.io.tmpdir="$QS_DRUID_VAR/tmp"
                -Dlog4j.configurationFile="$conf/_common/log4j2.xml"
                -Djava.util.logging.manager=org.apache.logging.log4j.jul.LogManager)
  if [[ "$svc" == zookeeper ]]; then
    cmd=("$JAVA" "${common[@]}" "${jvm[@]}" -cp "$QS_DRUID_DIST/lib/*"
         org.apache.zookeeper.server.quorum.QuorumPeerMain "$conf/zookeeper/zoo.cfg")
  else
    cmd=("$JAVA" "${common[@]}" "${JAVA_17_FLAGS[@]}" "${jvm[@]}"
         -cp "$conf/$svc:$conf/_common:$QS_DRUID_DIST/lib/*"
         org.apache.druid.cli.Main server "${svc%-overlord}")
  fi
  # setsid: the services must outlive this script and the shell that ran it.
  (cd "$QS_DRUID_VAR" && exec setsid "${cmd[@]}" </dev/null >>"$QS_DRUID_LOG_DIR/$svc.log" 2>&1) &
  echo $! >"$QS_DRUID_PID_DIR/$svc.pid"
}

render_conf
all_start=$SECONDS
started=0
for svc in "${DRUID_SERVICES[@]}"; do
  pidfile="$QS_DRUID_PID_DIR/$svc.pid"
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  launched=0
  if pid_alive "$pid" "$svc"; then
    if service_ready "$svc"; then
      druid_log "$svc already running (pid $pid)"
      continue
    fi
    druid_log "$svc (pid $pid) is running but not ready yet; waiting"
  else
    rm -f "$pidfile"
    port="$(service_port "$svc")"
    port_open "$port" && druid_die "port $port needed by $svc is taken by a process this script did not start"
    printf '\n===== %s start %s =====\n' "$svc" "$(date -u +%FT%TZ)" >>"$QS_DRUID_LOG_DIR/$svc.log"
    launch "$svc"
    pid="$(cat "$pidfile")"
    started=1 launched=1
  fi
  t0=$SECONDS
  until service_ready "$svc"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 40 "$QS_DRUID_LOG_DIR/$svc.log" >&2
      druid_die "$svc exited during start-up (log: $QS_DRUID_LOG_DIR/$svc.log)"
    fi
    if ((SECONDS - t0 > READY_TIMEOUT)); then
      tail -n 40 "$QS_DRUID_LOG_DIR/$svc.log" >&2
      druid_die "$svc not ready after ${READY_TIMEOUT}s (log: $QS_DRUID_LOG_DIR/$svc.log)"
    fi
    sleep 0.5
  done
  ((launched)) && druid_log "$svc ready after $((SECONDS - t0)) s (pid $pid)"
done

if ((started)); then
  druid_log "Druid $DRUID_VERSION ready in $((SECONDS - all_start)) s"
else
  druid_log "Druid $DRUID_VERSION already running and healthy"
fi
druid_log "broker $QS_DRUID_BROKER_URL  coordinator/overlord $QS_DRUID_COORDINATOR_URL"
druid_log "logs in $QS_DRUID_LOG_DIR"
