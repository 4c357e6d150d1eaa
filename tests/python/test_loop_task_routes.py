"""GET /v1/loops, GET /v1/loops/{loopId} and GET /v1/tasks/{taskId}/traces:
loop buckets and their counters, ordering and paging, attribute conditions
from the query, the per-trace trajectory objects, 404 answers, hostile
queries and tenant scoping."""

import json
import urllib.parse

import pytest

import zarnith_db
from zarnith_db import NotFoundError, ZarnithError, fnv1a64
from conftest import U64_MAX, ev, failure, ingest


def get(db, path, tenant="5"):
    """The parsed answer of a GET with a raw path and query."""
    return db.request("GET", path, tenant=tenant)


def loop_events(prefix, loop, traces, spans_per_trace, **attrs):
    out = []
    for t in range(traces):
        for s in range(spans_per_trace):
            out.append(ev(f"{prefix}{loop}-{t}", f"s{s}", ts=t * 10 + s, model="m", input_tokens=1,
                          attrs={"loop_id": loop, **attrs}))
    return out


def test_loop_buckets_exact_and_counters(db):
    ingest(db, [
        ev("1", "1", model="gpt", input_tokens=5, output_tokens=2, duration_ns=U64_MAX, status=0,
           cache_read_tokens=3, attrs={"loop_id": "L1"}),
        ev("1", "2", tool_name="grep", duration_ns=U64_MAX, status=2,
           attrs={"loop_id": "L1", "project_id": "p1", "validation_status": "ok"}),
        ev("2", "1", agent_name="ag", attrs={"loop_id": "L1", "project_id": "p2", "task_fingerprint": "T"}),
        ev("3", "1", model="m", attrs={"project_id": "p1"}),  # no loop: not counted
    ], "5")
    body = db.loops(tenant="5")
    assert body["total"] == 1 and body["cursor"] == 0 and body["limit"] == 50
    raw = db.request_text("GET", "/v1/loops", tenant="5")
    assert raw.startswith(
        '{"items":[{"loopId":"L1","traceCount":2,"spanCount":3,"errorCount":1,"durationNs":"%d",'
        '"inputTokens":5,"outputTokens":2,"cacheReadTokens":3,"cacheWriteTokens":null,'
        '"cacheReadReportedSpans":1,"cacheWriteReportedSpans":0,"totalLlmSpans":1,"projectId":"p1",'
        '"taskFingerprint":"T","validationStatus":"ok"}],"total":1,"cursor":0,"limit":50,"scannedSpans":0,'
        '"readPlan":{"source":"trajectory_rollup",' % (2 * U64_MAX)
    )


def test_loops_order_paging_and_labels(db):
    ingest(db, loop_events("x", "b", 2, 5) + loop_events("x", "a", 2, 1) + loop_events("x", "c", 3, 1)
           + [ev("n1", "s", attrs={"loop_id": 7}), ev("n2", "s", attrs={"loop_id": "7"})], "5")
    got = db.loops(tenant="5")
    # By distinct traces descending, ties by loop id ascending whatever the spans.
    assert [(i["loopId"], i["traceCount"]) for i in got["items"]] == [("c", 3), ("7", 2), ("a", 2), ("b", 2)]
    assert [i["loopId"] for i in db.loops(cursor=1, limit=2, tenant="5")["items"]] == ["7", "a"]
    assert [i["loopId"] for i in get(db, "/v1/loops?offset=3&limit=0")["items"]] == ["b"]
    page = get(db, "/v1/loops?limit=9999&cursor=99")
    assert page["items"] == [] and page["limit"] == 500 and page["cursor"] == 99 and page["total"] == 4
    assert get(db, "/v1/loops?limit=abc&cursor=-1")["limit"] == 50


def test_loops_conditions_from_the_query(db):
    ingest(db, [
        ev("t1", "a", attrs={"loop_id": "L1", "project_id": "p1"}),
        ev("t2", "a", attrs={"loop_id": "L2", "project_id": "p2"}),
        ev("t3", "a", attrs={"loop_id": "L3", "project_id": "p1", "mode": "fast"}),
        ev("t4", "a", attrs={"loop_id": "L4", "project_id": 5}),
    ], "5")
    ids = lambda q: sorted(i["loopId"] for i in get(db, "/v1/loops" + q)["items"])  # noqa: E731
    assert ids("?projectId=p1") == ["L1", "L3"]
    assert sorted(i["loopId"] for i in db.loops(project_id="p1", tenant="5")["items"]) == ["L1", "L3"]
    assert [i["loopId"] for i in db.loops(attrs={"project_id": "p1", "mode": "fast"}, tenant="5")["items"]] == ["L3"]
    assert ids("?Project-ID=p1&MODE=fast") == ["L3"]
    assert ids("?project_id=p2&project_id=p1") == ["L1", "L3"]  # a later piece replaces
    assert ids("?attrs=" + urllib.parse.quote('{"projectId":"p1","mode":"fast","bogus":1}')) == ["L3"]
    assert ids("?attrs=%7Bbroken&unknown=1") == ["L1", "L2", "L3", "L4"]
    assert ids("?custom=p1") == ["L1", "L2", "L3", "L4"]
    assert ids("?project_id=nope") == []


def test_loop_first_project_value_is_kept(db):
    # Spans are added in (trace id, span id) order; decimal ids keep it visible.
    ingest(db, [ev("1", "1", attrs={"loop_id": "L"}), ev("1", "3", attrs={"loop_id": "L", "project_id": "p2"}),
                ev("1", "2", attrs={"loop_id": "L", "project_id": "p1"})], "5")
    assert db.loops(tenant="5")["items"][0]["projectId"] == "p1"
    ingest(db, [ev("t9", "a", attrs={"loop_id": "M"})], "5")
    assert db.loop("M", tenant="5")["summary"]["projectId"] is None


def test_loop_detail(db):
    ingest(db, [
        ev("t2", "root", agent_name="planner", attrs={"loop_id": "L 1"}, duration_ns=10),
        ev("t2", "child", tool_name="a>b", status=0, parent_span_id="root", attrs={"loop_id": "L 1"}),
        ev("t2", "other", model="gpt", input_tokens=3),  # same trace, no loop attribute
        ev("t1", "x", model="gpt", status=1, attrs={"loop_id": "L 1", "skill": "sk"}),
        ev("t3", "y", attrs={"loop_id": "L 2"}),
    ], "5")
    got = db.loop("L 1", tenant="5")
    assert got == get(db, "/v1/loops/L%201") == get(db, "/v1/loops/L+1")
    assert got["summary"]["loopId"] == "L 1"
    assert got["summary"]["traceCount"] == 2 and got["summary"]["spanCount"] == 3
    t1, t2 = fnv1a64("t1"), fnv1a64("t2")
    assert [t["summary"]["traceId"] for t in got["traces"]] == [str(x) for x in sorted([t1, t2])]
    by_trace = {t["summary"]["traceId"]: t for t in got["traces"]}
    # The whole trace is fetched, spans without the loop attribute included,
    # roots first.
    trace2 = by_trace[str(t2)]
    assert trace2["summary"]["spanCount"] == 3
    assert trace2["steps"][0]["spanId"] in (str(fnv1a64("root")), str(fnv1a64("other")))
    child = [s for s in trace2["steps"] if s["spanId"] == str(fnv1a64("child"))][0]
    assert child["key"] == "tool|a/b|a/b||0" and child["kind"] == "tool"
    assert child["parentSpanId"] == str(fnv1a64("root"))
    assert child["index"] == 2  # depth 1 comes after the two roots
    assert by_trace[str(t1)]["summary"]["status"] == "error"
    assert by_trace[str(t1)]["summary"]["skill"] == "sk"
    assert [(int(s["traceId"]), int(s["spanId"])) for s in got["spans"]] == sorted(
        [(t1, fnv1a64("x")), (t2, fnv1a64("root")), (t2, fnv1a64("child"))])
    assert got["readPlan"]["traceFetchSource"] == "trajectory_rollup"
    assert got["readPlan"]["traceFetchSpanCount"] == 4
    assert db.loop("L 1", skill="sk", tenant="5")["summary"]["spanCount"] == 1
    for path in ("/v1/loops/x", "/v1/loops/L%202?skill=sk", "/v1/loops/L%201?skill=none"):
        status, body = failure(db, "GET", path, tenant="5", error=NotFoundError)
        assert (status, json.loads(body)) == (404, {"error": "loop not found"})
    with pytest.raises(NotFoundError) as err:
        db.loop("L 2", skill="sk", tenant="5")
    assert (err.value.status, err.value.body) == (404, '{"error":"loop not found"}')


def test_trajectory_summary_and_steps_exact(db):
    ingest(db, [
        ev("tr", "r", agent_name="ag", external_session_id="es", session_id=42, duration_ns=5, logs=["l"],
           attrs={"task_fingerprint": "T", "loop_id": 3, "mode": "m", "validation_status": "ok",
                  "project_id": "p"}),
        ev("tr", "r", event_type=2, seq=2, ts=1, output_text="done"),
        ev("tr", "c", tool_name="a>b", status=0, parent_span_id="r", cache_write_tokens=4, span_name="sn",
           attrs={"task_fingerprint": "T"}),
    ], "5")
    got = db.request_text("GET", "/v1/tasks/T/traces", tenant="5")
    r, c, tr = fnv1a64("r"), fnv1a64("c"), fnv1a64("tr")
    key_r, key_c = "agent|ag|||", "tool|a/b|a/b||0"
    summary = (
        '{"traceId":"%d","externalTraceId":"tr","sessionId":42,"externalSessionId":"es","status":"ok",'
        '"spanCount":2,"eventCount":3,"durationNs":"5","inputTokens":0,"outputTokens":0,"cacheReadTokens":null,'
        '"cacheWriteTokens":4,"cacheReadReportedSpans":0,"cacheWriteReportedSpans":1,"totalLlmSpans":1,'
        '"projectId":"p","taskFingerprint":"T","loopId":3,"skill":null,"mode":"m","validationStatus":"ok",'
        '"signature":"%s>%s"}' % (tr, key_r, key_c)
    )
    steps = (
        '[{"index":0,"spanId":"%d","externalSpanId":"r","parentSpanId":null,"kind":"agent","name":"ag",'
        '"spanName":null,"displayName":null,"agentName":"ag","toolName":null,"model":null,"status":null,'
        '"durationNs":5,"inputTokens":null,"outputTokens":null,"cacheReadTokens":null,"cacheWriteTokens":null,'
        '"key":"%s"},'
        '{"index":1,"spanId":"%d","externalSpanId":"c","parentSpanId":"%d","kind":"tool","name":"a>b",'
        '"spanName":"sn","displayName":null,"agentName":null,"toolName":"a>b","model":null,"status":0,'
        '"durationNs":null,"inputTokens":null,"outputTokens":null,"cacheReadTokens":null,"cacheWriteTokens":4,'
        '"key":"%s"}]' % (r, key_r, c, r, key_c)
    )
    assert got.startswith('{"items":[{"summary":%s,"steps":%s}],"total":1,"cursor":0,"limit":50,"scannedSpans":0,'
                          '"readPlan":{' % (summary, steps))


def test_task_traces_paging_and_trace_conditions(db):
    events = [ev(f"t{i}", "a", model="m", attrs={"task_fingerprint": "T/1"}) for i in range(7)]
    # Trace u meets project_id and mode through different spans; v only one.
    events += [ev("u", "a", attrs={"task_fingerprint": "T/1", "project_id": "p"}),
               ev("u", "b", attrs={"mode": "fast"}),
               ev("v", "a", attrs={"task_fingerprint": "T/1", "project_id": "p"})]
    ingest(db, events, "5")
    page = db.task_traces("T/1", cursor=5, limit=5, tenant="5")
    assert page["total"] == 9 and len(page["items"]) == 4
    all_ids = [int(i["summary"]["traceId"]) for i in db.task_traces("T/1", limit=500, tenant="5")["items"]]
    assert all_ids == sorted(all_ids) and len(all_ids) == 9
    both = get(db, "/v1/tasks/T%2F1/traces?projectId=p&mode=fast")
    # mode is met by span b, which lacks the task attribute: the span read
    # finds no span with all three, so no trace qualifies.
    assert both["total"] == 0
    assert db.task_traces("T/1", project_id="p", mode="fast", tenant="5")["total"] == 0
    one = get(db, "/v1/tasks/T%2F1/traces?projectId=p")
    assert sorted(int(i["summary"]["traceId"]) for i in one["items"]) == sorted([fnv1a64("u"), fnv1a64("v")])
    assert db.task_traces("nope", tenant="5")["total"] == 0
    assert get(db, "/v1/tasks/T%2F1/traces?limit=0")["limit"] == 1


@pytest.mark.parametrize("tenant,loops,spans", [("5", ["L1", "L2"], 3), ("6", ["L1"], 1), ("7", [], 0),
                                                (None, ["L1", "L2", "L3"], 5)])
def test_tenant_isolation(data_dir, tenant, loops, spans):
    db = zarnith_db.open(data_dir)
    try:
        ingest(db, [ev("a", "1", attrs={"loop_id": "L1", "task_fingerprint": "T"}),
                    ev("a", "2", attrs={"loop_id": "L2", "task_fingerprint": "T"}),
                    ev("b", "1", attrs={"loop_id": "L1", "task_fingerprint": "T"})], "5")
        db.flush()
        ingest(db, [ev("c", "1", attrs={"loop_id": "L1", "task_fingerprint": "T"})], "6")
        ingest(db, [ev("d", "1", attrs={"loop_id": "L3", "task_fingerprint": "T"})])
        got = db.loops(tenant=tenant)
        assert sorted(i["loopId"] for i in got["items"]) == loops
        assert sum(i["spanCount"] for i in got["items"]) == spans
        tasks = db.task_traces("T", tenant=tenant)
        assert sum(i["summary"]["spanCount"] for i in tasks["items"]) == spans
        if "L1" in loops:
            detail = db.loop("L1", tenant=tenant)
            assert all(int(s["traceId"]) in {fnv1a64(x) for x in "abcd"} for s in detail["spans"])
            assert sum(t["summary"]["spanCount"] for t in detail["traces"]) == {"5": 3, "6": 1, None: 4}[tenant]
        else:
            with pytest.raises(NotFoundError) as err:
                db.loop("L1", tenant=tenant)
            assert err.value.status == 404
    finally:
        db.close()


def test_hostile_queries_and_parameters(db):
    ingest(db, [ev("t", "s", attrs={"loop_id": "L", "task_fingerprint": "T"})], "5")
    queries = [
        "?" + "&" * 100_000,
        "?attrs=" + "%5B" * 50_000,
        "?attrs=" + urllib.parse.quote('{"loop_id":' + "[" * 600 + "]" * 600 + "}"),
        "?limit=" + "9" * 1000 + "&cursor=" + "9" * 1000,
        "?%zz=%&=&==&project_id",
        "?project_id=" + "x" * 1_000_000,
        "?cursor=18446744073709551615&limit=500",
    ]
    for q in queries:
        for path in ("/v1/loops", "/v1/tasks/T/traces", "/v1/loops/L"):
            try:
                assert isinstance(get(db, path + q), dict)
            except ZarnithError as err:
                assert err.status == 404 and path == "/v1/loops/L"
    for path in ("/v1/loops/%", "/v1/loops/" + "%ff" * 1000, "/v1/loops/%00"):
        assert failure(db, "GET", path, tenant="5", error=NotFoundError)[0] == 404
    assert get(db, "/v1/tasks/%00/traces")["total"] == 0
