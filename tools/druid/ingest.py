#!/usr/bin/env python3
"""Generates span rows and loads them into the local Druid by native batch.

Run through ingest.sh, which supplies the locations (QS_DRUID_VAR and the
service URLs). Steps:
  1. generate the rows (testkit/spans.py) into
     $QS_DRUID_VAR/datasets/<datasource>.ndjson;
  2. drop the datasource's current segments, so rows of an earlier run with
     another --now cannot linger in time chunks the new data does not cover;
  3. submit an index_parallel task reading that file, wait for SUCCESS;
  4. poll the broker's SQL until COUNT(*) equals the number of rows: only then
     are all segments loaded on the historical and the table known to SQL;
  5. record what was ingested in $QS_DRUID_VAR/datasets/<datasource>.json, so a
     test suite can regenerate the same rows (same spans, seed and now), with the
     generator's version and the rows' digest.

With --if-needed nothing is done when that record matches --spans/--seed (and
--now, if given), was written by the current generator version, the generator
still yields rows of the recorded digest, and the broker already counts that
many rows; so a changed generator reloads, and no rows of an earlier one stay
under the checks. --max-age-hours H adds one more condition: the record's now
is at most H hours old, since the recent spans of an older dataset have
slipped out of the last-day queries.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                ".."))  # the shared test kit (testkit/)
from testkit import spans  # noqa: E402
from testkit.local_druid import (  # noqa: E402
    COORDINATOR, VAR, dataset_record, dataset_record_path, http, record_mismatch, sql_count)


def log(msg):
    print("[ingest] " + msg, file=sys.stderr, flush=True)


def ingestion_spec(datasource, base_dir, file_name):
    mv = {"type": "string", "multiValueHandling": "ARRAY"}
    return {
        "type": "index_parallel",
        "spec": {
            "dataSchema": {
                "dataSource": datasource,
                "timestampSpec": {"column": "__time", "format": "millis"},
                "dimensionsSpec": {"dimensions": [
                    "TraceId", "SpanId", "ServiceName", "Name", "Kind",
                    {"type": "long", "name": "DurationNano"},
                    # ARRAY keeps each row's values in input order: TagsKeys[i]
                    # and TagsValues[i] must stay one tag.
                    dict(mv, name="TagsKeys"), dict(mv, name="TagsValues"), dict(mv, name="Tags"),
                    "References", "ExternalHttpUrl",
                    {"type": "long", "name": "StatusCode"},
                ]},
                "metricsSpec": [{"type": "quantilesDoublesSketch", "name": "QuantileDuration",
                                 "fieldName": "DurationNano", "k": 128}],
                "granularitySpec": {"type": "uniform", "segmentGranularity": "DAY",
                                    "queryGranularity": "NONE", "rollup": False},
            },
            "ioConfig": {
                "type": "index_parallel",
                "inputSource": {"type": "local", "baseDir": base_dir, "filter": file_name},
                "inputFormat": {"type": "json"},
                "appendToExisting": False,
            },
            # One sequential task: stays within the indexer's two slots.
            "tuningConfig": {"type": "index_parallel", "maxNumConcurrentSubTasks": 1,
                             "partitionsSpec": {"type": "dynamic"}},
        },
    }


def run_task(spec, timeout):
    status, body = http("POST", COORDINATOR + "/druid/indexer/v1/task", spec)
    if status != 200:
        raise SystemExit("task submission failed: %s %s" % (status, body))
    task_id = body["task"]
    deadline = time.time() + timeout
    while True:
        status, body = http("GET", COORDINATOR + "/druid/indexer/v1/task/%s/status" % task_id)
        state = (body or {}).get("status", {}).get("status") if status == 200 else None
        if state == "SUCCESS":
            return task_id
        if state == "FAILED":
            msg = body["status"].get("errorMsg")
            raise SystemExit("task %s FAILED: %s (task log: %s/druid/indexer/v1/task/%s/log)"
                             % (task_id, msg, COORDINATOR, task_id))
        if time.time() > deadline:
            raise SystemExit("task %s not done after %ds (state %s)" % (task_id, timeout, state))
        time.sleep(1)


def drop_existing(datasource, timeout):
    status, body = http("GET", COORDINATOR + "/druid/coordinator/v1/metadata/datasources")
    if status != 200 or datasource not in (body or []):
        return
    log("dropping the current segments of %s" % datasource)
    status, body = http("DELETE", COORDINATOR + "/druid/coordinator/v1/datasources/" + datasource)
    if status != 200:
        raise SystemExit("marking %s unused failed: %s %s" % (datasource, status, body))
    # Remove them from deep storage and metadata too, or every re-run grows var/.
    run_task({"type": "kill", "dataSource": datasource,
              "interval": "1000-01-01/3000-01-01"}, timeout)
    # Wait until the broker stops serving the old rows; otherwise a new dataset
    # of the same size would pass the row-count check while old rows remain.
    deadline = time.time() + timeout
    while sql_count(datasource) not in (None, 0):
        if time.time() > deadline:
            raise SystemExit("old segments of %s still served after %ds" % (datasource, timeout))
        time.sleep(1)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generate spans and ingest them into Druid.")
    ap.add_argument("--datasource", default=os.environ.get("QS_DRUID_DATASOURCE", "spans"))
    ap.add_argument("--spans", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--now", type=int, default=None,
                    help="reference time, epoch ms (default: the current time)")
    ap.add_argument("--if-needed", action="store_true",
                    help="skip when the same dataset is already loaded")
    ap.add_argument("--max-age-hours", type=float, default=None,
                    help="with --if-needed: reload a dataset generated longer ago than this")
    ap.add_argument("--timeout", type=int, default=600, help="seconds for each wait")
    args = ap.parse_args(argv)

    ds_dir = os.path.join(VAR, "datasets")
    os.makedirs(ds_dir, exist_ok=True)
    meta_path = dataset_record_path(args.datasource)
    if args.if_needed and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        why = record_mismatch(meta, args.spans, args.seed, args.now)
        if why is None and args.max_age_hours is not None:
            age_hours = (time.time() * 1000 - meta["now_ms"]) / 3.6e6
            if age_hours > args.max_age_hours:
                why = "generated %.1f h ago" % age_hours
        if why is None:
            count = sql_count(args.datasource)
            if count != args.spans:
                why = "the broker counts %s rows of %d loaded" % (count, args.spans)
        if why is None:
            log("%s already holds %d spans (seed %d, now %d, generator version %d); nothing to do"
                % (args.datasource, args.spans, args.seed, meta["now_ms"],
                   meta["generator_version"]))
            print(json.dumps(meta))
            return 0
        log("reloading %s: %s" % (args.datasource, why))

    now_ms = args.now if args.now is not None else int(time.time() * 1000)
    file_name = args.datasource + ".ndjson"
    t0 = time.time()
    rows = spans.generate(args.spans, args.seed, now_ms)
    with open(os.path.join(ds_dir, file_name), "w", encoding="utf-8") as f:
        spans.write_ndjson(rows, f)
    log("generated %d spans (seed %d, now %d) in %.1fs" % (args.spans, args.seed, now_ms,
                                                          time.time() - t0))
    if os.path.exists(meta_path):
        os.remove(meta_path)

    t1 = time.time()
    drop_existing(args.datasource, args.timeout)
    task_id = run_task(ingestion_spec(args.datasource, ds_dir, file_name), args.timeout)
    t2 = time.time()
    log("task %s SUCCESS after %.1fs" % (task_id, t2 - t1))

    deadline = time.time() + args.timeout
    while True:
        count = sql_count(args.datasource)
        if count == args.spans:
            break
        if time.time() > deadline:
            raise SystemExit("broker counts %s rows in %s, expected %d, after %ds"
                             % (count, args.datasource, args.spans, args.timeout))
        time.sleep(1)
    t3 = time.time()
    log("%d rows queryable through the broker %.1fs after SUCCESS (total %.1fs)"
        % (args.spans, t3 - t2, t3 - t0))

    meta = {"datasource": args.datasource, **dataset_record(rows, args.spans, args.seed, now_ms),
            "file": os.path.join(ds_dir, file_name), "task": task_id}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    print(json.dumps(meta))
    return 0


if __name__ == "__main__":
    sys.exit(main())
