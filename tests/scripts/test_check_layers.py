"""scripts/check_layers.py: the tree as it stands passes; a planted include against the direction,
or between two modules of one tier, fails it."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_layers.py")


def check(src):
    return subprocess.run([sys.executable, SCRIPT, str(src)], capture_output=True, text=True)


def test_the_tree_keeps_the_direction():
    result = check(os.path.join(os.path.dirname(SCRIPT), "..", "src"))
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("module,include,allowed", [
    ("druidQuery", "godruid/queries.h", True),
    ("app", "druidQuery/sql_query_functions.h", True),
    ("model", "model/model.h", True),
    ("jaeger", "spans/view_tags.h", True),         # the span schema lies below both API families
    ("spans", "druidQuery/sql_statements.h", False),
    ("model", "app/time_params.h", False),         # upwards
    ("godruid", "model/model.h", False),           # within one tier
    ("platform", "config/settings.h", False),      # the bottom includes nothing of ours
    ("newmodule", "platform/result.h", False),     # every module needs its tier
])
def test_a_planted_include(tmp_path, module, include, allowed):
    (tmp_path / module).mkdir()
    (tmp_path / module / "planted.cpp").write_text(f'#include <vector>\n#include "{include}"\n')
    result = check(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout
    if not allowed:
        assert "planted.cpp" in result.stdout
