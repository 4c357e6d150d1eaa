"""POST /v1/trace-aggregate and POST /v1/storage-stats end to end: group-by
fields, bucket counters against an independent computation, ordering,
limits, the read plan, error answers, hostile bodies and tenant scoping."""

import json
import os
import random
import struct

import pytest

import zarnith_db
from zarnith_db import BadRequestError, ZarnithError, fnv1a64
from conftest import U64_MAX, ev, failure, ingest, run_python
from part_files import largest_part

MODELS = ["gpt", "claude", None]
TOOLS = ["grep", None]


def random_spans(rng, traces, prefix):
    """Single-event spans with random counters; returns the events. Span
    keys are (trace, span) alone, so each tenant gets its own trace names."""
    events = []
    for t in range(traces):
        for s in range(rng.randint(1, 4)):
            fields = {"attrs": {"project_id": rng.choice(["p1", "p2"]), "tag": "same"}}
            model = rng.choice(MODELS)
            if model:
                fields["model"] = model
            tool = rng.choice(TOOLS)
            if tool:
                fields["tool_name"] = tool
            for name in ("input_tokens", "output_tokens", "cache_read_tokens", "duration_ns", "status"):
                if rng.random() < 0.7:
                    fields[name] = rng.randint(0, 3) if name == "status" else rng.randint(0, 10_000)
            events.append(ev(f"{prefix}-{t}", f"s{s}", ts=t * 10 + s, **fields))
    return events


def expected_aggregate(events, fields):
    """Buckets computed from single-event spans, in the route's order."""
    buckets = {}
    for e in events:
        key = []
        for f in fields:
            if f in ("model", "tool_name", "agent_name"):
                key.append(json.dumps(e[f]) if f in e else "null")
            elif f == "status":
                key.append(str(e["status"]) if "status" in e else "null")
            else:
                key.append(json.dumps(e["attrs"][f], separators=(",", ":")) if f in e["attrs"] else "null")
        b = buckets.setdefault(tuple(key), {"spans": 0, "traces": set(), "errors": 0, "dur": 0, "max": 0,
                                            "in": 0, "out": 0, "cr": 0, "crn": 0, "llm": 0})
        b["spans"] += 1
        b["traces"].add(e["trace_id"])
        b["errors"] += 1 if e.get("status") else 0
        b["dur"] += e.get("duration_ns", 0)
        b["max"] = max(b["max"], e.get("duration_ns", 0))
        b["in"] += e.get("input_tokens", 0)
        b["out"] += e.get("output_tokens", 0)
        if "model" in e or any(k in e for k in ("input_tokens", "output_tokens", "cache_read_tokens")):
            b["llm"] += 1
            if "cache_read_tokens" in e:
                b["cr"] += e["cache_read_tokens"]
                b["crn"] += 1
    order = sorted(buckets, key=lambda k: (-buckets[k]["spans"], [v.encode() for v in k]))
    out = []
    for k in order:
        b = buckets[k]
        out.append({
            "key": {f: json.loads(v) for f, v in zip(fields, k)}, "spanCount": b["spans"],
            "traceCount": len(b["traces"]), "errorCount": b["errors"], "durationSumNs": str(b["dur"]),
            "durationMaxNs": b["max"], "inputTokens": b["in"], "outputTokens": b["out"],
            "cacheReadTokens": b["cr"] if b["crn"] else None, "cacheWriteTokens": None,
            "cacheReadReportedSpans": b["crn"], "cacheWriteReportedSpans": 0, "totalLlmSpans": b["llm"],
        })
    return out


@pytest.fixture
def mixed(data_dir):
    """Tenant 5's spans split over two segments and the memtable, with
    look-alike spans of tenant 6 and of no tenant."""
    rng = random.Random(7)
    mine = random_spans(rng, 40, "a")
    db = zarnith_db.open(data_dir)
    ingest(db, mine[: len(mine) // 3], "5")
    db.flush()
    ingest(db, random_spans(rng, 10, "b"), "6")
    ingest(db, mine[len(mine) // 3: 2 * len(mine) // 3], "5")
    db.flush()
    ingest(db, random_spans(rng, 10, "c"))
    ingest(db, mine[2 * len(mine) // 3:], "5")
    yield db, mine
    db.close()


@pytest.mark.parametrize("group_by", [["model"], ["model", "project_id"], ["status", "tool_name"], ["tag"]])
def test_aggregate_matches_reference_and_survives_reopen(mixed, data_dir, group_by):
    db, mine = mixed
    got = db.trace_aggregate(group_by, limit=1000, tenant="5")
    want = expected_aggregate(mine, group_by)
    assert got["items"] == want
    assert got["total"] == len(want)
    assert got["groupBy"] == group_by
    assert got["readPlan"]["source"] == "aggregate_rollup"
    assert got["readPlan"]["matchedSpans"] == len(mine)
    assert got["scannedSpans"] == got["readPlan"]["scannedSegments"] == 0
    db.close()
    again = zarnith_db.open(data_dir)
    try:
        assert again.trace_aggregate(group_by, limit=1000, tenant="5")["items"] == want
    finally:
        again.close()


def test_aggregate_exact_template(db):
    ingest(db, [ev("t", "s", model="gpt", duration_ns=7, status=2, input_tokens=3, cache_write_tokens=4,
                   attrs={"k": {"a": [1, "x"]}})], "5")
    body = db.request_text("POST", "/v1/trace-aggregate", '{"by":"model,k"}', tenant="5")
    assert body.startswith(
        '{"items":[{"key":{"model":"gpt","k":{"a":[1,"x"]}},"spanCount":1,"traceCount":1,"errorCount":1,'
        '"durationSumNs":"7","durationMaxNs":7,"inputTokens":3,"outputTokens":0,"cacheReadTokens":null,'
        '"cacheWriteTokens":4,"cacheReadReportedSpans":0,"cacheWriteReportedSpans":1,"totalLlmSpans":1}],'
        '"total":1,"groupBy":["model","k"],"scannedSpans":0,"readPlan":{"source":"aggregate_rollup",'
    )


@pytest.mark.parametrize(
    "body,want_fields",
    [
        ({"groupBy": "Model, Tool-Name,,model"}, ["model", "tool_name"]),
        ({"group_by": ["ProjectId", 5, None, "loopId", " TASK-fingerprint "]},
         ["project_id", "loop_id", "task_fingerprint"]),
        ({"groupBy": None, "by": "agentName"}, ["agent_name"]),
        ({"groupBy": "validationStatus,evalStatus,reviewStatus,callSite,SpanId,Trace_Id,session-id"},
         ["validation_status", "eval_status", "review_status", "call_site", "span_id", "trace_id", "session_id"]),
        ({"groupBy": "my-Field"}, ["my_field"]),
    ],
)
def test_group_by_fields_are_normalized(db, body, want_fields):
    ingest(db, [ev("t", "s", model="gpt")])
    assert db.trace_aggregate(query=body)["groupBy"] == want_fields


def test_group_values_of_the_builtin_fields(db):
    ingest(db, [ev("t-1", "s-1", model="m\"x", tool_name="grep", agent_name="ag", status=3, session_id="sess",
                   attrs={"loop_id": 7, "custom": None})])
    got = db.trace_aggregate("model,tool_name,agent_name,status,span_id,trace_id,session_id,loop_id,custom,nope")
    assert got["items"][0]["key"] == {
        "model": 'm"x', "tool_name": "grep", "agent_name": "ag", "status": 3, "span_id": fnv1a64("s-1"),
        "trace_id": fnv1a64("t-1"), "session_id": fnv1a64("sess"), "loop_id": 7, "custom": None, "nope": None,
    }
    body = db.request_text("POST", "/v1/trace-aggregate", '{"groupBy":"span_id,session_id,status"}')
    assert '"key":{"span_id":%d,"session_id":%d,"status":3}' % (fnv1a64("s-1"), fnv1a64("sess")) in body


def test_missing_field_gives_one_null_group_and_ties_sort_by_key(db):
    ingest(db, [ev("t", f"s{i}", model=m) for i, m in enumerate(["b", "a", "b", "a", "c"])])
    got = db.trace_aggregate("model")
    assert [(i["key"]["model"], i["spanCount"]) for i in got["items"]] == [("a", 2), ("b", 2), ("c", 1)]
    none = db.trace_aggregate("absent_attr")
    assert none["total"] == 1 and none["items"][0]["key"] == {"absent_attr": None}
    assert none["items"][0]["spanCount"] == 5


@pytest.mark.parametrize(
    "limit,shown",
    [(0, 1), ("0", 1), (2, 2), ("+3", 3), (10000, 60), ("abc", 50), (-1, 50), (2.5, 50), (None, 50),
     ([3], 50), (18446744073709551616, 50)],
)
def test_aggregate_limit(db, limit, shown):
    ingest(db, [ev("t", f"s{i}", model="m") for i in range(60)])
    body = {"groupBy": "span_id"}
    if limit is not None:
        body["limit"] = limit
    got = db.trace_aggregate(query=body)
    assert len(got["items"]) == shown
    assert got["total"] == 60


def test_sums_exceed_64_bits_and_token_sums_saturate(db):
    big = U64_MAX
    ingest(db, [ev("t", f"s{i}", model="m", duration_ns=big, input_tokens=big, cache_read_tokens=big)
                for i in range(3)])
    item = db.trace_aggregate("model")["items"][0]
    assert item["durationSumNs"] == str(3 * big)
    assert item["durationMaxNs"] == big
    assert item["inputTokens"] == big
    assert item["cacheReadTokens"] == big


def test_aggregate_filters_and_text_conditions(db):
    ingest(db, [
        ev("t1", "a", model="gpt", input_text="find the refund", attrs={"project_id": "p1"}),
        ev("t1", "b", model="gpt", input_text="other", attrs={"project_id": "p2"}),
        ev("t2", "c", model="claude", input_text="refund again", status=1, attrs={"project_id": "p1"}),
    ], "5")
    by_project = db.trace_aggregate("model", filter={"projectId": "p1"}, tenant="5")
    assert [(i["key"]["model"], i["spanCount"]) for i in by_project["items"]] == [("claude", 1), ("gpt", 1)]
    assert by_project["readPlan"]["usedFilterIndex"] is True
    texts = db.trace_aggregate("model", text="refund", tenant="5")
    assert sorted(i["key"]["model"] for i in texts["items"]) == ["claude", "gpt"]
    assert texts["readPlan"]["source"] == "filter_index"  # the tenant narrows
    untenanted = db.trace_aggregate("model", text="refund")
    assert untenanted["readPlan"]["source"] == "bm25" and untenanted["total"] == 2
    # The text condition is a case-sensitive substring check after the index.
    assert db.trace_aggregate("model", text="Refund", tenant="5")["total"] == 0
    assert db.trace_aggregate("model", filter={"status": 1}, tenant="5")["total"] == 1


@pytest.mark.parametrize("tenant,spans", [("5", 2), ("6", 1), ("7", 0), (None, 4)])
def test_tenant_isolation(db, tenant, spans):
    ingest(db, [ev("t", "a", model="m"), ev("t", "b", model="m")], "5")
    ingest(db, [ev("t", "c", model="m")], "6")
    db.flush()
    ingest(db, [ev("t", "d", model="m")])
    for items in (db.trace_aggregate("model,trace_id", tenant=tenant)["items"],
                  db.storage_stats("model,trace_id", tenant=tenant)["groups"]):
        assert sum(i["spanCount"] for i in items) == spans
    assert db.storage_stats(tenant=tenant)["total"]["spanCount"] == spans


@pytest.mark.parametrize(
    "body,status,message",
    [
        ("{", 400, None),
        ("", 400, None),
        ("{}", 400, "groupBy required"),
        ('{"groupBy":""}', 400, "groupBy required"),
        ('{"groupBy":" , ,"}', 400, "groupBy required"),
        ('{"groupBy":[1,true,null]}', 400, "groupBy required"),
        ('{"groupBy":{"model":1}}', 400, "groupBy required"),
        ('{"groupBy":null}', 400, "groupBy required"),
        ("[\"model\"]", 400, "groupBy required"),
        ('"model"', 400, "groupBy required"),
    ],
)
def test_aggregate_errors(db, body, status, message):
    got_status, got_body = failure(db, "POST", "/v1/trace-aggregate", body, error=BadRequestError)
    assert got_status == status
    error = json.loads(got_body)["error"]
    if message is not None:
        assert error == message
    else:
        assert error and '"' not in error


def test_reader_message_is_forwarded(db):
    for path in ("/v1/trace-aggregate", "/v1/storage-stats"):
        status, body = failure(db, "POST", path, '{"groupBy":"model",}', error=BadRequestError)
        assert status == 400
        assert json.loads(body)["error"] == json.loads(
            failure(db, "POST", "/v1/trace-search", '{"groupBy":"model",}')[1])["error"]


def test_hostile_bodies_do_not_crash_or_hang(db):
    ingest(db, [ev("t", "s", model="m")])
    hostile = [
        "[" * 100_000,
        '{"groupBy":"' + "a," * 200_000 + '"}',
        '{"groupBy":[' + ",".join(['"f%d"' % i for i in range(2000)]) + "]}",
        '{"groupBy":"model","filter":' + '{"a":' * 600 + "1" + "}" * 600 + "}",
        '{"groupBy":"model","limit":"' + "9" * 5000 + '"}',
        '{"groupBy":"model","filter":{"attrs":{"x":' + "[" * 400 + "]" * 400 + "}}}",
        b"\xff\xfe{".decode("latin-1"),
        '{"groupBy":"model\\u0000x"}',
    ]
    for body in hostile:
        for path in ("/v1/trace-aggregate", "/v1/storage-stats"):
            try:
                out = json.loads(db.request_text("POST", path, body))
                assert isinstance(out, dict)
            except ZarnithError as err:
                assert err.status == 400
    many = db.trace_aggregate("a," * 200_000 + "b")
    assert many["groupBy"] == ["a", "b"]
    distinct = db.trace_aggregate(",".join(f"f{i}" for i in range(100_000)))
    assert len(distinct["groupBy"]) == 100_000 and distinct["total"] == 1


# ---- storage statistics


def test_storage_estimate_of_one_span(db):
    # 96 + 10 (input) + 5 (log) + 1 (key k) + 3 ("v" as stored) = 115, plus
    # the external trace and span ids the wire batch records ("1" and "2").
    ingest(db, [{"trace_id": "1", "span_id": "2", "ext_span_id": "", "seq": 1, "event_type": 1, "ts": 5,
                 "input_text": "0123456789", "logs": ["abcde"], "attrs": {"k": "v"}, "span_name": "ignored",
                 "display_name": "ignored too"}], "5")
    got = db.storage_stats(tenant="5")
    assert got["total"] == {"key": {}, "traceCount": 1, "spanCount": 1, "eventCount": 1, "estimatedBytes": 117}
    assert got["groups"] == [] and got["groupBy"] == []
    body = db.request_text("POST", "/v1/storage-stats", "{}", tenant="5")
    assert body.startswith('{"total":{"key":{},"traceCount":1,"spanCount":1,"eventCount":1,"estimatedBytes":117},'
                           '"groups":[],"groupBy":[],"scannedSpans":')


def test_storage_groups_in_key_order_with_texts_and_events(db):
    ingest(db, [
        ev("t1", "a", model="b", input_text="x" * 10, external_trace_id="ET"),
        ev("t1", "a", event_type=2, seq=2, ts=1, output_text="y" * 4, logs=["l1", "l2"]),
        ev("t2", "b", model="a", agent_name="ag"),
        ev("t3", "c"),
    ])
    db.flush()
    got = db.storage_stats(["model"])
    # The wire batch records the trace and span id texts as external ids.
    span_a = 96 + len("ET") + len("a") + len("b") + 10 + 4 + 4
    span_b = 96 + len("t2") + len("b") + len("a") + len("ag")
    span_c = 96 + len("t3") + len("c")
    assert got["groups"] == [
        {"key": {"model": "a"}, "traceCount": 1, "spanCount": 1, "eventCount": 1, "estimatedBytes": span_b},
        {"key": {"model": "b"}, "traceCount": 1, "spanCount": 1, "eventCount": 2, "estimatedBytes": span_a},
        {"key": {"model": None}, "traceCount": 1, "spanCount": 1, "eventCount": 1, "estimatedBytes": span_c},
    ]  # value texts in byte order: '"a"' < '"b"' < 'null'

    assert got["total"]["estimatedBytes"] == span_a + span_b + span_c
    assert got["total"]["eventCount"] == 4
    assert got["groupBy"] == ["model"]
    assert got["readPlan"]["source"] == "scan"
    assert got["scannedSpans"] == 1


def test_remembered_aggregate_follows_every_change(data_dir, tmp_path):
    """The last answer is remembered while nothing changes; after ingests,
    flushes, another tenant, a second engine and another process's writes it
    always equals a fresh computation (the same body with a trailing blank),
    and the route itself catches up with what another process wrote."""
    body = json.dumps({"groupBy": "model"})

    def check(handle, tenant="5"):
        first = handle.request_text("POST", "/v1/trace-aggregate", body, tenant=tenant)
        assert handle.request_text("POST", "/v1/trace-aggregate", body, tenant=tenant) == first
        assert handle.request_text("POST", "/v1/trace-aggregate", body + " ", tenant=tenant) == first
        return json.loads(first)

    db = zarnith_db.open(data_dir)
    other = zarnith_db.open(tmp_path / "other")
    try:
        ingest(db, [ev("t", "a", model="m")], "5")
        assert check(db)["items"][0]["spanCount"] == 1
        ingest(db, [ev("t", "b", model="m")], "5")
        assert check(db)["items"][0]["spanCount"] == 2
        db.flush()
        assert check(db)["items"][0]["spanCount"] == 2
        ingest(db, [ev("u", "a", model="m")], "6")
        assert check(db, "6")["items"][0]["spanCount"] == 1
        assert check(db)["items"][0]["spanCount"] == 2
        ingest(other, [ev("t", "z", model="x")], "5")
        assert check(other)["items"][0]["key"] == {"model": "x"}
        assert check(db)["items"][0]["key"] == {"model": "m"}
        run_python(
            """
            import json, sys
            import zarnith_db
            with zarnith_db.open(sys.argv[1]) as db:
                db.ingest(json.loads(sys.argv[2]), tenant="5")
            """,
            data_dir, json.dumps([ev("t", "c", model="m")]),
        )
        assert check(db)["items"][0]["spanCount"] == 3
    finally:
        other.close()
        db.close()


def test_aggregate_counts_each_span_once_when_a_later_page_is_damaged(data_dir, capfd):
    """The aggregate counts rows page by page; when a page late in the file
    fails its checksum, the rollup is rebuilt and the counts start over, so
    the spans of the pages read before the damage are not counted twice."""
    rng = random.Random(11)
    events = random_spans(rng, 60, "d")
    for i, e in enumerate(events):
        e["attrs"]["project_id"] = f"p{i % 4}"  # four pages, one per project
    with zarnith_db.open(data_dir) as db:
        db.ingest(events, tenant="5")
    body = {"groupBy": "project_id,model", "limit": 100}
    want = expected_aggregate(events, ["project_id", "model"])

    path = os.path.join(data_dir, largest_part(data_dir, "rollup"))
    with open(path, "r+b") as f:
        b = bytearray(f.read())
        directory_offset = struct.unpack_from("<Q", b, 48)[0]
        pages = struct.unpack_from("<Q", b, 32)[0]
        assert pages == 4
        at = directory_offset - 20  # inside the last page's last row
        f.seek(at)
        f.write(bytes([b[at] ^ 0x10]))
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    try:
        got = db.trace_aggregate(query=body, tenant="5")
        assert got["items"] == want
        assert got["readPlan"]["source"] == "aggregate_rollup"
        assert got["readPlan"]["matchedSpans"] == len(events)
        assert 'event="trace_rollup_cache_damaged"' in capfd.readouterr().err
    finally:
        db.close()
