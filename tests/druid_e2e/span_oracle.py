"""Expected answers computed straight from the generated span rows, without Druid.

The real-Druid suite regenerates the very rows that were ingested and asks these functions what
each route must answer. They follow Druid's own semantics where the service hands a question to
Druid: SQL time bounds are inclusive at both ends, native intervals include their start and
exclude their end, period buckets are aligned to the epoch (UTC) or to the query's origin, and a
multi-value cell matches when any of its values does.
"""

import bisect
import struct

DAY_MS = 24 * 3600 * 1000

# The classic quantiles sketch with k = 128 (Druid's default, and what ingestion used) has a
# documented normalized rank error of 1.725% at 99% confidence. On top of that, a bucket of n
# spans can only answer ranks in steps of 1/n.
SKETCH_RANK_ERROR = 0.0175


def f32(x):
    """x rounded to a 32-bit float, the width of the API's durations and rates."""
    return struct.unpack("f", struct.pack("f", x))[0]


def ms_to_ns(ms):
    return ms * 1_000_000


def bucket_of(t_ms, period_ms, origin_ms=0):
    return origin_ms + (t_ms - origin_ms) // period_ms * period_ms


def in_sql_range(row, start_ms, end_ms):
    return start_ms <= row["__time"] <= end_ms


def in_interval(row, start_ms, end_ms):
    return start_ms <= row["__time"] < end_ms


def grouped(rows, key):
    """{key(row): [rows]} in row order."""
    out = {}
    for r in rows:
        out.setdefault(key(r), []).append(r)
    return out


def durations(rows):
    return sorted(r["DurationNano"] for r in rows)


def quantile_rank_problem(sorted_values, fraction, answer, rel_tolerance=2**-22):
    """None when `answer` is a fair sketch estimate of the `fraction` quantile, else why not.

    The answer's rank among the exact values must lie within the sketch's rank error of the
    fraction. `rel_tolerance` absorbs the 32-bit rounding of answers that the API narrows, and
    the shortest text that writes them (37978594 comes back as 37978590)."""
    n = len(sorted_values)
    if answer is None:
        return "no estimate for %d values" % n
    below = bisect.bisect_left(sorted_values, answer * (1 - rel_tolerance)) / n
    upto = bisect.bisect_right(sorted_values, answer * (1 + rel_tolerance)) / n
    eps = SKETCH_RANK_ERROR + 1 / n
    if below > fraction + eps or upto < fraction - eps:
        return ("estimate %r of the %g quantile of %d values has rank %.4f..%.4f"
                % (answer, fraction, n, below, upto))
    return None


def mean(values):
    return sum(values) / len(values)


def close(a, b, rel=1e-6):
    return a is not None and abs(a - b) <= rel * abs(b)


def druid_multi_value(values):
    """A multi-value cell as Druid's scan writes it: an array, a bare string, or null."""
    if not values:
        return None
    return values[0] if len(values) == 1 else list(values)


def scan_row(row, columns):
    return [druid_multi_value(row[c]) if isinstance(row[c], list) else row[c] for c in columns]


def last_day_bounds(rows, before_ms, after_ms, pick):
    """The answers a last-day query may give when it ran between before_ms and after_ms.

    Returns (at_least, at_most): pick() of the spans newer than a day before after_ms (kept
    for sure) and before before_ms (kept at most)."""
    return (pick([r for r in rows if r["__time"] > after_ms - DAY_MS]),
            pick([r for r in rows if r["__time"] > before_ms - DAY_MS]))


def tag_counts(rows):
    counts = {}
    for r in rows:
        for k in r["TagsKeys"]:
            counts[k] = counts.get(k, 0) + 1
    return counts


# The span kinds a request names, and how the Kind column holds them (OpenTelemetry's numbers).
KINDS = {"internal": "1", "server": "2", "client": "3", "producer": "4", "consumer": "5"}


def error_marks(row):
    """Which marks of an error a span bears: an HTTP status of 500 or more, the tag error=true,
    the tag otel.status_code=ERROR."""
    return (row["StatusCode"] >= 500, "error:true" in row["Tags"],
            "otel.status_code:ERROR" in row["Tags"])


def is_error(row):
    return any(error_marks(row))


def tag_value_counts(rows, key, prefix=""):
    """{value: number of spans that carry it} of one tag key, for the values with that prefix."""
    counts = {}
    for r in rows:
        for k, v in zip(r["TagsKeys"], r["TagsValues"]):
            if k == key and v.startswith(prefix):
                counts[v] = counts.get(v, 0) + 1
    return counts


def span_matches(row, service="", operation="", min_duration=None, max_duration=None, tags=(),
                 error=None, kind=None):
    """The span search's conditions, as Druid applies the filter the service builds. `error` is
    None (any span), "true" or "false"; `kind` a name of KINDS or None."""
    if service and row["ServiceName"] != service:
        return False
    if error is not None and is_error(row) != (error == "true"):
        return False
    if kind is not None and row["Kind"] != KINDS[kind]:
        return False
    if operation and row["Name"] != operation:
        return False
    if min_duration is not None and row["DurationNano"] < min_duration:
        return False
    if max_duration is not None and row["DurationNano"] > max_duration:
        return False
    for t in tags:
        if t["operator"] == "equals":
            if "%s:%s" % (t["key"], t["value"]) not in row["Tags"]:
                return False
        elif t["key"] not in row["TagsKeys"] or not any(
                t["value"].lower() in v.lower() for v in row["TagsValues"]):
            # "contains": key and value are tested on their own columns, so they need not be
            # the same tag.
            return False
    return True
