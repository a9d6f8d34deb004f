"""The SQL-backed routes end to end, against the scripted fake broker: for each route the exact
statement it sent and the exact reply the caller got; then what a caller sees when the
broker fails, answers something undecodable or answers slowly.

Broker replies are shaped as Druid 28 sends them (tools/druid/FINDINGS.md): a header row first,
TIME_FLOOR times with milliseconds, doubles in Java's exponent form, a body ending in a line feed.
"""

import json
import threading
import time

import pytest

from testkit.error_envelope import error_envelope

from testkit.fake_broker import Reply

DS = "spans"
START = 1611136800000000000  # 2021-01-20T10:00:00Z
END = START + 600 * 10**9  # ten minutes later
RANGE = f"start={START}&end={END}"
T0, T1 = "'2021-01-20T10:00:00Z'", "'2021-01-20T10:10:00Z'"

QUERY_FAILED = "Something went wrong in druid query"
UNDECODABLE = "Error in unmarshalling response from druid"
ERROR_LEVEL = "\x1b[31mERROR\x1b[0m"


@pytest.fixture(scope="module")
def service_env(fake_broker):
    return {"DruidClientUrl": fake_broker.url, "DruidDatasource": DS, "DruidTimeout": "10",
            "TZ": "UTC"}


def error_lines(log):
    return [line for line in log.splitlines() if ERROR_LEVEL in line]


# The statements' exact text is pinned by the builders' unit test; here each route shows that the
# request's values reach the statement it sends and tells that statement from its neighbours.
SERVICE = "ServiceName = 'o''brien'"
BOUNDS = (f">= {T0}", f"<= {T1}")
EXTERNAL_ROWS = (
    '[{"time":null,"avgDuration":null,"numCalls":null,"externalHttpUrl":null},'
    '{"time":"2021-01-20T10:00:00.000Z","avgDuration":4.3223458E7,"numCalls":45,'
    '"externalHttpUrl":"https://cdn.assets.example/bundle.js"},'
    '{"time":"2021-01-20T10:00:00.000Z","avgDuration":0.0,"numCalls":9,'
    '"externalHttpUrl":"https://ads.partner.example/v2/slot?a=1&b=<2>"}]\n')

ROUTES = [
    dict(id="services list",
         target="/api/v1/services/list",
         sends=["DISTINCT(ServiceName)", "FROM spans"],
         format="array",
         druid='[["ServiceName"],["cart"],[null],["o\'brien-svc"]]\n',
         want='["cart","","o\'brien-svc"]'),
    dict(id="operations, name with a quote",
         target="/api/v1/service/o'brien/operations",
         sends=["DISTINCT(Name)", "FROM spans ", SERVICE, "INTERVAL '1' DAY"],
         format="array",
         druid='[["Name"],["GET /cart"],["Lookup \'quoted\'"]]\n',
         want='["GET /cart","Lookup \'quoted\'"]'),
    # Path variables stay percent-encoded: this is the service named "my%20svc".
    dict(id="operations, encoded path variable",
         target="/api/v1/service/my%20svc%27/operations",
         sends=["DISTINCT(Name)", "ServiceName = 'my%20svc%27'"],
         format="array",
         druid='[["Name"]]\n', want="[]"),
    dict(id="tags of all services",
         target="/api/v1/tags?service=",
         sends=["GROUP BY TagsKeys", "FROM spans ", "LIMIT 100"], lacks=["ServiceName"],
         format="object",
         druid='[{"tagKeys":null,"tagCount":null},{"tagKeys":"span.kind","tagCount":17641},'
               '{"tagKeys":"component","tagCount":7520}]\n',
         want='[{"tagKeys":"span.kind","tagCount":17641},'
              '{"tagKeys":"component","tagCount":7520}]'),
    dict(id="tags of one service",
         target="/api/v1/tags?service=o%27brien",
         sends=["GROUP BY TagsKeys", SERVICE, "LIMIT 100"],
         format="object",
         druid='[{"tagKeys":null,"tagCount":null},{"tagKeys":"peer.service","tagCount":2542}]\n',
         want='[{"tagKeys":"peer.service","tagCount":2542}]'),
    dict(id="tag values of the last day",
         target="/api/v1/tags/values?key=http.method",
         sends=["SUBSTRING(\"tag\", CHAR_LENGTH('http.method') + 2) AS \"value\"",
                "FROM spans CROSS JOIN UNNEST(MV_TO_ARRAY(Tags))", "INTERVAL '1' DAY",
                "\"tag\" LIKE 'http.method:%' ESCAPE '\\' GROUP BY \"tag\"", "ORDER BY \"count\" DESC, \"value\" LIMIT 20"],
         lacks=["ServiceName"],
         format="object",
         druid='[{"value":null,"count":null},{"value":"GET","count":17641},'
               '{"value":"POST","count":7520}]\n',
         want='[{"value":"GET","count":17641},{"value":"POST","count":7520}]'),
    # The prefix's % and _ are matched literally, its quote stays inside the pattern's literal.
    dict(id="tag values of one service in a range, with a prefix",
         target=f"/api/v1/tags/values?key=http.url&service=o%27brien&{RANGE}"
                "&prefix=50%25_o%27k&limit=1000",
         sends=[SERVICE, *BOUNDS, "CHAR_LENGTH('http.url')",
                "WHERE __time >= '2021-01-20T10:00:00Z' AND __time <= '2021-01-20T10:10:00Z' AND "
                "ServiceName = 'o''brien' AND \"tag\" LIKE 'http.url:50\\%\\_o''k%' ESCAPE '\\' "
                "GROUP BY \"tag\" ",
                "LIMIT 1000"],
         lacks=["INTERVAL"],
         format="object",
         druid='[{"value":null,"count":null},{"value":"50%_o\'k <&>","count":3}]\n',
         want='[{"value":"50%_o\'k \\u003c\\u0026\\u003e","count":3}]'),
    # 300 calls over the 600-second range: 0.5 per second.
    dict(id="services",
         target=f"/api/v1/services?{RANGE}",
         sends=["GROUP BY \"ServiceName\"", "FROM spans ", *BOUNDS, "\"Kind\"='2'"],
         format="object",
         druid='[{"p99":null,"avgDuration":null,"numCalls":null,"serviceName":null},'
               '{"p99":1.78563972E9,"avgDuration":9.863324387203792E7,"numCalls":300,'
               '"serviceName":"frontend"},{"p99":2.5E7,"avgDuration":1234.5,"numCalls":6,'
               '"serviceName":"cart"},{"p99":1.0,"avgDuration":1.0,"numCalls":1,'
               '"serviceName":"a"},{"p99":1.0,"avgDuration":1.0,"numCalls":1,'
               '"serviceName":"b"}]\n',
         want='[{"serviceName":"frontend","p99":1785639700,"avgDuration":98633240,'
              '"numCalls":300,"callRate":0.5,"numErrors":0,"errorRate":0},'
              '{"serviceName":"cart","p99":25000000,"avgDuration":1234.5,"numCalls":6,'
              '"callRate":0.01,"numErrors":0,"errorRate":0},'
              '{"serviceName":"a","p99":1,"avgDuration":1,"numCalls":1,"callRate":0.0016666667,'
              '"numErrors":0,"errorRate":0},'
              '{"serviceName":"b","p99":1,"avgDuration":1,"numCalls":1,"callRate":0.0016666667,'
              '"numErrors":0,"errorRate":0}]'),
    # A step of 90 gives one-minute buckets; the rates still divide by 90.
    dict(id="service overview",
         target=f"/api/v1/service/overview?{RANGE}&step=90&service=o%27brien",
         sends=["GROUP BY TIME_FLOOR(__time, 'PT1M')", "QuantileDuration, 0.9", 'FROM "spans"',
                *BOUNDS, SERVICE, "Kind = '2'"],
         format="object",
         druid='[{"time":null,"p50":null,"p90":null,"p99":null,"numCalls":null},'
               '{"time":"2021-01-20T10:00:00.000Z","p50":3.6901747E7,"p90":1.10026804E8,'
               '"p99":1.78563972E9,"numCalls":45},{"time":"2021-01-20T10:01:00.000Z",'
               '"p50":6.5917419E7,"p90":6.5917419E7,"p99":6.5917419E7,"numCalls":1}]\n',
         want='[{"timestamp":1611136800000000000,"p50":36901748,"p90":110026800,'
              '"p99":1785639700,"numCalls":45,"callRate":0.5,"numErrors":0,"errorRate":0},'
              '{"timestamp":1611136860000000000,"p50":65917420,"p90":65917420,"p99":65917420,'
              '"numCalls":1,"callRate":0.011111111,"numErrors":0,"errorRate":0}]'),
    dict(id="top endpoints",
         target=f"/api/v1/service/top_endpoints?{RANGE}&service=o%27brien",
         sends=["GROUP BY Name", "QuantileDuration, 0.9", 'FROM "spans"', *BOUNDS, SERVICE],
         lacks=["TIME_FLOOR"],
         format="object",
         druid='[{"p50":null,"p90":null,"p99":null,"numCalls":null,"Name":null},'
               '{"p50":3.6901747E7,"p90":1.10026804E8,"p99":1.78563972E9,"numCalls":368,'
               '"Name":"GET /"}]\n',
         want='[{"p50":36901748,"p90":110026800,"p99":1785639700,"numCalls":368,'
              '"name":"GET /"}]'),
    # An average of exactly 0 is left out, and so is everything a statement does not select.
    dict(id="external calls",
         target=f"/api/v1/service/external?{RANGE}&step=90&service=o%27brien",
         sends=["AVG(DurationNano)", "COUNT(SpanId)", "ExternalHttpUrl AS externalHttpUrl",
                "FROM spans ", *BOUNDS, SERVICE, "TIME_FLOOR(__time, 'PT1M')"],
         lacks=["StatusCode"],
         format="object",
         druid=EXTERNAL_ROWS,
         want='[{"timestamp":1611136800000000000,'
              '"externalHttpUrl":"https://cdn.assets.example/bundle.js","avgDuration":43223456,'
              '"numCalls":45,"callRate":0.5},{"timestamp":1611136800000000000,'
              '"externalHttpUrl":"https://ads.partner.example/v2/slot?a=1\\u0026b=\\u003c2\\u003e",'
              '"numCalls":9,"callRate":0.1}]'),
    dict(id="external average duration",
         target=f"/api/v1/service/externalAvgDuration?{RANGE}&step=90&service=o%27brien",
         sends=["AVG(DurationNano) AS avgDuration FROM spans ", *BOUNDS, SERVICE,
                "TIME_FLOOR(__time, 'PT1M')"],
         lacks=["COUNT", "StatusCode"],
         format="object",
         druid='[{"time":null,"avgDuration":null},'
               '{"time":"2021-01-20T10:00:00.000Z","avgDuration":4.3223458E7},'
               '{"time":"2021-01-20T10:00:00.000Z","avgDuration":9755929.0}]\n',
         want='[{"timestamp":1611136800000000000,"avgDuration":43223456},'
              '{"timestamp":1611136800000000000,"avgDuration":9755929}]'),
    dict(id="external errors",
         target=f"/api/v1/service/externalErrors?{RANGE}&step=60&service=o%27brien",
         sends=["COUNT(SpanId)", "StatusCode >= 500", "FROM spans ", *BOUNDS, SERVICE,
                "TIME_FLOOR(__time, 'PT1M')"],
         lacks=["AVG"],
         format="object",
         druid='[{"time":null,"numCalls":null,"externalHttpUrl":null},'
               '{"time":"2021-01-20T10:05:00.000Z","numCalls":3,'
               '"externalHttpUrl":"https://ads.partner.example/v2/slot"}]\n',
         want='[{"timestamp":1611137100000000000,'
              '"externalHttpUrl":"https://ads.partner.example/v2/slot","numCalls":3,'
              '"callRate":0.05}]'),
    dict(id="usage of all services",
         target=f"/api/v1/usage?{RANGE}&step=5400",
         sends=["TIME_FLOOR(__time,  'PT1H')", 'FROM "spans"', *BOUNDS], lacks=["ServiceName"],
         format="object",
         druid='[{"time":null,"count":null},{"time":"2021-01-20T10:00:00.000Z","count":10},'
               '{"time":"2021-01-20T11:00:00.000Z","count":12}]\n',
         want='[{"timestamp":1611136800000000000,"count":10},'
              '{"timestamp":1611140400000000000,"count":12}]'),
    dict(id="usage of one service",
         target=f"/api/v1/usage?{RANGE}&step=86400&service=o%27brien",
         sends=["TIME_FLOOR(__time, 'PT24H')", 'FROM "spans"', *BOUNDS, SERVICE],
         format="object",
         druid='[{"time":null,"count":null},{"time":"2021-01-20T00:00:00.000Z","count":4}]\n',
         want='[{"timestamp":1611100800000000000,"count":4}]'),
]


@pytest.mark.parametrize("route", ROUTES, ids=[r["id"] for r in ROUTES])
def test_route_sends_its_statement_and_reshapes_the_reply(service, fake_broker, route):
    fake_broker.script(Reply(body=route["druid"]))
    reply = service.request("GET", route["target"])
    assert (reply.status, reply.header("Content-Type"), reply.body.decode()) == (
        200, "application/json", route["want"])
    [sent] = fake_broker.requests
    assert (sent.method, sent.target, sent.header("Content-Type")) == (
        "POST", "/druid/v2/sql?pretty", "application/json")
    # Compact JSON with <, > and & escaped, as the service's writer writes every body.
    assert [c for c in "<>&\n" if c.encode() in sent.body] == [], sent.body
    body = json.loads(sent.body)
    assert (list(body), body["header"], body["resultFormat"]) == (
        ["query", "header", "resultFormat"], True, route["format"])
    missing = [part for part in route["sends"] if part not in body["query"]]
    present = [part for part in route.get("lacks", []) if part in body["query"]]
    assert (missing, present) == ([], []), body["query"]


@pytest.mark.parametrize("target,msg", [
    ("/api/v1/services?end=1", "start param missing in query"),
    (f"/api/v1/service/overview?{RANGE}&service=a", "step param missing in query"),
    (f"/api/v1/service/external?{RANGE}&step=60", "serviceName param missing in query"),
    ("/api/v1/service/top_endpoints?start=1&end=%2B2.5&service=a",
     "end param is not in correct timestamp format"),
    (f"/api/v1/usage?{RANGE}&step=1h", "step param is not in correct format"),
    ("/api/v1/tags/values?service=a&prefix=b", "key param missing in query"),
    (f"/api/v1/tags/values?start={START}&key=k", "end param missing in query"),
    (f"/api/v1/tags/values?end={END}&key=k", "start param missing in query"),
    ("/api/v1/tags/values?start=1&end=2.5&key=k", "end param is not in correct timestamp format"),
    ("/api/v1/tags/values?key=k&limit=0", "Limit param is not in correct format"),
    ("/api/v1/tags/values?key=k&limit=1001", "Limit param is not in correct format"),
    ("/api/v1/tags/values?key=k&limit=1e2", "Limit param is not in correct format"),
])
def test_parameter_errors_answer_400_without_asking_the_broker(service, fake_broker, target,
                                                               msg):
    reply = service.request("GET", target)
    assert (reply.status, reply.header("Content-Type"), reply.body) == (
        400, "text/plain; charset=utf-8", error_envelope(msg))
    assert fake_broker.requests == []


PLANNING_ERROR = ('{"error":"druidException","errorCode":"general","persona":"ADMIN",'
                  '"category":"UNCATEGORIZED","errorMessage":"Error while applying rule '
                  'DruidQueryRule(SELECT_PROJECT)","context":{}}')
RUNTIME_ERROR = ('{"error":"Unknown exception","errorClass":"java.lang.IllegalArgumentException",'
                 '"errorCode":"legacyQueryException","persona":"OPERATOR",'
                 '"category":"RUNTIME_FAILURE","errorMessage":"The end instant must be greater '
                 'than the start instant","context":{}}')
USAGE = f"/api/v1/usage?{RANGE}&step=3600&service=o%27brien"
USAGE_CONTEXT = ("StartTime: 2021-01-20T10:00:00Z, EndTime: 2021-01-20T10:10:00Z, "
                 "ServiceName: o'brien, Period: PT1H")

FAILURES = [
    dict(id="planning error 500", target=f"/api/v1/usage?{RANGE}&step=60",
         reply=Reply(status=500, body=PLANNING_ERROR), msg=QUERY_FAILED,
         logged=["ServiceName: , Period: PT0H", '"error": "500 Internal Server Error: {\\"error']),
    dict(id="runtime error 500 with Druid's own phrase",
         target=f"/api/v1/usage?{RANGE}&step=-3600",
         reply=Reply(status=500, reason="Server Error", body=RUNTIME_ERROR), msg=QUERY_FAILED,
         logged=["Period: PT-1H", '"error": "500 Server Error: {'
                 '\\"error\\":\\"Unknown exception\\"']),
    # The catalogue routes name the statement in their error line.
    dict(id="tags 400", target="/api/v1/tags",
         reply=Reply(status=400, body='{"error":"druidException","errorMessage":"Object '
                     '\'spans\' not found"}'), msg=QUERY_FAILED,
         logged=["\tSELECT TagsKeys as tagKeys,  Count(TagsKeys) as  \"tagCount\" FROM spans ",
                 '"error": "400 Bad Request: {']),
    dict(id="tag values 500", target="/api/v1/tags/values?key=k",
         reply=Reply(status=500, body=PLANNING_ERROR), msg=QUERY_FAILED,
         logged=["\tSELECT SUBSTRING(\"tag\", CHAR_LENGTH('k') + 2)",
                 '"error": "500 Internal Server Error: {']),
    dict(id="tag values with a number for a value", target="/api/v1/tags/values?key=k",
         reply=Reply(body='[{"value":null,"count":null},{"value":7,"count":1}]\n'),
         msg=UNDECODABLE, logged=["value"]),
    # Dropped on a kept-alive connection, the query goes once more on a fresh one (and is
    # dropped again): two requests at the broker, one failure.
    dict(id="dropped connection", target=USAGE, reply=Reply(action="drop"), msg=QUERY_FAILED,
         logged=[USAGE_CONTEXT], sent={1, 2}),
    dict(id="body shorter than announced", target=USAGE,
         reply=Reply(action="cut", body='[{"time":null,"count":null}]\n'), msg=QUERY_FAILED,
         logged=[USAGE_CONTEXT]),
    dict(id="reset mid-body", target="/api/v1/services/list",
         reply=Reply(action="reset", body='[["ServiceName"],["cart"],["frontend"]]\n'),
         msg=QUERY_FAILED, logged=["\tSELECT DISTINCT(ServiceName) FROM spans\t"]),
    dict(id="empty body", target=USAGE, reply=Reply(body=""), msg=UNDECODABLE, logged=[]),
    dict(id="text for a number", target=f"/api/v1/services?{RANGE}",
         reply=Reply(body='[{"p99":null,"numCalls":null},{"p99":1.0,"numCalls":"300"}]\n'),
         msg=UNDECODABLE, logged=["numCalls"]),
    dict(id="a fraction for a count", target=USAGE,
         reply=Reply(body='[{"time":null,"count":null},'
                          '{"time":"2021-01-20T10:00:00.000Z","count":1.5}]\n'),
         msg=UNDECODABLE, logged=["count"]),
    dict(id="a float beyond float32",
         target=f"/api/v1/service/top_endpoints?{RANGE}&service=a",
         reply=Reply(body='[{"p99":null},{"p99":1.0E39,"Name":"GET /"}]\n'),
         msg=UNDECODABLE, logged=["p99"]),
    dict(id="truncated with status 200", target="/api/v1/service/a/operations",
         reply=Reply(body='[["Name"],["GET /"'), msg=UNDECODABLE, logged=[]),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c["id"] for c in FAILURES])
def test_broker_failures_answer_400_and_log_one_error_line(service, fake_broker, case):
    fake_broker.script(case["reply"])
    since = len(service.log())
    reply = service.request("GET", case["target"])
    assert (reply.status, reply.header("Content-Type"), reply.body) == (
        400, "text/plain; charset=utf-8", error_envelope(case["msg"]))
    assert len(fake_broker.requests) in case.get("sent", {1})
    log = service.request_log(since)
    errors = error_lines(log)
    assert len(errors) == 1, log
    for text in case["logged"]:
        assert text in errors[0]


def test_no_rows_at_all_answer_an_empty_list(service, fake_broker):
    # Druid always sends the header row; a reply without it still answers [], not an error.
    for target in ("/api/v1/services/list", f"/api/v1/services?{RANGE}", USAGE):
        fake_broker.script(Reply(body="[]\n"))
        reply = service.request("GET", target)
        assert (reply.status, reply.body) == (200, b"[]"), target


def test_request_text_cannot_forge_a_log_line(service, fake_broker):
    fake_broker.script(Reply(status=500, body=PLANNING_ERROR))
    since = len(service.log())
    reply = service.request("GET", f"/api/v1/usage?{RANGE}&step=3600&service=a%0Aforged%0D")
    assert reply.body == error_envelope(QUERY_FAILED)
    log = service.request_log(since)
    [line] = error_lines(log)
    assert "ServiceName: a\\nforged\\r, Period" in line
    assert not any(l.startswith("forged") for l in log.splitlines())
    # The statement still carries the name as one literal, line feed included.
    assert "ServiceName = 'a\\nforged\\r'" in fake_broker.requests[0].text()


def test_broker_that_never_answers_is_cut_off_by_the_time_limit(start_service, fake_broker):
    s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": DS,
                           "DruidTimeout": "0.5"}).wait_ready()
    fake_broker.script(Reply(delay=30))
    began = time.monotonic()
    reply = s.request("GET", "/api/v1/services/list")
    took = time.monotonic() - began
    assert reply.body == error_envelope(QUERY_FAILED)
    assert 0.4 < took < 5
    assert len(error_lines(s.request_log(0))) == 1


def test_a_slow_broker_reply_does_not_hold_up_another_request(service, fake_broker):
    fake_broker.script(Reply(delay=2, body='[{"time":null,"count":null}]\n'), match="'slow'")
    fake_broker.script(Reply(body='[{"time":null,"count":null}]\n'), match="'fast'")
    slow = {}

    def call_slow():
        began = time.monotonic()
        slow["reply"] = service.request("GET", f"/api/v1/usage?{RANGE}&step=3600&service=slow")
        slow["took"] = time.monotonic() - began

    thread = threading.Thread(target=call_slow)
    thread.start()
    deadline = time.monotonic() + 5
    while not fake_broker.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fake_broker.requests, "the slow request never reached the broker"

    began = time.monotonic()
    fast = service.request("GET", f"/api/v1/usage?{RANGE}&step=3600&service=fast")
    fast_took = time.monotonic() - began
    thread.join(10)

    assert (fast.status, fast.body) == (200, b"[]")
    assert fast_took < 1.0
    assert "took" in slow, "the slow request did not finish"
    assert (slow["reply"].status, slow["reply"].body) == (200, b"[]")
    assert slow["took"] >= 1.9


def test_a_service_count_other_than_four_is_reported(start_service, fake_broker, analytics_sink):
    s = start_service(env={"DruidClientUrl": fake_broker.url, "DruidDatasource": DS,
                           "AnalyticsApiKey": "phc_" + "k" * 39,
                           "AnalyticsEndpoint": analytics_sink.url}).wait_ready()
    header = '{"p99":null,"avgDuration":null,"numCalls":null,"serviceName":null}'
    for n in (3, 4, 5, 0):
        rows = [f'{{"p99":1.0,"avgDuration":1.0,"numCalls":1,"serviceName":"s{i}"}}'
                for i in range(n)]
        fake_broker.script(Reply(body="[" + ",".join([header] + rows) + "]\n"))
        assert s.request("GET", f"/api/v1/services?{RANGE}").status == 200

    def messages(records):
        return [m for r in records if r["kind"] == "batch" for m in r["body"]["batch"]]

    def counted(records):
        return [m for m in messages(records) if m["event"] == "Different Number of Services"]

    records = analytics_sink.wait_for(lambda rs: len(counted(rs)) >= 3, timeout=20)
    assert [m["properties"]["number"] for m in counted(records)] == [3, 5, 0]
    # Every message of the run carries the one distinct id of the process.
    assert len({m["distinct_id"] for m in messages(records)}) == 1
