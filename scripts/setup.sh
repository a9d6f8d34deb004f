#!/usr/bin/env bash
# Installs every Debian package the build, the service and the test suites need.
# Idempotent: prints nothing and touches nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev zlib1g-dev libfmt-dev libsimdjson-dev
  # the Druid client's TLS (Asio's OpenSSL streams)
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest curl
  # libFuzzer (scripts/fuzz.sh): clang 19, the first whose C++23 mode compiles GCC 12's <expected>
  clang-19 libclang-rt-19-dev
  # the one formatter whose output the test command checks (.clang-format)
  clang-format-19
  # the browser test: Debian's Chromium driven by npm's playwright-core (Node.js 20 or later)
  chromium nodejs
  # /metrics: the metric registry and text format; the end-to-end test scrapes the service with
  # a real Prometheus of its own and lints the exposition with promtool (the package's system
  # service is not used)
  prometheus-cpp-dev prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root (or install them)" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
