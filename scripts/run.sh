#!/usr/bin/env bash
# Installs what is missing, builds build/query-service and runs it in the foreground on
# 0.0.0.0:8080. The broker and the rest of the configuration come from the environment
# (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target query-service
exec build/query-service
