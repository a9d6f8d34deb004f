"""scripts/check_layers.py: the tree as it stands passes; a planted include against the direction,
or between two modules of one tier, fails it, and so does a tool that imports from tests/."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_layers.py")


def check(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


def test_the_tree_keeps_the_direction():
    result = check(os.path.join(os.path.dirname(SCRIPT), ".."))
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("module,include,allowed", [
    ("api_v1", "druid/queries.h", True),
    ("server", "api_v1/handlers.h", True),
    ("api_v1", "api_v1/params.h", True),
    ("jaeger", "spans/view_tags.h", True),          # the span schema lies below both API families
    ("spans", "api_v1/sql_statements.h", False),
    ("druid", "api_v1/time_params.h", False),       # upwards
    ("jaeger", "api_v1/sql_statements.h", False),   # families are peers
    ("api_v1", "signup/notice.h", False),
    ("druid", "replies/replies.h", False),          # within one tier
    ("platform", "config/settings.h", False),       # the bottom includes nothing of ours
    ("platform/http", "platform/json/writer.h", True),
    ("platform/log", "platform/json/writer.h", True),
    ("platform/json", "platform/log/logger.h", False),   # the parts of platform keep an order
    ("platform/metrics", "platform/log/logger.h", False),
    ("platform/json", "platform/http/types.h", False),
    ("newmodule", "platform/result.h", False),     # every module needs its tier
])
def test_a_planted_include(tmp_path, module, include, allowed):
    (tmp_path / "src" / module).mkdir(parents=True)  # module may be a part of platform/
    (tmp_path / "src" / module / "planted.cpp").write_text(f'#include <vector>\n#include "{include}"\n')
    result = check(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout
    if not allowed:
        assert "planted.cpp" in result.stdout


@pytest.mark.parametrize("folder,line,allowed", [
    ("tools/soak", "from testkit.service import Service", True),
    ("bench", "import json", True),
    ("tools/soak", "from tests.e2e.conftest import service", False),
    ("bench", "import span_oracle", False),                  # a module only tests/ holds
    ("scripts", "from fixtures_broker import fake_broker", False),
    ("tools/datagen", 'sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))', False),
    ("testkit", "import conftest", False),                   # the kit the tools share, too
])
def test_a_planted_import(tmp_path, folder, line, allowed):
    (tmp_path / "tests" / "druid_e2e").mkdir(parents=True)
    for name in ("conftest.py", "span_oracle.py", "fixtures_broker.py"):
        (tmp_path / "tests" / "druid_e2e" / name).write_text("")
    (tmp_path / "testkit").mkdir()
    (tmp_path / "testkit" / "service.py").write_text("")
    (tmp_path / "src").mkdir()
    (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    (tmp_path / folder / "planted.py").write_text(f"import os\n{line}\n")
    result = check(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout
    if not allowed:
        assert "planted.py" in result.stdout


@pytest.mark.parametrize("path,include,allowed", [
    ("platform/json/reply_reader.cpp", "simdjson.h", True),
    ("platform/json/reader.cpp", "simdjson.h", False),
    ("platform/http/client.cpp", "curl/curl.h", True),
    ("signup/notice.cpp", "curl/curl.h", False),
    # The modules that count or post hold only platform's handles, never the library's.
    ("analytics/poster.h", "curl/curl.h", False),
    ("platform/http/router.cpp", "curl/curl.h", False),
    ("server/request_metrics.h", "prometheus/gauge.h", False),
    ("druid/exchange_metrics.cpp", "prometheus/counter.h", False),
    ("platform/metrics/planted.cpp", "prometheus/counter.h", True),
    ("api_v1/planted.cpp", "prometheus/counter.h", False),
    ("platform/http/planted.cpp", "boost/beast/http.hpp", True),
    ("server/planted.cpp", "boost/beast/http.hpp", False),
    ("server/planted.cpp", "boost/asio/post.hpp", True),
])
def test_a_planted_library_include(tmp_path, path, include, allowed):
    (tmp_path / "src" / path).parent.mkdir(parents=True)
    (tmp_path / "src" / path).write_text(f"#include <{include}>\n")
    result = check(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout
