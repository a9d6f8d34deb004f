"""Hostile and careless callers, one table: what each one gets, how soon, and that the service's
resident memory comes back afterwards.

A case is an attack (a function of the running service and the fake broker that returns what the
caller saw as (status, body text)) with the answer it must get and the time it may take. The
service is shared by the whole table, so a case that pinned memory or a thread would also show in
the cases after it and in the memory check at the end.
"""

import socket
import time
from dataclasses import dataclass
from typing import Callable

import pytest

from testkit.error_envelope import error_envelope
from testkit.fake_broker import Reply
from testkit.process_stats import rss_kb

RANGE = "start=1611136800000000000&end=1611140400000000000"
MEMORY_SLACK_KB = 50 * 1024  # resident memory after the table, over where it started


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "DruidTimeout": "5",
            "TZ": "UTC"}


@pytest.fixture(scope="module")
def start_rss(service):
    service.request("GET", "/api/v1/services/list")  # warm: the first request allocates pools
    return rss_kb(service.process.pid)


def raw_exchange(service, data, read_timeout=10.0):
    """Sends `data` on a fresh connection and reads until the service closes it or goes quiet;
    (status, body text) of the first reply, or (0, "") when none came."""
    host, port = service.listen.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=read_timeout) as conn:
        conn.sendall(data)
        received = b""
        try:
            while chunk := conn.recv(65536):
                received += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return parse_reply(received)


def parse_reply(received):
    if not received.startswith(b"HTTP/1."):
        return 0, ""
    head, _, body = received.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body.decode("utf-8", "replace")


def get(target, headers=None):
    """An ordinary GET through the suite's client."""
    def attack(service, fake_broker):
        reply = service.request("GET", target, headers=headers)
        return reply.status, reply.body.decode("utf-8", "replace")
    return attack


@dataclass
class Hostile:
    id: str
    attack: Callable
    status: int
    body: str  # the exact body text the caller gets
    within: float  # seconds
    broker_asked: bool = False  # whether the broker may see a query


CASES: list[Hostile] = [
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_hostile_caller_gets_its_answer_in_time(service, fake_broker, start_rss, case):
    fake_broker.clear()
    fake_broker.set_default(Reply(body="[]"))
    started = time.monotonic()
    status, body = case.attack(service, fake_broker)
    took = time.monotonic() - started
    assert (status, body) == (case.status, case.body)
    assert took < case.within, f"answered after {took:.2f} s"
    if not case.broker_asked:
        assert fake_broker.requests == []
    assert service.process.poll() is None, "the service died"


def test_resident_memory_returns_after_the_table(service, start_rss):
    # Freed memory goes back to the system in steps; a moment lets the allocator trim.
    deadline = time.monotonic() + 5
    while (rss := rss_kb(service.process.pid)) > start_rss + MEMORY_SLACK_KB:
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert rss <= start_rss + MEMORY_SLACK_KB, f"{rss} kB after the table, {start_rss} kB before"
