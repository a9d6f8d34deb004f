#!/usr/bin/env bash
# Resolves Druid's server classpath (with the datasketches extension) through
# Maven into $QS_DRUID_DIST/lib. Idempotent: a completed fetch leaves a stamp
# naming the pom it came from, and a second run with the same pom does nothing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"

stamp="$QS_DRUID_DIST/.fetched"
pom_sum="$(sha256sum "$DRUID_TOOLS_DIR/pom.xml" | cut -d' ' -f1)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$pom_sum" ]]; then
  exit 0
fi

druid_require_java >/dev/null
druid_require mvn:maven

druid_log "resolving Druid $DRUID_VERSION into $QS_DRUID_DIST/lib (first run downloads ~140 MB)"
tmp="$QS_DRUID_DIST/lib.partial"
rm -rf "$tmp"
mkdir -p "$QS_DRUID_DIST"
start=$SECONDS
if ! mvn -B -q -f "$DRUID_TOOLS_DIR/pom.xml" dependency:copy-dependencies \
      -DincludeScope=runtime -DoutputDirectory="$tmp" >"$QS_DRUID_DIST/fetch.log" 2>&1; then
  tail -n 20 "$QS_DRUID_DIST/fetch.log" >&2
  druid_die "Maven could not resolve Druid $DRUID_VERSION (full log: $QS_DRUID_DIST/fetch.log)"
fi
for must in druid-services druid-datasketches zookeeper derbynet; do
  ls "$tmp"/"$must"-[0-9]*.jar >/dev/null 2>&1 || druid_die "resolved classpath lacks $must"
done
rm -rf "$QS_DRUID_DIST/lib"
mv "$tmp" "$QS_DRUID_DIST/lib"
echo "$pom_sum" >"$stamp"
druid_log "fetched $(ls "$QS_DRUID_DIST/lib" | wc -l) jars, $(du -sh "$QS_DRUID_DIST/lib" | cut -f1) in $((SECONDS - start)) s"
