"""The service process: start-up log lines in order, the end by a signal, a taken port."""

import re
import signal
import socket
import threading

import pytest

from testkit.service import free_port

DEBUG = "\x1b[35mDEBUG\x1b[0m"
INFO = "\x1b[34mINFO\x1b[0m"
FATAL = "\x1b[31mFATAL\x1b[0m"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})"


def test_start_up_logs_its_steps_in_order(start_service):
    s = start_service().wait_ready()
    port = s.listen.rsplit(":", 1)[1]
    lines = s.log().splitlines()
    expected = [
        rf"{TIME}\t{re.escape(DEBUG)}\tsrc/main\.cpp:\d+\tSTART!",
        rf"{TIME}\t{re.escape(INFO)}\tserver/server\.cpp:\d+\tQuery server started \.\.\.",
        rf"{TIME}\t{re.escape(INFO)}\tserver/server\.cpp:\d+\tStarting HTTP server\t"
        rf'\{{"port": {port}, "addr": "127\.0\.0\.1:{port}"\}}',
    ]
    found = [next((i for i, line in enumerate(lines) if re.fullmatch(p, line)), None)
             for p in expected]
    assert None not in found, s.log()
    assert found == sorted(found), s.log()


def test_termination_signal_logs_fatal_entry_and_exits_with_status_1(start_service):
    for sig in (signal.SIGTERM, signal.SIGINT):
        s = start_service().wait_ready()
        s.process.send_signal(sig)
        assert s.wait_exit() == 1  # not death by the signal
        log = s.log()
        fatal = [i for i, line in enumerate(log.splitlines()) if FATAL in line]
        assert len(fatal) == 1, log
        lines = log.splitlines()
        assert lines[fatal[0]].endswith("\tReceived OS Interrupt Signal ... "), log
        # The stack trace follows on lines of its own.
        assert re.match(r"\s*0# ", lines[fatal[0] + 1]), log


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("address,family", [
    ("127.0.0.1", socket.AF_INET),
    pytest.param("::1", socket.AF_INET6, marks=pytest.mark.skipif(
        not ipv6_loopback(), reason="this machine has no IPv6 loopback")),
])
def test_all_local_addresses_take_ipv4_and_ipv6(start_service, address, family):
    port = free_port()
    s = start_service(listen=f"0.0.0.0:{port}").wait_ready()
    assert f'"addr": "0.0.0.0:{port}"' in s.log()
    with socket.socket(family) as c:
        c.settimeout(10)
        c.connect((address, port))
        c.sendall(b"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := c.recv(4096):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply


def test_taken_port_is_a_fatal_start_error(start_service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        address = "127.0.0.1:%d" % taken.getsockname()[1]
        s = start_service(listen=address)
        assert s.wait_exit() == 1
    log = s.log()
    fatal = [line for line in log.splitlines() if FATAL in line]
    assert len(fatal) == 1, log
    assert fatal[0].endswith(
        f'\tCould not start servers\t{{"error": "listen tcp {address}: bind: address already in use"}}'
    ), log
    assert "Starting HTTP server" not in log


@pytest.fixture(scope="module")
def service_env():
    # Empty values read as unset, also for the secrets the suite gives every other service.
    return {"AnalyticsApiKey": "", "AnalyticsEndpoint": "", "TelegramBotToken": "",
            "TelegramChatId": "", "TelegramApiUrl": ""}


UNREADABLE_SETTINGS = {
    "DruidTimeout": "sixty", "HttpHeaderTimeout": "-1", "HttpIdleTimeout": "1e3",
    "MaxConnections": "0", "DruidMaxReplyBytes": "lots", "MaxConcurrentQueries": "-2",
    "DruidQueryContext": "yes", "SignupNoticesPerMinute": "30/min", "HttpMaxBufferedBytes": "-1",
}


def test_an_unreadable_setting_keeps_its_default_and_is_named_once(start_service):
    s = start_service(env=UNREADABLE_SETTINGS).wait_ready()
    assert s.request("GET", "/api/v1/nothing").status == 404
    errors = [line for line in s.log().splitlines() if "Setting does not read" in line]
    named = sorted(re.search(r'"variable": "(\w+)"', line).group(1) for line in errors)
    assert named == sorted(UNREADABLE_SETTINGS), "\n".join(errors)


def test_unset_configuration_still_starts_and_answers(service):
    # The module's service runs without any Druid or analytics settings.
    reply = service.request("GET", "/api/v1/nothing")
    assert reply.status == 404


def test_every_log_line_is_kept_while_the_log_is_read(service):
    # The suites read the log while the service writes it; no line may be lost to that.
    since = len(service.log())
    done = threading.Event()

    def read_all_the_time():
        while not done.is_set():
            service.log()

    reader = threading.Thread(target=read_all_the_time)
    reader.start()
    try:
        for _ in range(100):
            service.request("GET", "/api/v1/services/list")  # no broker: an error line each
    finally:
        done.set()
        reader.join()
    assert service.request_log(since, requests=100).count("\ttimeTaken: ") == 100

