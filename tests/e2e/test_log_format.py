"""LogFormat: with "json" every entry of the running service, from start-up to the fatal line of
its end, is one JSON object on a line of its own; a value that does not read keeps the console
form and is named in one error line."""

import json
import re
import signal
import urllib.parse

from testkit.service import free_port

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
ERROR = "\x1b[31mERROR\x1b[0m"
REQUEST_LINE = re.compile(r"(/api/v1/services/list|/api/v1/user)\ttimeTaken: [0-9.hmµn]+s")


def entries(log):
    assert log.endswith("\n"), log[-500:]
    parsed = []
    for line in log.splitlines():
        try:
            parsed.append(json.loads(line))
        except ValueError:
            raise AssertionError(f"not a JSON line: {line!r}\nlog:\n{log}") from None
    return parsed


def test_every_entry_is_one_json_object_in_member_order(start_service):
    unreachable = f"http://127.0.0.1:{free_port()}"
    # A zone with an offset, so that the offset's form shows; a broker and a chat that refuse,
    # so that error entries with stack traces and the chat's failure (near the bot token) show.
    s = start_service(env={"LogFormat": "json", "TZ": "IST-5:30", "DruidClientUrl": unreachable,
                           "DruidDatasource": "spans", "TelegramApiUrl": unreachable}).wait_ready()
    assert s.request("GET", "/api/v1/services/list").status == 400
    email = urllib.parse.quote("a+b@example.com", safe="")
    assert s.request("POST", f"/api/v1/user?email={email}").status == 200
    s.request_log(0, requests=2)
    s.process.send_signal(signal.SIGTERM)
    assert s.wait_exit() == 1
    log = s.log()
    found = entries(log)

    for entry in found:
        assert list(entry)[:4] == ["ts", "level", "caller", "msg"], entry
        assert re.fullmatch(TIME + r"\+05:30", entry["ts"]), entry
        assert re.fullmatch(r"[\w./-]+\.(cpp|h):\d+", entry["caller"]), entry
        traced = entry["level"] in ("warn", "error", "fatal")
        assert ("stacktrace" in entry) == traced, entry
        if traced:
            assert list(entry)[-1] == "stacktrace" and entry["stacktrace"].startswith(" 0# "), entry
    levels = {entry["level"] for entry in found}
    assert {"debug", "info", "error", "fatal"} <= levels <= {"debug", "info", "warn", "error",
                                                             "fatal"}, levels

    requests = [entry["msg"] for entry in found if "\ttimeTaken: " in entry["msg"]]
    assert len(requests) == 2 and all(REQUEST_LINE.fullmatch(m) for m in requests), requests
    started = next(entry for entry in found if entry["msg"] == "Starting HTTP server")
    assert (started["port"], started["addr"]) == (s.port, s.listen), started
    # The query body, JSON itself, comes back whole from its escaped message.
    body = next(entry for entry in found if entry["msg"].startswith('{"query":'))
    assert "ServiceName" in json.loads(body["msg"])["query"], body
    failed = next(entry for entry in found if entry["level"] == "error")
    assert "error" in failed, failed
    assert found[-1]["level"] == "fatal" and found[-1]["msg"].startswith("Received OS Interrupt")


def test_an_unreadable_value_keeps_the_console_form_and_is_named_once(start_service):
    s = start_service(env={"LogFormat": "JSON"}).wait_ready()  # the names are lower case
    lines = s.log().splitlines()
    errors = [line for line in lines if "Setting does not read" in line]
    assert len(errors) == 1, lines
    assert re.fullmatch(
        rf"{TIME}(Z|[+-]\d{{4}})\t{re.escape(ERROR)}\tconfig/settings\.cpp:\d+\t"
        r"Setting does not read; its default holds\t"
        r'\{"variable": "LogFormat", "value": "JSON", "default": "console"\}', errors[0]), errors
    assert not any(line.startswith("{") for line in lines), lines
    assert any(line.endswith("\tSTART!") for line in lines), lines
