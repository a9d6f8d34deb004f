"""The fake sinks' chat half and gzip path (testkit/fake_sinks.py).
End-to-end tests read their verdicts from these records, so a sink that decoded wrongly would
make them pass or fail for the wrong reason."""

import gzip
import json
import socket
import urllib.error
import urllib.parse
import urllib.request

import pytest

from fixtures_sinks import analytics_sink, chat_sink  # noqa: F401 - fixtures

TEXT = "a+b&c@x.org #1\n\u00e9"


def send_message(sink, timeout=2.0):
    query = urllib.parse.urlencode({"chat_id": "-1001", "text": TEXT},
                                   quote_via=urllib.parse.quote)
    url = f"{sink.url}/bot123:SECRET/sendMessage?{query}"
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, json.load(reply)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


@pytest.mark.parametrize("action, want_status, want_body", [
    ("ok", 200, {"ok": True}),
    ("refuse", 500, {"ok": False, "error_code": 500}),
    ({"status": 429, "retry_after": 3}, 429,
     {"ok": False, "error_code": 429, "parameters": {"retry_after": 3}}),
])
def test_chat_reply_follows_script_and_text_arrives_exactly(chat_sink, action, want_status,
                                                            want_body):
    chat_sink.script([action], default="ok")
    status, body = send_message(chat_sink)
    assert status == want_status
    assert {k: body[k] for k in want_body} == want_body
    assert chat_sink.chat_messages() == [{"token": "123:SECRET", "chat_id": "-1001", "text": TEXT}]


@pytest.mark.parametrize("action, error", [
    ("hang", (socket.timeout, TimeoutError)),
    ("reset", (ConnectionError, urllib.error.URLError)),
])
def test_chat_transport_failures(chat_sink, action, error):
    chat_sink.script(default=action)
    with pytest.raises(error):
        send_message(chat_sink, timeout=0.5)
    assert len(chat_sink.chat_messages()) == 1  # recorded before failing


def test_chat_text_is_read_as_the_bot_api_reads_it(chat_sink):
    # A bare "+" is a blank there, so a service that forgets to encode "+" must see it fail.
    url = f"{chat_sink.url}/bot1:X/sendMessage?chat_id=1&text=a+b%2Bc%26d"
    with urllib.request.urlopen(url, timeout=2):
        pass
    assert chat_sink.chat_messages()[0]["text"] == "a b+c&d"


def test_gzipped_batch_is_recorded_decoded(analytics_sink):
    body = {"api_key": "k", "batch": [{"event": "/e"}]}
    request = urllib.request.Request(f"{analytics_sink.url}/batch/", method="POST",
                                     data=gzip.compress(json.dumps(body).encode()),
                                     headers={"Content-Encoding": "gzip",
                                              "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=2) as reply:
        assert json.load(reply) == {"status": 1}
    assert analytics_sink.batches() == [body]
