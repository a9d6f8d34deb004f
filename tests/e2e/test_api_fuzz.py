"""A schema-driven fuzz run: schemathesis generates valid and invalid requests for every route of
docs/openapi.yaml (its examples, boundary and type-violating values, then random ones) and sends
them to the running service, whose broker is the scripted fake answering with Druid-shaped rows or
failures (fuzz_hooks.py). Every reply must be a described status with its described content type,
headers and body (schemathesis' own checks plus the reply checker), no reply may be 5xx, and the
service must still be running and serving afterwards.

CI runs it for QS_FUZZ_SECONDS (45 by default) with a fixed seed; scripts/fuzz_api.sh runs it
longer with a fresh seed.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from fixtures_broker import fake_broker  # noqa: F401  (fixture)
from testkit.openapi_check import SPEC_PATH

HERE = Path(__file__).resolve().parent
SECONDS = int(os.environ.get("QS_FUZZ_SECONDS", "45"))
SEED = os.environ.get("QS_FUZZ_SEED", "20210120")
CHECKS = ",".join([
    "not_a_server_error", "status_code_conformance", "content_type_conformance",
    "response_headers_conformance", "response_schema_conformance",
    "described_reply",  # fuzz_hooks.py
])


@pytest.fixture(scope="module")
def service_env(fake_broker):  # noqa: F811
    # A short Druid limit keeps a stuck exchange from eating the run's time budget.
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": "spans", "DruidTimeout": "5"}


def test_schema_driven_fuzz_run_finds_no_undescribed_reply(service, fake_broker, tmp_path):  # noqa: F811
    command = [
        sys.executable, "-m", "schemathesis.cli", "run", str(SPEC_PATH),
        "--url", f"http://{service.listen}",
        "--checks", CHECKS,
        "--mode", "all",
        "--phases", "examples,coverage,fuzzing",
        "--max-time", str(SECONDS),
        "--workers", "1",
        "--seed", SEED,
        "--max-redirects", "0",
        "--request-timeout", "30",
        "--generation-database", "none",
        "--report-dir", str(tmp_path),
        "--no-color",
        "--output-truncate", "false",
    ]
    # The hooks module (here) and the test kit it uses.
    path = [str(HERE), str(HERE.parent.parent), os.environ.get("PYTHONPATH", "")]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path),
           "SCHEMATHESIS_HOOKS": "fuzz_hooks", "QS_FUZZ_BROKER": fake_broker.url,
           "QS_FUZZ_SEED": SEED}
    run = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=SECONDS + 300)
    output = run.stdout + run.stderr
    summary = output[output.rfind("SUMMARY"):] if "SUMMARY" in output else output[-3000:]
    print(summary)

    assert run.returncode == 0, f"schemathesis found faults (seed {SEED}):\n{output[-30000:]}"
    # Every operation the description lists: the API's routes and the operator's probes.
    operations = len([op for item in yaml.safe_load(SPEC_PATH.read_text())["paths"].values()
                      for op in item])
    assert re.search(rf"Tested: {operations}\b", output), f"not every route was fuzzed:\n{summary}"
    generated = re.search(r"(\d+) generated", output)
    assert generated and int(generated.group(1)) >= operations * 10, f"too few requests:\n{summary}"
    assert service.process.poll() is None, f"the service ended during the run:\n{service.log()[-5000:]}"
    assert service.request("GET", "/api/v1/nothing").status == 404
