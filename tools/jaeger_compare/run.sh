#!/usr/bin/env bash
# Builds Jaeger v1.76.0 (the all-in-one, about 120 MB) once into a cache directory outside the
# repository, then runs the comparison (compare.py) with it and build/query-service. Needs Go
# 1.24 or later and the local Druid of tools/druid running. Not part of CI.
#   tools/jaeger_compare/run.sh [compare.py options]
# QS_JAEGER_HOME: where the Go module, its caches and the binary live (default below).
set -euo pipefail
cd "$(dirname "$0")/../.."
version=v1.76.0
home=${QS_JAEGER_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/query-service/jaeger-$version}
bin=$home/jaeger
if [[ ! -x $bin ]]; then
  go=$(command -v go || echo /usr/local/go/bin/go)
  [[ -x $go ]] || { echo "run.sh: no Go toolchain (go on PATH or /usr/local/go/bin/go)" >&2; exit 1; }
  mkdir -p "$home"
  echo "run.sh: building Jaeger $version into $home (a few minutes)" >&2
  (
    cd "$home"
    export GOPATH=$home/gopath GOMODCACHE=$home/gopath/pkg/mod GOCACHE=$home/gocache GOFLAGS=-modcacherw
    [[ -f go.mod ]] || "$go" mod init x
    "$go" get -tool "github.com/jaegertracing/jaeger/cmd/jaeger@$version"
    "$go" build -o jaeger.tmp github.com/jaegertracing/jaeger/cmd/jaeger
    mv jaeger.tmp jaeger
  )
fi
exec python3 tools/jaeger_compare/compare.py --jaeger "$bin" "$@"
