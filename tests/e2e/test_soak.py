"""The short form of the soak test (tools/soak/soak.py, run as the program it is): 64 connections
over all sixteen routes against a broker that injects errors, slow replies and dropped
connections. QS_SOAK_SECONDS sets its length (20 s by default; the documented full run is 300 s).
"""

import json
import os
import subprocess
import sys

from testkit.service import binary_path

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "soak",
                    "soak.py")


def test_soak_short(tmp_path):
    seconds = float(os.environ.get("QS_SOAK_SECONDS", "20"))
    figures_file = tmp_path / "figures.json"
    run = subprocess.run([sys.executable, SOAK, "--binary", binary_path(), "--connections", "64",
                          "--duration", str(seconds), "--warmup", str(seconds / 4),
                          "--json", str(figures_file)],
                         capture_output=True, text=True, timeout=seconds * 4 + 300)
    print(run.stdout, run.stderr)  # the figures, shown with -s and on failure
    assert run.returncode == 0, run.stdout + run.stderr
    figures = json.loads(figures_file.read_text())
    assert figures["failures"] == [], run.stdout
    # Load of every kind reached the service: replies, parameter errors and every fault.
    assert {"ok", "invalid", "fault"} <= figures["outcomes"].keys(), run.stdout
    assert len(figures["per_route"]) == 16
    assert all(figures["broker"][k] > 0 for k in ("errors", "slow beyond limit", "dropped"))
