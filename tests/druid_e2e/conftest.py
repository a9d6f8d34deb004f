"""Fixtures of the suite against a real Druid.

Druid must be running with the generated dataset loaded (scripts/test_real_druid.sh starts it and
ingests when needed; by hand: tools/druid/start.sh && tools/druid/ingest.sh --if-needed). The
suite reads the dataset's record (spans, seed, now) that ingestion left beside the data and
regenerates the very same rows, so every expectation comes from the data, not from Druid.
"""

import json
import os
import time

import pytest

from span_oracle import ms_to_ns
from testkit import local_druid, spans
from testkit.service import Service, check_no_sanitizer_report

DATASOURCE = local_druid.DATASOURCE
# The recent spans lie in the 23 hours before the dataset's `now`; past this age the last-day
# routes would see only part of them.
MAX_DATASET_AGE_MS = 20 * 3600 * 1000


class Dataset:
    def __init__(self, record):
        self.now_ms = record["now_ms"]
        self.rows = spans.generate(record["spans"], record["seed"], self.now_ms)
        self.by_span_id = {r["SpanId"]: r for r in self.rows}
        # Rows of another generator would make every expectation below a wrong one.
        self.mismatch = local_druid.record_mismatch(record, rows=self.rows)


@pytest.fixture(scope="session")
def dataset():
    path = local_druid.dataset_record_path(DATASOURCE)
    if not os.path.exists(path):
        pytest.fail(f"no dataset record at {path}: run tools/druid/ingest.sh first")
    with open(path) as f:
        record = json.load(f)
    served = local_druid.sql_count(DATASOURCE)
    if served != record["spans"]:
        pytest.fail(f"the broker at {local_druid.BROKER} serves {served} rows of {DATASOURCE}, the "
                    f"record says {record['spans']}: run tools/druid/ingest.sh")
    age_ms = int(time.time() * 1000) - record["now_ms"]
    if age_ms > MAX_DATASET_AGE_MS:
        pytest.fail(f"the dataset was generated {age_ms / 3.6e6:.1f} h ago; the last-day routes "
                    "need fresher spans: run tools/druid/ingest.sh (without --if-needed)")
    dataset = Dataset(record)
    if dataset.mismatch:
        pytest.fail(f"the loaded dataset is stale ({dataset.mismatch}): run "
                    "tools/druid/ingest.sh --if-needed")
    return dataset


def start_service(**env):
    s = Service(env={
        "DruidClientUrl": local_druid.BROKER, "DruidDatasource": DATASOURCE,
        # A half-hour offset: every time bound the service sends carries "+05:30", which real
        # Druid must read as the same instant.
        "TZ": "IST-5:30",
        # Nothing configured for analytics or sign-up notices; should either be attempted
        # anyway, it goes to a closed loopback port, never off the machine.
        "AnalyticsEndpoint": "http://127.0.0.1:9", "TelegramApiUrl": "http://127.0.0.1:9",
        **env,
    })
    # With the sanitizer binary, a report (a leak shows only at exit) fails the suite.
    s.log_checks = [check_no_sanitizer_report]
    return s.wait_ready()


@pytest.fixture(scope="session")
def service():
    s = start_service()
    yield s
    s.stop()


@pytest.fixture(scope="session")
def counting_service():
    """A service that counts error spans in the service tables."""
    s = start_service(CountErrors="true")
    yield s
    s.stop()


HOUR_MS = 3600 * 1000


class Anchors:
    """The time range of the metric routes: from one frontend server span to another, 18 hours
    apart, so a span starts exactly on each bound."""

    def __init__(self, dataset):
        servers = [r for r in dataset.rows if r["ServiceName"] == "frontend" and r["Kind"] == "2"]

        def nearest(t):
            return min(servers, key=lambda r: abs(r["__time"] - t))["__time"]

        self.start_ms = nearest(dataset.now_ms - 20 * HOUR_MS)
        self.end_ms = nearest(dataset.now_ms - 2 * HOUR_MS)
        self.range = f"start={ms_to_ns(self.start_ms)}&end={ms_to_ns(self.end_ms)}"


@pytest.fixture(scope="module")
def anchors(dataset):
    return Anchors(dataset)
