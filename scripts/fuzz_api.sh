#!/usr/bin/env bash
# The schema-driven fuzz run of the whole API, longer than CI's 45-second run: schemathesis sends
# generated valid and invalid requests for every route in docs/openapi.yaml to the built service
# (against the scripted fake broker) and fails on any 5xx, any status, content type, header or body
# the description does not allow, or a service that stops.
#
#   scripts/fuzz_api.sh [SECONDS] [SEED]     defaults: 600 seconds, a fresh seed
#
# It builds and fuzzes build/query-service, or the binary named by QS_BINARY without building.
# A failure prints a curl command that reproduces it; rerun with the printed seed to repeat a run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}

scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  -r tests/requirements.txt
if [ -z "${QS_BINARY:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target query-service
  QS_BINARY=$PWD/build/query-service
fi

echo "fuzz: ${seconds} s, seed ${seed}, ${QS_BINARY}"
QS_BINARY="$QS_BINARY" QS_FUZZ_SECONDS="$seconds" QS_FUZZ_SEED="$seed" \
  exec python3 -m pytest -q -s -p no:cacheprovider tests/e2e/test_api_fuzz.py
