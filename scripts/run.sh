#!/usr/bin/env bash
# Installs what is missing, builds build/query-service and runs it in the foreground on
# 0.0.0.0:8080.
#
# Without DruidClientUrl and DruidDatasource in the environment it serves a local Druid
# (tools/druid): started here unless it already runs, and loaded once with generated spans
# (reloaded when they are more than 12 hours old). With either variable set it uses the
# environment as it is and starts no Druid. scripts/stop.sh stops the service and the local Druid.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/druid/env.sh

pidfile="$QS_DRUID_PID_DIR/query-service.pid"
pid=$(cat "$pidfile" 2>/dev/null || true)
if [[ -n $pid && $(readlink "/proc/$pid/exe" 2>/dev/null) == "$PWD/build/query-service" ]]; then
  echo "run: the service already runs (pid $pid); scripts/stop.sh stops it" >&2
  exit 1
fi

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target query-service

now_ms=$(($(date +%s) * 1000))
if [[ -z ${DruidClientUrl:-} && -z ${DruidDatasource:-} ]]; then
  tools/druid/start.sh
  record=$(tools/druid/ingest.sh --if-needed --max-age-hours 12)
  now_ms=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["now_ms"])' "$record")
  export DruidClientUrl=$QS_DRUID_BROKER_URL DruidDatasource=spans
  echo "run: serving the local Druid at $DruidClientUrl, datasource spans (generated spans of" \
       "the 23 hours before the time below); scripts/stop.sh stops it"
else
  echo "run: serving DruidClientUrl=${DruidClientUrl:-(unset)} DruidDatasource=${DruidDatasource:-(unset)}"
fi

end=$((now_ms * 1000000))
start=$((end - 24 * 3600 * 1000000000))
range="start=$start&end=$end"
api=http://127.0.0.1:8080/api/v1
cat <<EOF
run: example requests, over the 24 hours before $(date -u -d "@$((now_ms / 1000))" +%FT%TZ):
  curl -s '$api/services/list'
  curl -s '$api/services?$range'
  curl -s '$api/service/overview?$range&step=3600&service=frontend'
  curl -s '$api/service/top_endpoints?$range&service=checkout'
  curl -s '$api/service/externalErrors?$range&step=3600&service=payments'
  curl -s '$api/usage?$range&step=3600'
  curl -s '$api/spans?$range&service=payments&limit=3&pretty=true'
  curl -s '$api/spans/aggregates?$range&step=3600&dimension=duration&aggregation_option=p99'
  curl -s 'http://127.0.0.1:8080/jaeger/api/traces?service=checkout&limit=2&start=$((now_ms * 1000 - 86400000000))&end=$((now_ms * 1000))'
  curl -s 'http://127.0.0.1:8080/tempo/api/v2/search/tag/resource.service.name/values?start=$((now_ms / 1000 - 86400))&end=$((now_ms / 1000))'
  curl -s -G 'http://127.0.0.1:8080/tempo/api/search' --data-urlencode 'q={ resource.service.name = "cart" && status = error }' --data 'start=$((now_ms / 1000 - 86400))&end=$((now_ms / 1000))&limit=3'
EOF

mkdir -p "$QS_DRUID_PID_DIR"
echo $$ >"$pidfile"  # exec keeps this pid
exec build/query-service
