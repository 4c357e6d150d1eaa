"""End-to-end tests of the trace detail routes (trace, steps, span detail,
session turns) and the session list: exact response bodies over data spread
across several segments and the memtable, again after reopening the data
directory, error answers, and tenant isolation route by route."""

import json
import urllib.parse

import pytest

import zarnith_db
from zarnith_db import ZarnithError, fnv1a64
from conftest import BASE_TS as T, ev, event_id


def get(db, path, tenant=None):
    return db.request_text("GET", path, tenant=tenant)


def expect_error(db, path, status, message, tenant=None):
    with pytest.raises(ZarnithError) as err:
        get(db, path, tenant)
    assert (err.value.status, err.value.body) == (status, f'{{"error":"{message}"}}')


LONG = "长" * 45

# Tenant 5: trace 101 (a root LLM span, a running tool child, an orphan end
# whose parent is in another trace), traces 102 and 104 of session 42, trace
# 105 of session 7. Tenant 6 and the tenant-less writer put spans into the
# same trace and session ids, which tenant 5 must never see.
BATCH_SEGMENT_1 = [
    ev("101", "1", 0, key="e1", model="gpt-4", input_text="hi", span_name="Root step", session_id="42"),
    ev("101", "2", 1, key="e2", parent_span_id="1", tool_name="search", agent_name="planner",
       session_id="42", logs=["looking", "again"], attrs={"q": "x"}),
]
BATCH_SEGMENT_2 = [
    ev("102", "1", 10, key="f1", model="m", input_text=LONG, input_tokens=10, output_tokens=20, status=1,
       session_id="42"),
    ev("104", "1", 11, key="h1", session_id="42"),
    ev("105", "1", 12, key="k1", agent_name="Bot", session_id="7"),
]
BATCH_MEMTABLE = [
    ev("101", "1", 5_000_000, key="e1", seq=2, event_type=2, duration_ns=5_000_000, input_tokens=1_000_000,
       output_tokens=100_000, cache_read_tokens=0, output_text="done", logs=["finished"],
       attrs={"project_id": "p1"}),
    ev("101", "3", 2, key="e3", event_type=2, parent_span_id="99", duration_ns=3_000_000, status=0),
]
OTHER_TENANT = [
    ev("101", "4", 3, key="x4", tool_name="evil", logs=["secret"], session_id="42", input_tokens=7,
       attrs={"project_id": "p1"}),
    ev("103", "1", 4, key="x5", model="m", session_id="42", input_tokens=999, cache_write_tokens=5),
]
NO_TENANT = [
    ev("101", "5", 6, key="n5", agent_name="nobody", session_id="42", logs=["public"]),
]


def load(db):
    db.ingest(BATCH_SEGMENT_1, tenant="5")
    db.ingest(OTHER_TENANT[:1], tenant="6")
    db.flush()
    db.ingest(BATCH_SEGMENT_2, tenant="5")
    db.ingest(OTHER_TENANT[1:], tenant="6")
    db.flush()
    db.ingest(BATCH_MEMTABLE, tenant="5")
    db.ingest(NO_TENANT)


SPAN_1 = (
    '{"id":"1","parentId":null,"externalTraceId":"101","externalSpanId":"1","externalParentSpanId":null,'
    '"externalSessionId":"42","kind":"llm","name":"gpt-4","spanName":"Root step","displayName":null,'
    '"actorId":"model:gpt-4","agentName":null,"toolName":null,"startMs":0,"durMs":5,"status":"ok",'
    '"lifecycle":"completed","cost":1.200,"inTok":1000000,"outTok":100000,"cacheReadTokens":0,'
    '"cacheWriteTokens":null,"model":"gpt-4","depth":0,"attrs":{"project_id":"p1"},"logEvents":['
    '{"eventId":"%d","ts":%d,"seq":2,"eventType":2,"messages":["finished"],"attrs":{"project_id":"p1"}}]}'
    % (event_id("e1", 2, 2), T + 5_000_000)
)
SPAN_2_EVENTS = (
    '[{"eventId":"%d","ts":%d,"seq":1,"eventType":1,"messages":["looking","again"],"attrs":{"q":"x"}}]'
    % (event_id("e2", 1, 1), T + 1)
)
SPAN_2 = (
    '{"id":"2","parentId":"1","externalTraceId":"101","externalSpanId":"2","externalParentSpanId":"1",'
    '"externalSessionId":"42","kind":"tool","name":"search","spanName":null,"displayName":null,'
    '"actorId":"tool:search","agentName":"planner","toolName":"search","startMs":5,"durMs":0,"status":"run",'
    '"lifecycle":"running","cost":0.000,"inTok":0,"outTok":0,"cacheReadTokens":null,"cacheWriteTokens":null,'
    '"model":null,"depth":1,"attrs":{"q":"x"},"logEvents":' + SPAN_2_EVENTS + "}"
)
SPAN_3 = (
    '{"id":"3","parentId":"99","externalTraceId":"101","externalSpanId":"3","externalParentSpanId":"99",'
    '"externalSessionId":null,"kind":"other","name":"span 3","spanName":null,"displayName":null,'
    '"actorId":"span:3","agentName":null,"toolName":null,"startMs":5,"durMs":3,"status":"incomplete",'
    '"lifecycle":"orphan_end","cost":0.000,"inTok":0,"outTok":0,"cacheReadTokens":null,"cacheWriteTokens":null,'
    '"model":null,"depth":0,"attrs":{},"logEvents":[]}'
)
TRACE_101 = (
    '{"summary":{"traceId":"101","externalTraceId":"101","name":"Root step","durMs":8,"cost":1.200,'
    '"totalCacheReadTokens":0,"totalCacheWriteTokens":null,"cacheReadReportedSpans":1,'
    '"cacheWriteReportedSpans":0,"totalLlmSpans":1,"spanCount":3,"status":"run"},"spans":['
    + ",".join([SPAN_1, SPAN_2, SPAN_3])
    + "]}"
)
STEPS_101 = (
    '[{"id":"1","externalTraceId":"101","externalSpanId":"1","kind":"llm","name":"gpt-4","spanName":"Root step",'
    '"displayName":null,"actorId":"model:gpt-4","agentName":null,"toolName":null,"status":"ok",'
    '"lifecycle":"completed","durMs":5,"inTok":1000000,"outTok":100000,"cacheReadTokens":0,'
    '"cacheWriteTokens":null,"model":"gpt-4","input":"hi","output":"done","attrs":{"project_id":"p1"}},'
    '{"id":"2","externalTraceId":"101","externalSpanId":"2","kind":"tool","name":"search","spanName":null,'
    '"displayName":null,"actorId":"tool:search","agentName":"planner","toolName":"search","status":"run",'
    '"lifecycle":"running","durMs":0,"inTok":0,"outTok":0,"cacheReadTokens":null,"cacheWriteTokens":null,'
    '"model":null,"input":null,"output":null,"attrs":{"q":"x"}},'
    '{"id":"3","externalTraceId":"101","externalSpanId":"3","kind":"other","name":"span 3","spanName":null,'
    '"displayName":null,"actorId":"span:3","agentName":null,"toolName":null,"status":"incomplete",'
    '"lifecycle":"orphan_end","durMs":3,"inTok":0,"outTok":0,"cacheReadTokens":null,"cacheWriteTokens":null,'
    '"model":null,"input":null,"output":null,"attrs":{}}]'
)
SPAN_DETAIL_2 = (
    '{"id":"2","externalTraceId":"101","externalSpanId":"2","externalParentSpanId":"1","externalSessionId":"42",'
    '"name":"search","spanName":null,"displayName":null,"actorId":"tool:search","agentName":"planner",'
    '"toolName":"search","inputTokens":0,"outputTokens":0,"cacheReadTokens":null,"cacheWriteTokens":null,'
    '"model":null,"input":null,"output":null,"attrs":{"q":"x"},"logEvents":' + SPAN_2_EVENTS + "}"
)
TURNS_42 = (
    '[{"traceId":"101","sessionId":"42","turnIndex":0,"name":"hi","durMs":8,"cost":1.200,"inTok":1000000,'
    '"outTok":100000,"cacheReadTokens":0,"cacheWriteTokens":null,"cacheReadReportedSpans":1,'
    '"cacheWriteReportedSpans":0,"totalLlmSpans":1,"spanCount":2,"status":"run"},'
    '{"traceId":"102","sessionId":"42","turnIndex":1,"name":"' + "长" * 40 + '…","durMs":0,"cost":0.000,'
    '"inTok":10,"outTok":20,"cacheReadTokens":null,"cacheWriteTokens":null,"cacheReadReportedSpans":0,'
    '"cacheWriteReportedSpans":0,"totalLlmSpans":1,"spanCount":1,"status":"error"},'
    '{"traceId":"104","sessionId":"42","turnIndex":2,"name":"第3轮","durMs":0,"cost":0.000,"inTok":0,"outTok":0,'
    '"cacheReadTokens":null,"cacheWriteTokens":null,"cacheReadReportedSpans":0,"cacheWriteReportedSpans":0,'
    '"totalLlmSpans":0,"spanCount":1,"status":"run"}]'
)
SESSION_42 = (
    '{"sessionId":"42","externalSessionId":"42","title":"planner","turnCount":3,"totalCost":1.200,'
    '"inputTokens":1000010,"outputTokens":100020,"totalCacheReadTokens":0,"totalCacheWriteTokens":null,'
    '"cacheReadReportedSpans":1,"cacheWriteReportedSpans":0,"totalLlmSpans":2,"status":"error","startedAt":42,'
    '"firstTraceId":"101"}'
)
SESSION_7 = (
    '{"sessionId":"7","externalSessionId":"7","title":"Bot","turnCount":1,"totalCost":0.000,"inputTokens":0,'
    '"outputTokens":0,"totalCacheReadTokens":null,"totalCacheWriteTokens":null,"cacheReadReportedSpans":0,'
    '"cacheWriteReportedSpans":0,"totalLlmSpans":0,"status":"run","startedAt":7,"firstTraceId":"105"}'
)


def check_tenant_5_views(db):
    assert get(db, "/v1/traces/101", "5") == TRACE_101
    assert get(db, "/v1/traces/101/steps", "5") == STEPS_101
    assert get(db, "/v1/traces/101/spans/2", "5") == SPAN_DETAIL_2
    assert get(db, "/v1/sessions/42/turns", "5") == TURNS_42
    assert get(db, "/v1/sessions", "5") == '{"items":[' + SESSION_42 + "," + SESSION_7 + '],"nextCursor":null,"total":2}'


def test_exact_bodies_over_segments_and_memtable_and_after_reopen(data_dir):
    db = zarnith_db.open(data_dir)
    load(db)
    check_tenant_5_views(db)
    db.close()  # flushes the memtable rows into a third segment
    db = zarnith_db.open(data_dir)
    check_tenant_5_views(db)
    db.ingest([ev("101", "6", 7, key="e6", model="late")], tenant="5")
    assert json.loads(get(db, "/v1/traces/101", "5"))["summary"]["spanCount"] == 4
    db.close()


def test_same_views_after_dropping_the_handle_without_close(data_dir):
    db = zarnith_db.open(data_dir)
    load(db)
    del db  # no close: the newest rows must come back from the log or the segments
    db = zarnith_db.open(data_dir)
    check_tenant_5_views(db)
    db.close()


def test_tenant_isolation_route_by_route(db):
    load(db)
    # Trace view: tenant 6 sees only its own span of the shared trace id.
    six = json.loads(get(db, "/v1/traces/101", "6"))
    assert [s["id"] for s in six["spans"]] == ["4"]
    assert six["spans"][0]["logEvents"][0]["messages"] == ["secret"]
    assert six["summary"]["spanCount"] == 1
    everyone = json.loads(get(db, "/v1/traces/101"))
    assert [s["id"] for s in everyone["spans"]] == ["1", "2", "3", "4", "5"]
    for path in ["/v1/traces/101", "/v1/traces/101/steps", "/v1/traces/103", "/v1/traces/103/steps"]:
        expect_error(db, path, 404, "trace not found", "8")
    expect_error(db, "/v1/traces/103", 404, "trace not found", "5")
    # Steps view.
    assert [s["id"] for s in json.loads(get(db, "/v1/traces/101/steps", "6"))] == ["4"]
    # Span view: another tenant's span, or a tenant-less one, is not found.
    for span in ["4", "5"]:
        expect_error(db, f"/v1/traces/101/spans/{span}", 404, "span not found", "5")
    expect_error(db, "/v1/traces/101/spans/1", 404, "span not found", "6")
    assert json.loads(get(db, "/v1/traces/101/spans/5"))["logEvents"][0]["messages"] == ["public"]
    # Turns view: tenant 6's trace 103 is not a turn of tenant 5's session.
    assert [t["traceId"] for t in json.loads(get(db, "/v1/sessions/42/turns", "6"))] == ["101", "103"]
    six_turns = json.loads(get(db, "/v1/sessions/42/turns", "6"))
    assert [t["spanCount"] for t in six_turns] == [1, 1]
    assert six_turns[1]["cacheWriteTokens"] == 5
    assert [t["traceId"] for t in json.loads(get(db, "/v1/sessions/42/turns"))] == ["101", "102", "103", "104"]
    assert get(db, "/v1/sessions/42/turns", "8") == "[]"
    # Session list: tenant 6 counts only its own spans of session 42.
    six_sessions = json.loads(get(db, "/v1/sessions", "6"))
    assert six_sessions["total"] == 1
    row = six_sessions["items"][0]
    assert (row["sessionId"], row["turnCount"], row["inputTokens"], row["totalCacheWriteTokens"]) == ("42", 2, 1006, 5)
    assert get(db, "/v1/sessions", "8") == '{"items":[],"nextCursor":null,"total":0}'
    all_rows = json.loads(get(db, "/v1/sessions"))["items"]
    assert [(r["sessionId"], r["turnCount"]) for r in all_rows] == [("42", 4), ("7", 1)]


def test_session_list_paging_filter_and_conditions(db):
    load(db)
    page = json.loads(get(db, "/v1/sessions?limit=1", "5"))
    assert [r["sessionId"] for r in page["items"]] == ["42"] and page["nextCursor"] == 1 and page["total"] == 2
    page = json.loads(get(db, "/v1/sessions?limit=0&cursor=1", "5"))
    assert [r["sessionId"] for r in page["items"]] == ["7"] and page["nextCursor"] is None
    assert get(db, "/v1/sessions?filter=Bot", "5") == '{"items":[' + SESSION_7 + '],"nextCursor":null,"total":1}'
    assert json.loads(get(db, "/v1/sessions?filter=4", "5"))["total"] == 1  # the id 42 contains 4
    assert json.loads(get(db, "/v1/sessions?filter=bot", "5"))["total"] == 0  # case-sensitive
    # Attribute conditions keep the sessions where some span of the tenant
    # holds them; the totals still cover all of the tenant's spans.
    for query in ["projectId=p1", "project_id=p1", "attrs=" + urllib.parse.quote('{"projectId":"p1"}')]:
        body = get(db, "/v1/sessions?" + query, "5")
        assert body == '{"items":[' + SESSION_42 + '],"nextCursor":null,"total":1}', query
    assert json.loads(get(db, "/v1/sessions?projectId=p2", "5"))["total"] == 0
    six = json.loads(get(db, "/v1/sessions?projectId=p1", "6"))
    assert [(r["sessionId"], r["inputTokens"]) for r in six["items"]] == [("42", 1006)]


@pytest.mark.parametrize(
    "path,status,message",
    [
        ("/v1/traces/%20", 404, "trace not found"),  # raw parameters are not decoded: an id by hash
        ("/v1/traces/ ", 400, "bad trace id"),
        ("/v1/traces/ /steps", 400, "bad trace id"),
        ("/v1/traces/ /spans/1", 400, "bad id"),
        ("/v1/traces/101/spans/ ", 400, "bad id"),
        ("/v1/sessions/ /turns", 400, "bad session id"),
        ("/v1/traces/nope", 404, "trace not found"),
        ("/v1/traces/nope/steps", 404, "trace not found"),
        ("/v1/traces/101/spans/77", 404, "span not found"),
        ("/v1/traces/102/spans/2", 404, "span not found"),
    ],
)
def test_error_answers(db, path, status, message):
    load(db)
    expect_error(db, path, status, message, "5")


def test_text_ids_use_the_id_rule_and_unknown_sessions_are_empty(db):
    db.ingest([ev("run-abc", "step-1", 0, key="k", session_id="sess-x", input_text="q", logs=["l"])])
    body = json.loads(get(db, "/v1/traces/run-abc"))
    span_id = str(fnv1a64(b"step-1"))
    assert body["summary"]["traceId"] == str(fnv1a64(b"run-abc"))
    assert body["summary"]["externalTraceId"] == "run-abc"
    assert body["spans"][0]["id"] == span_id
    assert body["spans"][0]["name"] == "span " + span_id
    assert body["summary"]["name"] == "span " + span_id
    assert json.loads(get(db, "/v1/traces/ run-abc /spans/step-1"))["logEvents"][0]["messages"] == ["l"]
    assert json.loads(get(db, f"/v1/traces/{fnv1a64(b'run-abc')}/spans/{span_id}"))["id"] == span_id
    turns = json.loads(get(db, "/v1/sessions/sess-x/turns"))
    assert [(t["name"], t["spanCount"], t["status"]) for t in turns] == [("q", 1, "run")]
    assert get(db, "/v1/sessions/unknown/turns") == "[]"


def test_log_events_of_many_segments_in_time_order(db):
    # One span whose log events arrive in four batches, three of them
    # flushed into their own segments, out of time order, with a
    # re-delivered event that must be listed once.
    batches = [
        [ev("9", "1", 30, key="k", seq=3, event_type=3, logs=["third"])],
        [ev("9", "1", 10, key="k", logs=["first"])],
        [ev("9", "1", 99, key="k", seq=3, event_type=3, logs=["third again"]),
         ev("9", "1", 40, key="k", seq=4, event_type=2, logs=["end"])],
        [ev("9", "1", 20, key="k", seq=2, event_type=3, logs=["second", "and more"]),
         ev("9", "1", 50, key="k", seq=5, event_type=3)],
    ]
    for i, batch in enumerate(batches):
        db.ingest(batch)
        if i < 3:
            db.flush()
    events = json.loads(get(db, "/v1/traces/9/spans/1"))["logEvents"]
    assert [e["messages"] for e in events] == [["first"], ["second", "and more"], ["third"], ["end"]]
    assert [e["ts"] for e in events] == [T + 10, T + 20, T + 30, T + 40]
    assert events[1]["eventId"] == str(event_id("k", 2, 3))
    raw = get(db, "/v1/traces/9")
    assert '"cost":0.000,' in raw  # a bare number with three decimals
    trace = json.loads(raw)
    assert trace["spans"][0]["logEvents"] == events
    assert trace["summary"]["status"] == "ok"


def test_session_list_survives_a_reopen(data_dir):
    """The untenanted list reads the session index, which opening empties
    until the read models are made current: it must rebuild from the spans
    rather than answer an empty list."""
    db = zarnith_db.open(data_dir)
    db.ingest([ev("1", f"{i}", key=f"k{i}", session_id="7", input_tokens=5) for i in range(3)])
    before = get(db, "/v1/sessions")
    assert json.loads(before)["total"] == 1
    db.close()
    db = zarnith_db.open(data_dir)
    assert get(db, "/v1/sessions") == before
    db.ingest([ev("2", "9", key="k9", session_id="8")])
    assert [s["sessionId"] for s in db.sessions()["items"]] == ["8", "7"]
    db.close()
