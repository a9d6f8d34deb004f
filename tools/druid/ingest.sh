#!/usr/bin/env bash
# Generates span rows and loads them into the running local Druid; see
# ingest.py for the steps and options (--spans, --seed, --now, --if-needed,
# --datasource). Prints the ingested dataset's record as one JSON line.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
druid_require python3:python3
export QS_DRUID_VAR QS_DRUID_BROKER_URL QS_DRUID_COORDINATOR_URL
exec python3 "$DRUID_TOOLS_DIR/ingest.py" "$@"
