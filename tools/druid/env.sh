# Shared locations for the local Druid scripts; sourced, never run.
# Everything lives outside the repository so a clean checkout stays clean.
#
#   QS_DRUID_HOME  root of all local Druid state      (default ~/.cache/query-service)
#   QS_DRUID_DIST  the resolved jars (lib/)           (default $QS_DRUID_HOME/druid-<version>)
#   QS_DRUID_VAR   segments, metadata, ZK data, logs  (default $QS_DRUID_HOME/var)

DRUID_TOOLS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DRUID_VERSION="$(sed -n 's:.*<druid.version>\(.*\)</druid.version>.*:\1:p' "$DRUID_TOOLS_DIR/pom.xml")"

QS_DRUID_HOME="${QS_DRUID_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/query-service}"
QS_DRUID_DIST="${QS_DRUID_DIST:-$QS_DRUID_HOME/druid-$DRUID_VERSION}"
QS_DRUID_VAR="${QS_DRUID_VAR:-$QS_DRUID_HOME/var}"
QS_DRUID_LOG_DIR="$QS_DRUID_VAR/log"
QS_DRUID_PID_DIR="$QS_DRUID_VAR/pids"

QS_DRUID_ZK_PORT="${QS_DRUID_ZK_PORT:-2181}"
QS_DRUID_COORDINATOR_PORT="${QS_DRUID_COORDINATOR_PORT:-8081}"
QS_DRUID_BROKER_PORT="${QS_DRUID_BROKER_PORT:-8082}"
QS_DRUID_HISTORICAL_PORT="${QS_DRUID_HISTORICAL_PORT:-8083}"
QS_DRUID_INDEXER_PORT="${QS_DRUID_INDEXER_PORT:-8091}"
QS_DRUID_DERBY_PORT="${QS_DRUID_DERBY_PORT:-1527}"

QS_DRUID_BROKER_URL="http://127.0.0.1:$QS_DRUID_BROKER_PORT"
QS_DRUID_COORDINATOR_URL="http://127.0.0.1:$QS_DRUID_COORDINATOR_PORT"

# Start order matters: Derby runs inside the coordinator, and every Druid
# service needs ZooKeeper for discovery.
DRUID_SERVICES=(zookeeper coordinator-overlord broker historical indexer)

druid_log() { printf '[druid] %s\n' "$*" >&2; }
druid_die() { printf '[druid] ERROR: %s\n' "$*" >&2; exit 1; }

# Installs Debian packages for missing commands: druid_require CMD:PKG ...
# Runs apt-get update at most once, and only when something is missing.
druid_require() {
  local missing=() spec
  for spec in "$@"; do
    command -v "${spec%%:*}" >/dev/null 2>&1 || missing+=("${spec#*:}")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) == 0 ]] || druid_die "missing packages ${missing[*]} (run as root or install them)"
  druid_log "installing ${missing[*]}"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null \
      || druid_die "apt-get install ${missing[*]} failed"
  fi
}

# Druid 28 runs on Java 8, 11 or 17; the machine default may be newer, so look
# for a 17 explicitly. QS_DRUID_JAVA overrides.
druid_find_java() {
  if [[ -n "${QS_DRUID_JAVA:-}" ]]; then echo "$QS_DRUID_JAVA"; return; fi
  local j
  for j in /usr/lib/jvm/java-17-openjdk-*/bin/java; do
    [[ -x "$j" ]] && { echo "$j"; return; }
  done
  if command -v java >/dev/null && java -version 2>&1 | grep -q 'version "17\.'; then
    command -v java; return
  fi
  return 1
}

# Prints the Java 17 to run Druid with, installing Debian's JRE if there is none.
druid_require_java() {
  local j
  if j="$(druid_find_java)"; then echo "$j"; return; fi
  [[ $(id -u) == 0 ]] || druid_die "no Java 17 found (install openjdk-17-jre-headless or set QS_DRUID_JAVA)"
  druid_log "installing openjdk-17-jre-headless"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openjdk-17-jre-headless >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openjdk-17-jre-headless >/dev/null \
      || druid_die "apt-get install openjdk-17-jre-headless failed"
  fi
  druid_find_java || druid_die "no Java 17 found after installing it"
}
