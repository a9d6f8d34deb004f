"""Big replies: a loop thread keeps their memory for its next big request instead of mapping it
fresh each time, and gives it back once big requests stop."""

import json
import time

import pytest

from testkit.fake_broker import Reply
from testkit.process_stats import minor_faults, rss_kb
from testkit.service import binary_path, sanitizer_of

SPANS = "/api/v1/spans?start=1611136800000000000&end=1611140400000000000&limit=10000"
PAGE = 4096


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "TZ": "UTC"}


def scan_reply(rows):
    """A compactedList scan reply of `rows` rows, about 400 bytes each."""
    columns = ["__time", "TraceId", "SpanId", "Name", "ServiceName", "DurationNano", "Tags"]
    events = [[1611136800000 + i, f"{i:032x}", f"{i:016x}", f"GET /api/items/{i}", "frontend",
               1000 + i, [f"http.url:https://shop.example/api/items/{i}?page=1", "component:http",
               f"host.name:frontend-{i % 7}", "http.method:GET", "http.status_code:200"]]
              for i in range(rows)]
    return json.dumps([{"segmentId": "s1", "columns": columns, "events": events}])


@pytest.mark.skipif(bool(sanitizer_of(binary_path())),
                    reason="a sanitizer's allocator keeps and maps memory its own way")
def test_big_replies_reuse_their_memory_and_give_it_back_when_they_stop(service, fake_broker):
    body = scan_reply(10_000)
    fake_broker.clear()
    fake_broker.set_default(Reply(body=body))
    pid = service.process.pid
    start_rss = rss_kb(pid)
    conn = service.connection()  # one connection: one loop thread serves every request
    try:
        def spans():
            conn.request("GET", SPANS)
            reply = conn.getresponse()
            text = reply.read()
            assert reply.status == 200, text[:200]
            return len(text)

        answered = spans()
        spans()
        faults = minor_faults(pid)
        for _ in range(5):
            spans()
        per_request = (minor_faults(pid) - faults) / 5
    finally:
        conn.close()
    # Mapped fresh, the reply's text, its rows and the API reply fault in every page each time.
    fresh = (len(body) + 2 * answered) / PAGE
    print(f"{per_request:.0f} page faults a request; {fresh:.0f} pages if mapped fresh")
    assert per_request < fresh / 4
    # No big request for a while: the memory goes back.
    deadline = time.monotonic() + 20
    while (rss := rss_kb(pid)) > start_rss + 4 * 1024 and time.monotonic() < deadline:
        time.sleep(0.25)
    print(f"resident memory {start_rss} kB before, {rss} kB after")
    assert rss <= start_rss + 4 * 1024
