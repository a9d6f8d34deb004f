"""The short form of the soak test (tools/soak/soak.py): 64 connections over all fifteen routes
against a broker that injects errors, slow replies and dropped connections. QS_SOAK_SECONDS sets
its length (20 s by default; the documented full run is 300 s)."""

import io
import os
import sys

from service_process import binary_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "soak"))
import soak  # noqa: E402


def test_soak_short():
    seconds = float(os.environ.get("QS_SOAK_SECONDS", "20"))
    out = io.StringIO()
    figures = soak.run(binary_path(), connections=64, duration=seconds, warmup=seconds / 4,
                       out=out)
    print(out.getvalue())  # the figures, shown with -s and on failure
    assert figures.passed(), out.getvalue()
    # Load of every kind reached the service: replies, parameter errors and every fault.
    assert {"ok", "invalid", "fault"} <= figures.outcomes.keys(), out.getvalue()
    assert len(figures.per_route) == 15
    assert all(figures.broker[k] > 0 for k in ("errors", "slow beyond limit", "dropped"))
