#!/usr/bin/env bash
# Runs tests/druid_e2e against a real local Druid (tools/druid), once per service binary given
# (default: build/query-service). Fetches and starts Druid when its broker does not answer yet,
# loads the generated spans when they are missing, stale or of another generator (see
# tools/druid/ingest.py), and stops Druid at the end only if this script started it, so a
# developer's running Druid survives. If Druid cannot be fetched, started or loaded, the run
# fails and says why.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/druid/env.sh

binaries=("$@")
((${#binaries[@]})) || binaries=(build/query-service)
for b in "${binaries[@]}"; do
  [[ -x $b ]] || { echo "test_real_druid: no service binary at $b; build it first" >&2; exit 1; }
done

fail() { echo "test_real_druid: FAILED: $*" >&2; exit 1; }
began=$SECONDS

if curl -fsS -o /dev/null --max-time 3 "$QS_DRUID_BROKER_URL/druid/broker/v1/readiness" 2>/dev/null; then
  echo "test_real_druid: using the Druid already running at $QS_DRUID_BROKER_URL (left running)"
else
  # Set before starting, so that services a failed start left behind are stopped too.
  trap 'echo "test_real_druid: stopping the Druid this run started"; tools/druid/stop.sh' EXIT
  tools/druid/start.sh || fail "Druid could not be fetched or started (reason above; logs in $QS_DRUID_LOG_DIR)"
fi
started_at=$SECONDS

# The recent spans lie in the 23 hours before the dataset's now; reload well before they age out.
tools/druid/ingest.sh --if-needed --max-age-hours 12 >/dev/null ||
  fail "the generated spans could not be loaded into Druid (reason above)"
loaded_at=$SECONDS

export QS_DRUID_VAR QS_DRUID_BROKER_URL
for b in "${binaries[@]}"; do
  echo "test_real_druid: suite against $QS_DRUID_BROKER_URL with $b"
  QS_BINARY="$(realpath "$b")" python3 -m pytest -q -p no:cacheprovider tests/druid_e2e
done
echo "test_real_druid: Druid up $((started_at - began)) s, data $((loaded_at - started_at)) s," \
     "suite $((SECONDS - loaded_at)) s"
