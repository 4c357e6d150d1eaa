"""The span finding routes end to end: GET /v1/traces, POST /v1/trace-search
and POST /v1/search, over spans in the memtable and in several segments,
after reopening, scoped to the request tenant."""

import json
import os

import pytest

import zarnith_db
from zarnith_db import ZarnithError, fnv1a64
from conftest import BASE_TS, ev, run_python
from part_files import largest_part


def call(db, method, path, body=None, tenant=None):
    return db.request(method, path, body, tenant=tenant)


def search(db, body, tenant="5"):
    return db.trace_search(body, tenant=tenant)


def ranked(db, body, tenant="5"):
    return db.request("POST", "/v1/search", body, tenant=tenant)


def keys(result):
    return [(int(i["traceId"]), int(i["spanId"])) for i in result["items"]]


def fail(db, method, path, body, tenant="5"):
    with pytest.raises(ZarnithError) as err:
        db.request(method, path, body, tenant=tenant)
    return err.value.status, err.value.body


# Tenant 5: trace 1 in the first segment, trace 2 in the second, trace 3 in
# the memtable. Tenant 6 and the tenant-less spans look alike and must never
# show up for tenant 5.
def populate(db):
    db.ingest(
        [
            ev(1, 1, ts=1, model="gpt", input_text="北京天气怎么样", agent_name="planner", session_id="sess-a",
               external_trace_id="ext-1", attrs={"project_id": "p1", "custom": "c1"}),
            ev(1, 1, event_type=2, seq=2, ts=2, output_text="晴", input_tokens=10, output_tokens=5,
               duration_ns=100, status=0, logs=["检索完成"], external_trace_id="ext-1"),
            ev(1, 2, ts=3, tool_name="grep", input_text="Find Error in logs", status=2, duration_ns=300,
               external_trace_id="ext-1", attrs={"project_id": "p1", "loop_id": 7}),
        ],
        tenant="5",
    )
    db.flush()
    db.ingest(
        [
            ev(2, 1, ts=10, model="claude", input_text="Shanghai rain", output_text="雨", input_tokens=100,
               output_tokens=1, duration_ns=50, session_id=42, attrs={"project_id": "p2"},
               cache_read_tokens=4),
        ],
        tenant="5",
    )
    db.flush()
    db.ingest(
        [ev(3, 1, event_type=2, ts=20, model="gpt", input_text="北京 snow", input_tokens=1, output_tokens=1,
            logs=["cache miss"], attrs={"custom": "c2"})],
        tenant="5",
    )
    db.ingest(
        [
            ev(1, 3, ts=1, model="gpt", input_text="北京天气怎么样", external_trace_id="ext-1",
               attrs={"project_id": "p1", "custom": "c1"}, status=2),
            ev(4, 1, ts=30, model="claude", input_text="Shanghai rain", attrs={"project_id": "p2"}),
        ],
        tenant="6",
    )
    db.ingest([ev(5, 1, ts=40, model="gpt", input_text="北京 Error", attrs={"project_id": "p1"})])


@pytest.fixture
def store(db):
    populate(db)
    return db


# ---- GET /v1/traces


def test_traces_on_empty_store(db):
    assert db.request_text("GET", "/v1/traces") == "[]"
    assert db.request_text("GET", "/v1/traces", tenant="5") == "[]"


def test_traces_exact_listing_for_tenant(store):
    body = store.request_text("GET", "/v1/traces?limit=1", tenant="5")
    assert body == (
        '[{"trace_id":1,"external_trace_id":"ext-1","span_count":2,"total_duration_ns":400,'
        '"max_duration_ns":300,"error_count":1,"total_input_tokens":10,"total_output_tokens":5,'
        '"total_cache_read_tokens":null,"total_cache_write_tokens":null,"cache_read_reported_spans":0,'
        '"cache_write_reported_spans":0,"total_llm_spans":1},'
        '{"trace_id":2,"external_trace_id":"2","span_count":1,"total_duration_ns":50,'
        '"max_duration_ns":50,"error_count":0,"total_input_tokens":100,"total_output_tokens":1,'
        '"total_cache_read_tokens":4,"total_cache_write_tokens":null,"cache_read_reported_spans":1,'
        '"cache_write_reported_spans":0,"total_llm_spans":1},'
        '{"trace_id":3,"external_trace_id":"3","span_count":1,"total_duration_ns":0,'
        '"max_duration_ns":0,"error_count":0,"total_input_tokens":1,"total_output_tokens":1,'
        '"total_cache_read_tokens":null,"total_cache_write_tokens":null,"cache_read_reported_spans":0,'
        '"cache_write_reported_spans":0,"total_llm_spans":1}]'
    )


@pytest.mark.parametrize(
    "tenant,want",
    [("5", {1: 2, 2: 1, 3: 1}), ("6", {1: 1, 4: 1}), ("7", {}), (None, {1: 3, 2: 1, 3: 1, 4: 1, 5: 1})],
)
def test_traces_are_scoped_to_the_tenant(store, tenant, want):
    listed = call(store, "GET", "/v1/traces", "", tenant)
    assert {t["trace_id"]: t["span_count"] for t in listed} == want
    assert [t["trace_id"] for t in listed] == sorted(want)


def test_traces_after_reopen(data_dir):
    db = zarnith_db.open(data_dir)
    populate(db)
    before = db.request_text("GET", "/v1/traces", tenant="5")
    db.close()
    db = zarnith_db.open(data_dir)
    try:
        assert db.request_text("GET", "/v1/traces", tenant="5") == before
        assert len(json.loads(before)) == 3
    finally:
        db.close()


# ---- POST /v1/trace-search


def test_trace_search_exact_answer(db):
    db.ingest(
        [
            ev("t-a", "s-a", ts=1, model="gpt", input_text='say "hi"\n', agent_name="a", tool_name="t",
               session_id=9, external_session_id="会话", span_name="sn", display_name="dn",
               cache_write_tokens=2, attrs={"project_id": "p1", "k": [1, {"x": None}]}, logs=["l1", "日志"]),
        ],
        tenant="5",
    )
    body = db.request_text("POST", "/v1/trace-search", "{}", tenant="5")
    item = (
        '{"traceId":"%d","spanId":"%d","externalTraceId":"t-a","externalSpanId":"s-a",'
        '"externalSessionId":"会话","sessionId":9,"spanName":"sn","displayName":"dn","status":null,'
        '"lifecycle":"running","durationNs":null,"inputTokens":null,"outputTokens":null,'
        '"cacheReadTokens":null,"cacheWriteTokens":2,"agentName":"a","toolName":"t","model":"gpt",'
        '"inputText":null,"outputText":null,"logs":[],'
        '"attrs":{"k":[1,{"x":null}],"project_id":"p1"}}' % (fnv1a64("t-a"), fnv1a64("s-a"))
    )
    plan = (
        '{"source":"trajectory_rollup","usedFilterIndex":true,"candidateSpanKeys":1,"scannedSegments":0,'
        '"pointLookupSegments":0,"decodedSegmentRows":0,"indexBytesRead":0,"dataBytesRead":0,'
        '"indexesValidated":0,"indexesRebuilt":0,"matchedSpans":1,"fallbackReason":null,'
        '"unsupportedAttrKeys":[],"traceFetchSource":null,"traceFetchSpanCount":null,'
        '"traceFetchFallbackReason":null,"rollupPagesRead":0,"rollupPagesTotal":0}'
    )
    assert body == '{"items":[%s],"total":1,"cursor":0,"limit":50,"scannedSpans":0,"readPlan":%s}' % (item, plan)

    # A text condition reads whole spans: texts and log lines are shown.
    found = search(db, {"text": '"hi"'})
    assert found["total"] == 1
    item = found["items"][0]
    assert item["inputText"] == 'say "hi"\n'
    assert item["logs"] == ["l1", "日志"]
    assert found["readPlan"]["source"] == "filter_index"


@pytest.mark.parametrize(
    "body,want",
    [
        ({}, [(1, 1), (1, 2), (2, 1), (3, 1)]),
        ({"model": "gpt"}, [(1, 1), (3, 1)]),
        ({"filter": {"model": "claude"}, "model": "gpt"}, [(2, 1)]),
        ({"agentName": "planner"}, [(1, 1)]),
        ({"tool_name": "grep"}, [(1, 2)]),
        ({"status": 2}, [(1, 2)]),
        ({"status": "0"}, [(1, 1)]),
        ({"spanId": 1}, [(1, 1), (2, 1), (3, 1)]),
        ({"sessionId": "sess-a"}, [(1, 1)]),
        ({"session_id": "42"}, [(2, 1)]),
        ({"session_id": 42}, [(2, 1)]),
        ({"externalTraceId": "ext-1"}, [(1, 1), (1, 2)]),
        ({"traceId": 2}, [(2, 1)]),
        ({"traceId": 2, "external_trace_id": "ext-1"}, [(1, 1), (1, 2)]),
        ({"external_span_id": "1"}, [(1, 1), (2, 1), (3, 1)]),
        ({"projectId": "p1"}, [(1, 1), (1, 2)]),
        ({"projectId": "p2", "project_id": "p1"}, [(1, 1), (1, 2)]),
        ({"loopId": 7}, [(1, 2)]),
        ({"loop_id": "7"}, []),
        ({"attrs": {"custom": "c1"}}, [(1, 1)]),
        ({"attrs": {"custom": "c2"}, "model": "gpt"}, [(3, 1)]),
        ({"attrs": {"custom": "nope"}}, []),
        ({"time_from": BASE_TS + 3, "time_to": BASE_TS + 10}, [(1, 2), (2, 1)]),
        ({"timeFrom": BASE_TS + 11}, [(3, 1)]),
        ({"createdTo": BASE_TS + 2}, [(1, 1)]),
        ({"time_from": "soon", "timeFrom": BASE_TS + 11}, [(1, 1), (1, 2), (2, 1), (3, 1)]),
        ({"model": "gpt", "unknown": [1, 2], "limit": "x"}, [(1, 1), (3, 1)]),
        ({"model": 5}, [(1, 1), (1, 2), (2, 1), (3, 1)]),
    ],
)
def test_trace_search_conditions(store, body, want):
    found = search(store, body)
    assert keys(found) == want
    assert found["total"] == len(want)
    assert found["readPlan"]["source"] == "trajectory_rollup"
    assert found["readPlan"]["matchedSpans"] == len(want)


def test_trace_search_lifecycle_and_numbers(store):
    items = {k: i for k, i in zip(keys(search(store, {})), search(store, {})["items"])}
    assert items[(1, 1)]["lifecycle"] == "completed"
    assert items[(1, 2)]["lifecycle"] == "running"
    assert items[(3, 1)]["lifecycle"] == "orphan_end"
    assert items[(1, 1)]["sessionId"] == fnv1a64("sess-a")
    assert items[(1, 1)]["externalSessionId"] == "sess-a"
    assert items[(2, 1)]["cacheReadTokens"] == 4
    assert items[(1, 2)]["attrs"] == {"project_id": "p1", "loop_id": 7}
    assert items[(1, 1)]["durationNs"] == 100 and items[(1, 1)]["status"] == 0


@pytest.mark.parametrize("tenant,want", [("6", [(1, 3), (4, 1)]), ("9", []), (None, None)])
def test_trace_search_is_scoped_to_the_tenant(store, tenant, want):
    found = search(store, {}, tenant)
    if want is None:
        assert len(found["items"]) == 7
        return
    assert keys(found) == want
    assert keys(search(store, {"text": "北京"}, tenant)) == [k for k in want if k == (1, 3)]
    assert keys(search(store, {"projectId": "p1"}, tenant)) == [k for k in want if k == (1, 3)]


@pytest.mark.parametrize(
    "body,want,cursor,limit",
    [
        ({"limit": 2}, [(1, 1), (1, 2)], 0, 2),
        ({"limit": 2, "cursor": 2}, [(2, 1), (3, 1)], 2, 2),
        ({"limit": "1", "offset": "+3"}, [(3, 1)], 3, 1),
        ({"limit": 0}, [(1, 1)], 0, 1),
        ({"cursor": 9}, [], 9, 50),
        ({"cursor": "x", "limit": 1}, [(1, 1)], 0, 1),
        ({"sort": "Total_Tokens"}, [(2, 1), (1, 1), (3, 1), (1, 2)], 0, 50),
        ({"sortBy": "status"}, [(1, 2), (1, 1), (2, 1), (3, 1)], 0, 50),
        ({"sort_by": "duration-ns", "sort": "tokens"}, [(1, 2), (1, 1), (2, 1), (3, 1)], 0, 50),
        ({"sort": "name"}, [(1, 1), (1, 2), (2, 1), (3, 1)], 0, 50),
        ({"sort": "tokens", "limit": 1, "cursor": 1}, [(1, 1)], 1, 1),
    ],
)
def test_trace_search_paging_and_sort(store, body, want, cursor, limit):
    found = search(store, body)
    assert keys(found) == want
    assert found["total"] == 4
    assert (found["cursor"], found["limit"]) == (cursor, limit)


def test_trace_search_limit_bounds(db):
    db.ingest([ev(1, s, ts=s, model="m") for s in range(1, 603)], tenant="5")
    assert search(db, {"limit": 9999})["limit"] == 500
    assert len(search(db, {"limit": 9999})["items"]) == 500
    assert search(db, {"limit": "many"})["limit"] == 50
    last = search(db, {"limit": 500, "cursor": 500})
    assert last["total"] == 602 and len(last["items"]) == 102


@pytest.mark.parametrize(
    "body,want,source",
    [
        ({"text": "北京"}, [(1, 1), (3, 1)], "filter_index"),
        ({"q": "晴"}, [(1, 1)], "filter_index"),
        ({"text": "检索完成"}, [(1, 1)], "filter_index"),
        ({"text": "Error"}, [(1, 2)], "filter_index"),
        ({"text": "error"}, [], "filter_index"),
        ({"text": "gpt"}, [], "filter_index"),
        ({"text": "北京", "model": "gpt", "attrs": {"custom": "c2"}}, [(3, 1)], "filter_index"),
        ({"filter": {"q": "rain", "status": 2}}, [], "filter_index"),
        ({"filter": {"q": "rain"}}, [(2, 1)], "filter_index"),
        ({"text": "北京", "sort": "tokens"}, [(1, 1), (3, 1)], "filter_index"),
        ({"text": "北京", "limit": 1, "cursor": 1}, None, "filter_index"),
    ],
)
def test_trace_search_text_conditions(store, body, want, source):
    found = search(store, body)
    plan = found["readPlan"]
    assert plan["source"] == source
    assert plan["usedFilterIndex"] is True
    assert plan["fallbackReason"] is None
    if want is None:
        assert found["total"] == 2 and len(found["items"]) == 1
        return
    assert sorted(keys(found)) == sorted(want)
    if "sort" in body:
        assert keys(found) == want
    assert found["total"] == len(want) == plan["matchedSpans"]
    for item in found["items"]:
        assert item["inputText"] is not None


def test_trace_search_text_without_tenant_uses_bm25(store):
    found = search(store, {"text": "北京"}, None)
    assert sorted(keys(found)) == [(1, 1), (1, 3), (3, 1), (5, 1)]
    assert found["readPlan"]["source"] == "bm25"
    assert found["readPlan"]["usedFilterIndex"] is False
    assert found["readPlan"]["fallbackReason"] == "no_indexed_filter"
    found = search(store, {"text": "北京", "attrs": {"custom": "c1"}}, None)
    assert keys(found) == [(1, 1), (1, 3)]
    assert found["readPlan"]["unsupportedAttrKeys"] == ["custom"]


def test_trace_search_after_reopen(data_dir):
    db = zarnith_db.open(data_dir)
    populate(db)
    want = [search(db, b) for b in ({"model": "gpt"}, {"text": "北京"}, {"attrs": {"custom": "c1"}})]
    db.close()
    db = zarnith_db.open(data_dir)
    try:
        got = [search(db, b) for b in ({"model": "gpt"}, {"text": "北京"}, {"attrs": {"custom": "c1"}})]
        for before, after in zip(want, got):
            assert after["items"] == before["items"]
            assert after["total"] == before["total"]
        db.ingest([ev(6, 1, ts=50, model="gpt", input_text="北京 again")], tenant="5")
        assert keys(search(db, {"model": "gpt"})) == [(1, 1), (3, 1), (6, 1)]
        assert sorted(keys(search(db, {"text": "北京"}))) == [(1, 1), (3, 1), (6, 1)]
    finally:
        db.close()


def test_trace_search_falls_back_when_rollup_is_unreadable(data_dir):
    db = zarnith_db.open(data_dir)
    populate(db)
    db.close()
    db = zarnith_db.open(data_dir)
    try:
        # Loads the rollup file without reading a page (no page holds tenant 9).
        assert search(db, {}, "9")["total"] == 0
        with open(os.path.join(data_dir, largest_part(data_dir, "rollup")), "r+b") as f:
            f.truncate(64)
        found = search(db, {"model": "gpt"})
        assert keys(found) == [(1, 1), (3, 1)]
        assert found["readPlan"]["source"] == "filter_index"
        assert found["items"][0]["inputText"] == "北京天气怎么样"
        found = search(db, {"attrs": {"custom": "c1"}})
        assert keys(found) == [(1, 1)]
        assert found["readPlan"]["unsupportedAttrKeys"] == ["custom"]
        assert found["readPlan"]["matchedSpans"] == 4  # what the indexed read produced
        assert found["total"] == 1
    finally:
        db.close()


@pytest.mark.parametrize(
    "body,message",
    [
        ("", "空输入"),
        ("{", "期望 '''，得到 None"),
        ('{"a":1', "对象里期望 , 或 }，得到 None"),
        ("[1,]", "意外字符 ']'"),
        ("{} x", "尾部有多余内容"),
        ("tru", "非法 bool"),
    ],
)
@pytest.mark.parametrize("path", ["/v1/trace-search", "/v1/search"])
def test_bad_json_answers_400(db, body, message, path):
    assert fail(db, "POST", path, body) == (400, '{"error":"%s"}' % message)


def test_non_object_bodies_are_not_errors(store):
    for body in ("[]", "5", '"text"', "null"):
        found = call(store, "POST", "/v1/trace-search", body, "5")
        assert found["total"] == 4 and found["limit"] == 50
        assert call(store, "POST", "/v1/search", body, "5") == []


# ---- POST /v1/search


def test_search_text_items_and_scores(store):
    body = store.request_text("POST", "/v1/search", json.dumps({"text": "Shanghai"}), tenant="5")
    hits = json.loads(body)
    assert len(hits) == 1
    assert body.startswith('[{"trace_id":2,"span_id":1,"external_trace_id":"2","external_span_id":"1","score":')
    assert body.endswith(',"status":null,"duration_ns":50,"agent_name":null,"logs":[],"attrs":{"project_id":"p2"}}]')
    score = body.split('"score":')[1].split(",")[0]
    assert len(score.split(".")[1]) == 4 and float(score) > 0


@pytest.mark.parametrize(
    "body,want",
    [
        ({"text": "北京"}, {(1, 1), (3, 1)}),
        ({"text": "北京", "k": 1}, 1),
        ({"text": "北京", "k": 0}, set()),
        ({"text": "北京", "k": "x"}, {(1, 1), (3, 1)}),
        ({"text": "北京", "k": 2**64 - 1}, {(1, 1), (3, 1)}),
        ({"text": "北京", "k": str(2**64 - 1), "vector": []}, {(1, 1), (3, 1)}),
        ({"text": "北京", "filter": {"model": "gpt", "status": 0}}, {(1, 1)}),
        ({"text": "rain", "filter": {"project_id": "p1", "projectId": "p2"}}, {(2, 1)}),
        ({"text": "北京", "filter": {"attrs": {"custom": "c1"}}}, {(1, 1), (3, 1)}),
        ({"text": "北京", "filter": {"traceId": 3}}, {(3, 1)}),
        ({"text": "北京", "filter": {"time_from": BASE_TS + 5}}, {(3, 1)}),
        ({"text": "北京", "filter": {"time_to": BASE_TS + 5}}, {(1, 1)}),
        ({"text": "gpt"}, {(1, 1), (3, 1)}),
        ({"text": ""}, set()),
        ({}, set()),
        ({"vector": [0.5, 1]}, set()),
    ],
)
def test_search_text_filters_and_tenant(store, body, want):
    hits = ranked(store, body)
    got = {(h["trace_id"], h["span_id"]) for h in hits}
    if isinstance(want, int):
        assert len(got) == want
    else:
        assert got == want
    assert ranked(store, body, "9") == []


def test_search_hybrid_with_empty_vector_fuses_text_ranks(store):
    body = store.request_text("POST", "/v1/search", json.dumps({"text": "rain", "vector": []}), tenant="5")
    assert body == (
        '[{"trace_id":2,"span_id":1,"external_trace_id":"2","external_span_id":"1","score":0.0164,'
        '"status":null,"duration_ns":50,"agent_name":null,"logs":[],"attrs":{"project_id":"p2"}}]'
    )
    assert ranked(store, {"text": "rain", "vector": []}, "6")[0]["trace_id"] == 4
    both = ranked(store, {"text": "北京", "vector": "not a list"}, None)
    assert [h["score"] for h in both] == [0.0164, 0.0161, 0.0159, 0.0156]


def test_search_without_tenant_sees_every_span(store):
    got = {(h["trace_id"], h["span_id"]) for h in ranked(store, {"text": "北京"}, None)}
    assert got == {(1, 1), (1, 3), (3, 1), (5, 1)}
    assert {(h["trace_id"], h["span_id"]) for h in ranked(store, {"text": "北京"}, "6")} == {(1, 3)}


def test_search_after_reopen(data_dir):
    db = zarnith_db.open(data_dir)
    populate(db)
    before = db.request_text("POST", "/v1/search", '{"text":"北京"}', tenant="5")
    db.close()
    db = zarnith_db.open(data_dir)
    try:
        assert db.request_text("POST", "/v1/search", '{"text":"北京"}', tenant="5") == before
    finally:
        db.close()


def test_selective_attribute_filters_after_reopen(data_dir):
    """Filters whose postings name few spans read just those rollup rows; the
    answers must equal a check of every span, including a span updated after
    the reopen (its newer attributes win over the saved row)."""
    truth = {}
    events = []
    for t in range(1, 41):
        for s in range(1, 9):
            attrs = {"project_id": f"p{t % 2}", "loop_id": f"L{(t * 8 + s) % 40}",
                     "mode": "fast" if s % 2 else "slow"}
            events.append(ev(t, s, ts=t * 10 + s, model=f"m{s % 3}", attrs=attrs))
            truth[(t, s)] = dict(attrs, model=f"m{s % 3}")
    db = zarnith_db.open(data_dir)
    db.ingest(events[:160], tenant="5")
    db.flush()
    db.ingest(events[160:], tenant="5")
    db.close()
    db = zarnith_db.open(data_dir)
    try:
        db.ingest([ev(3, 1, event_type=2, seq=2, ts=99, attrs={"loop_id": "L-new"})], tenant="5")
        truth[(3, 1)]["loop_id"] = "L-new"
        for body in ({"loop_id": "L7"}, {"loop_id": "L-new"}, {"loop_id": "L25"}, {"loop_id": "L7", "mode": "fast"},
                     {"loop_id": "L9", "model": "m1"}, {"loop_id": "L9", "project_id": "p1"}, {"loop_id": "none"}):
            want = sorted(k for k, v in truth.items() if all(v[f] == x for f, x in body.items()))
            found = search(db, dict(body, limit=100))
            assert sorted(keys(found)) == want, body
            assert found["total"] == len(want)
            assert found["readPlan"]["source"] == "trajectory_rollup"
        assert (3, 1) not in keys(search(db, {"loop_id": "L25", "limit": 100}))
    finally:
        db.close()


def test_traces_listing_follows_every_change(data_dir):
    """The listing is remembered while nothing changes; a write, a flush, a
    tenant or another process's write must each show in the next answer."""
    def listing(tenant="5"):
        return [(t["trace_id"], t["span_count"]) for t in call(db, "GET", "/v1/traces", "", tenant)]

    db = zarnith_db.open(data_dir)
    try:
        db.ingest([ev(1, 1, ts=1), ev(1, 2, ts=2)], tenant="5")
        first = listing()
        assert first == [(1, 2)]
        assert listing() == first
        db.ingest([ev(2, 1, ts=3)], tenant="5")
        assert listing() == [(1, 2), (2, 1)]
        db.ingest([ev(3, 1, ts=4)], tenant="6")
        assert listing("6") == [(3, 1)]
        assert listing() == [(1, 2), (2, 1)]
        db.flush()
        assert listing() == [(1, 2), (2, 1)]
        run_python("""
            import sys
            import zarnith_db
            other = zarnith_db.open(sys.argv[1])
            event = {"trace_id": 1, "span_id": 3, "ext_span_id": "1:3", "seq": 1, "event_type": 1,
                     "ts": 1_700_000_000_000_000_009}
            other.ingest([event], tenant=5)
            other.close()
            """, data_dir)
        assert listing() == [(1, 3), (2, 1)]
    finally:
        db.close()


@pytest.mark.parametrize("flush", [False, True], ids=["wal", "segment"])
def test_trace_search_sees_another_process_writes(data_dir, flush):
    """A span another process writes (left in the WAL by a process that
    exits without closing, or flushed into a segment) is found by the next trace search of an engine that has already
    answered from the rollup."""
    db = zarnith_db.open(data_dir)
    try:
        db.ingest([ev(1, 1, model="gpt", attrs={"project_id": "p"})], tenant="5")
        db.flush()
        for body in ({"model": "gpt"}, {}, {"attrs": {"project_id": "p"}}):
            got = search(db, body)
            assert keys(got) == [(1, 1)]
            assert got["readPlan"]["source"] == "trajectory_rollup"
        run_python(
            """
            import os, sys
            from zarnith_db._native import NativeZarnithDB
            db = NativeZarnithDB(sys.argv[1])
            db.route_json("POST", "/v1/ingest", sys.argv[2], "5")
            if sys.argv[3] == "1":
                db.flush()
                db.close()
            os._exit(0)  # without a flush the span stays in the WAL alone
            """,
            data_dir, json.dumps([ev(2, 1, ts=5, model="gpt", attrs={"project_id": "p"})]), int(flush),
        )
        for body in ({"model": "gpt"}, {}, {"attrs": {"project_id": "p"}}):
            assert keys(search(db, body)) == [(1, 1), (2, 1)], body
        # This process writes after the other one: nothing is lost either way.
        db.ingest([ev(3, 1, ts=9, model="gpt")], tenant="5")
        assert keys(search(db, {"model": "gpt"})) == [(1, 1), (2, 1), (3, 1)]
    finally:
        db.close()
