"""Writes the broker stand-in's fixed replies, shaped as Druid 28 sends them (tools/druid/FINDINGS.md):

  services_list.json  SQL "array" reply with its header row: 20 service names
  services.json       SQL "object" reply with its header row: 20 services with percentiles,
                      averages (Java's exponent form) and counts
  spans_10k.json      native scan reply, compactedList, 10,000 rows of the nine span-search columns
                      in two batches (two partitions of one day), tag keys and values as multi-value cells (a list, a single
                      text or null); indented by Jackson's pretty printer, because the service
                      asks the native endpoint for ?pretty
  spans_1mb.json      the same kind of reply with as many rows as make an API reply of about 1 MB

The content is generated from a fixed seed, so every run serves the same bytes.

    python3 bench/make_replies.py OUTDIR
"""

import json
import random
import sys
from pathlib import Path

SERVICES = ["frontend", "checkout-service", "payment", "inventory-db", "auth", "cart",
            "recommendation", "shipping", "email", "ad-service", "currency", "quote",
            "product-catalog", "fraud-detection", "accounting", "kafka-consumer", "redis-cache",
            "load-generator", "image-provider", "feature-flags"]
OPERATIONS = ["HTTP GET /api/v1/orders/{id}", "HTTP POST /api/v1/checkout", "SELECT inventory",
              "grpc.payment.Charge", "redis GET session", "HTTP GET /healthz",
              "oteldemo.CartService/GetCart", "HTTP GET /api/products?limit=10&page=2"]
TAG_KEYS = ["http.method", "http.url", "http.status_code", "component", "peer.service",
            "span.kind", "db.statement", "net.peer.ip", "error", "host.name", "process.pid",
            "otel.library.name", "http.user_agent", "rpc.system"]
COLUMNS = ["__time", "SpanId", "TraceId", "ServiceName", "Name", "Kind", "DurationNano",
           "TagsKeys", "TagsValues"]


def java_double(x):
    """A double as Java's Double.toString writes it: plain below 1e7, else d.dddE7."""
    if 1e-3 <= abs(x) < 1e7:
        return repr(float(x))
    mantissa, exponent = f"{x:.16e}".split("e")
    mantissa = repr(float(mantissa))  # shortest digits of the mantissa
    return f"{mantissa}E{int(exponent)}"


def sql_replies(out):
    names = [["ServiceName"]] + [[s] for s in SERVICES]
    (out / "services_list.json").write_text(json.dumps(names, separators=(",", ":")) + "\n")
    rng = random.Random(7)
    rows = ['{"p99":null,"avgDuration":null,"numCalls":null,"serviceName":null}']
    for s in SERVICES:
        p99 = float(f"{rng.uniform(2e6, 2e9):.8g}")
        avg = rng.uniform(1e5, 5e8)
        rows.append('{"p99":%s,"avgDuration":%s,"numCalls":%d,"serviceName":%s}'
                    % (java_double(p99), java_double(avg), rng.randint(1, 500000), json.dumps(s)))
    (out / "services.json").write_text("[" + ",".join(rows) + "]\n")


def pretty(value):
    """Jackson's default pretty printer: objects one member a line, two blanks a level, arrays on
    one line with blanks inside the brackets."""
    def write(v, level):
        if isinstance(v, dict):
            pad = "  " * (level + 1)
            members = [f'{pad}{json.dumps(k)} : {write(x, level + 1)}' for k, x in v.items()]
            return "{\n" + ",\n".join(members) + "\n" + "  " * level + "}"
        if isinstance(v, list):
            return "[ " + ", ".join(write(x, level) for x in v) + " ]" if v else "[ ]"
        return json.dumps(v, ensure_ascii=False)
    return write(value, 0)


def scan_reply(rows, seed):
    rng = random.Random(seed)
    hexdigits = "0123456789abcdef"

    def hexid(n):
        return "".join(rng.choice(hexdigits) for _ in range(n))

    batches, time = [], 1611223200000  # newest first: descending __time
    per_batch = (rows + 1) // 2
    for b in range(2):
        events = []
        for _ in range(min(per_batch, rows - b * per_batch)):
            time -= rng.randint(0, 40)
            count = rng.randint(0, 12)  # 0: null, 1: a bare text
            if count == 0:
                keys = values = None
            elif count == 1:
                keys, values = "component", "net/http"
            else:
                keys = TAG_KEYS[:count]
                values = []
                for k in keys:
                    if k == "http.url":
                        values.append(f"https://shop.example/api/v1/orders/{hexid(8)}?expand=items&currency=EUR")
                    elif k == "http.user_agent":
                        values.append("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)")
                    elif k == "db.statement":
                        values.append("SELECT id, sku, quantity FROM inventory WHERE sku = $1 AND quantity > 0")
                    else:
                        values.append(f"value-{hexid(6)}")
            events.append([time, hexid(16), hexid(32), rng.choice(SERVICES), rng.choice(OPERATIONS),
                           rng.choice(["2", "3"]), rng.randint(1000, 900_000_000), keys, values])
        partition = "" if b == 0 else f"_{b}"
        batches.append({"segmentId": "spans_2021-01-21T00:00:00.000Z_2021-01-22T00:00:00.000Z_"
                                     f"2021-01-22T01:02:03.456Z{partition}",
                        "columns": COLUMNS, "events": events})
    return pretty(batches)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sql_replies(out)
    (out / "spans_10k.json").write_text(scan_reply(10_000, 42))
    (out / "spans_1mb.json").write_text(scan_reply(2_600, 43))
    (out / "spans_100.json").write_text(scan_reply(100, 44))


if __name__ == "__main__":
    main()
