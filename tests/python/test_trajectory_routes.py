"""POST /v1/trace-trajectories, POST /v1/trajectory-groups and POST
/v1/traces/diff: trajectory objects and paging, grouping by signature with
success and error counts, the step-by-step diff, error answers, hostile
bodies, tenant scoping, and signatures that depend neither on the order the
events arrived in nor on a restart."""

import json
import os
import random
import shutil

import pytest

import zarnith_db
from zarnith_db import ZarnithError, fnv1a64
from conftest import ev, failure, ingest, run_python


def trace(name, steps, status=None, tokens=1, validation=None, attrs=None):
    """A root agent span and one tool span per step name, as single events."""
    root_attrs = dict(attrs or {})
    if validation is not None:
        root_attrs["validation_status"] = validation
    out = [ev(name, "root", agent_name="planner", input_tokens=tokens, output_tokens=2 * tokens,
              attrs=root_attrs, duration_ns=100)]
    for i, step in enumerate(steps):
        fields = {"tool_name": step, "parent_span_id": "root", "duration_ns": 10}
        if status is not None and i == len(steps) - 1:
            fields["status"] = status
        out.append(ev(name, f"{i:02d}", ts=i + 1, **fields))
    return out


# ---- diff


def test_diff_of_identical_traces(db):
    ingest(db, trace("a", ["grep", "edit"]) + trace("b", ["grep", "edit"]), "5")
    got = db.trace_diff("a", "b", tenant="5")
    assert got["sameSignature"] is True and got["commonPrefix"] == 3
    assert got["missingSteps"] == [] and got["extraSteps"] == []
    assert got["delta"] == {"durationNs": "0", "inputTokens": 0, "outputTokens": 0, "cacheReadTokens": 0,
                            "cacheWriteTokens": 0, "spanCount": 0}
    assert set(got["left"]) == {"summary", "steps"}
    assert got["left"]["summary"]["signature"] == got["right"]["summary"]["signature"]


def test_diff_extra_step_fewer_tokens_and_exact_template(db):
    ingest(db, trace("a", ["grep"], tokens=10) + trace("b", ["grep", "run>x"], tokens=4), "5")
    body = db.request_text("POST", "/v1/traces/diff",
                           '{"baseTraceId":"a","candidate_trace_id":"b","includeSteps":false}', tenant="5")
    got = json.loads(body)
    assert got["extraSteps"] == ["tool|run/x|run/x||"] and got["missingSteps"] == []
    assert got["delta"] == {"durationNs": "10", "inputTokens": -6, "outputTokens": -12, "cacheReadTokens": 0,
                            "cacheWriteTokens": 0, "spanCount": 1}
    assert got["sameSignature"] is False and got["commonPrefix"] == 2
    assert body.startswith('{"sameSignature":false,"commonPrefix":2,"left":{"traceId":"%d",' % fnv1a64("a"))
    assert body.endswith(',"delta":{"durationNs":"10","inputTokens":-6,"outputTokens":-12,"cacheReadTokens":0,'
                         '"cacheWriteTokens":0,"spanCount":1},"missingSteps":[],"extraSteps":["tool|run/x|run/x||"]}')
    # Swapped sides: the step is missing instead, the deltas change sign.
    back = db.request("POST", "/v1/traces/diff", {"sourceTraceId": "b", "targetTraceId": "a"}, tenant="5")
    assert db.trace_diff("b", "a", include_steps=False, tenant="5") == db.request(
        "POST", "/v1/traces/diff", {"sourceTraceId": "b", "targetTraceId": "a", "includeSteps": False}, tenant="5")
    assert back["missingSteps"] == ["tool|run/x|run/x||"] and back["delta"]["durationNs"] == "-10"


@pytest.mark.parametrize("flag,full", [(False, False), ("no", True), (None, True), (0, True), ("false", True)])
def test_diff_include_steps(db, flag, full):
    ingest(db, trace("a", ["x"]), "5")
    body = {"traceA": "a", "traceB": "a"}
    if flag is not None:
        body["include_steps"] = flag
    got = db.request("POST", "/v1/traces/diff", body, tenant="5")
    assert ("steps" in got["left"]) is full and ("steps" in got["right"]) is full


def test_diff_ids_follow_the_id_rule(db):
    ingest(db, trace("abc", ["x"]) + trace("42", ["y"]), "5")
    got = db.request("POST", "/v1/traces/diff", {"traceA": "abc", "traceB": 42}, tenant="5")
    assert got["left"]["summary"]["traceId"] == str(fnv1a64("abc"))
    assert got["right"]["summary"]["traceId"] == "42"
    assert db.trace_diff("abc", "+42", tenant="5")["right"]["summary"]["traceId"] == "42"
    assert db.trace_diff(fnv1a64("abc"), 42, tenant="5") == got


@pytest.mark.parametrize(
    "body,status,error",
    [
        ('{"rightTraceId":"a"}', 400, "left trace id required"),
        ("{}", 400, "left trace id required"),
        ("[1,2]", 400, "left trace id required"),
        ('{"leftTraceId":"a"}', 400, "right trace id required"),
        ('{"leftTraceId":"a","traceB":null}', 400, "right trace id required"),
        ('{"leftTraceId":"a","traceB":[1]}', 400, "right trace id required"),
        ('{"leftTraceId":"a","traceB":"zzz"}', 404, "trace not found"),
        ('{"leftTraceId":"nope","traceB":"a"}', 404, "trace not found"),
        ('{"leftTraceId":"a","traceB":"other-tenant"}', 404, "trace not found"),
    ],
)
def test_diff_errors(db, body, status, error):
    ingest(db, trace("a", ["x"]), "5")
    ingest(db, trace("other-tenant", ["x"]), "6")
    got_status, got_body = failure(db, "POST", "/v1/traces/diff", body, tenant="5")
    assert (got_status, json.loads(got_body)) == (status, {"error": error})


# ---- trajectories and groups


def test_trace_trajectories_paging_and_filters(db):
    events = []
    for i in range(7):
        events += trace(str(i + 1), ["grep"] * (i % 3 + 1), attrs={"project_id": "p1" if i % 2 else "p2"})
    ingest(db, events, "5")
    got = db.trace_trajectories(cursor=2, limit=3, tenant="5")
    assert got["total"] == 7 and got["cursor"] == 2 and got["limit"] == 3
    assert [i["summary"]["traceId"] for i in got["items"]] == ["3", "4", "5"]
    assert got["items"][0]["summary"]["spanCount"] == 4
    assert got["readPlan"]["traceFetchSource"] == "trajectory_rollup"
    assert got["readPlan"]["traceFetchSpanCount"] == 3 + 4 + 2
    # A filter selects traces by some span; the whole trace is shown.
    p1 = db.trace_trajectories(filter={"projectId": "p1"}, tenant="5")
    assert [i["summary"]["traceId"] for i in p1["items"]] == ["2", "4", "6"]
    assert p1["items"][0]["summary"]["spanCount"] == 3
    tools = db.request("POST", "/v1/trace-trajectories", {"toolName": "grep", "limit": 0, "offset": "6"}, tenant="5")
    assert tools["limit"] == 1 and [i["summary"]["traceId"] for i in tools["items"]] == ["7"]
    assert db.trace_trajectories(limit=9999, tenant="5")["limit"] == 500


def test_groups_examples_and_order(db):
    events = []
    for i in range(5):
        events += trace(f"same{i}", ["grep", "edit"])
    for i in range(3):
        events += trace(f"ok{i}", ["run"])
    for i in range(4):
        events += trace(f"bad{i}", ["deploy"], status=2)
    ingest(db, events, "5")
    got = db.trajectory_groups(tenant="5")
    assert got["total"] == 3
    counts = [(g["traceCount"], g["successCount"], g["errorCount"]) for g in got["items"]]
    assert counts == [(5, 5, 0), (4, 0, 4), (3, 3, 0)]
    first = got["items"][0]
    assert len(first["examples"]) == 3 and first["spanCount"] == 15
    assert first["signature"] == "agent|planner|||>tool|grep|grep||>tool|edit|edit||"
    assert [s["key"] for s in first["steps"]] == first["signature"].split(">")
    assert first["durationNs"] == str(5 * 120) and first["inputTokens"] == 5 and first["totalLlmSpans"] == 5
    best = db.trajectory_groups(sort="Best", limit=2, tenant="5")
    assert [(g["traceCount"], g["successCount"]) for g in best["items"]] == [(5, 5), (3, 3)]
    assert best["total"] == 3
    assert len(db.trajectory_groups(limit=0, tenant="5")["items"]) == 1


def test_groups_validation_labels(db):
    ingest(db, trace("f1", ["x"], validation="failed") + trace("f2", ["x"], validation="FAILED")
           + trace("f3", ["x"], validation="fail") + trace("f4", ["x"], status=1), "5")
    group = db.trajectory_groups(filter={"toolName": "x"}, tenant="5")["items"]
    by_sig = {g["signature"]: g for g in group}
    plain = by_sig["agent|planner|||>tool|x|x||"]
    assert (plain["traceCount"], plain["successCount"], plain["errorCount"]) == (3, 1, 0)
    errored = by_sig["agent|planner|||>tool|x|x||1"]
    assert (errored["traceCount"], errored["successCount"], errored["errorCount"]) == (1, 0, 1)


@pytest.mark.parametrize("tenant,traces", [("5", 2), ("6", 1), ("9", 0), (None, 4)])
def test_tenant_isolation(db, tenant, traces):
    ingest(db, trace("a", ["x"]) + trace("b", ["x"]), "5")
    db.flush()
    ingest(db, trace("c", ["x"]), "6")
    ingest(db, trace("d", ["x"]))
    got = db.trace_trajectories(tenant=tenant)
    assert got["total"] == traces and sum(i["summary"]["spanCount"] for i in got["items"]) == 2 * traces
    groups = db.trajectory_groups(tenant=tenant)
    assert sum(g["traceCount"] for g in groups["items"]) == traces


def test_hostile_bodies(db):
    ingest(db, trace("a", ["x"]), "5")
    hostile = ["[" * 100_000, '{"limit":' + "9" * 10_000 + "}", '{"sort":' + '"' + "x" * 1_000_000 + '"}',
               '{"filter":' + '{"a":' * 600 + "1" + "}" * 600 + "}", "\x00", '{"traceA":' + "1" * 5000 + "}",
               '{"leftTraceId":{"x":1},"traceA":"a","traceB":"a"}']
    for body in hostile:
        for path in ("/v1/trace-trajectories", "/v1/trajectory-groups", "/v1/traces/diff"):
            try:
                assert isinstance(json.loads(db.request_text("POST", path, body, tenant="5")), dict)
            except ZarnithError as err:
                assert err.status in (400, 404)


# ---- order and restart independence


def workload(seed):
    """Traces whose spans report in several events with conflicting values:
    the start carries status 0, the end the final status; some spans are
    named only by a log line."""
    rng = random.Random(seed)
    events = []
    for t in range(12):
        name = f"w{t}"
        for s in range(rng.randint(2, 5)):
            parent = {"parent_span_id": f"{name}-{rng.randrange(s)}"} if s else {}
            kind = rng.choice(["tool", "model", "agent", "log"])
            first = {"tool": {"tool_name": rng.choice(["grep", "a|b"])}, "model": {"model": "gpt>4"},
                     "agent": {"agent_name": "ag"}, "log": {"logs": [f"step {s}"]}}[kind]
            events.append(ev(name, f"{name}-{s}", seq=1, ts=10 * s, status=0, **parent, **first,
                             attrs={"project_id": "p"}))
            events.append(ev(name, f"{name}-{s}", event_type=2, seq=2, ts=10 * s + 5,
                             status=rng.choice([0, 0, 2]), duration_ns=5, input_tokens=rng.randint(1, 9)))
    return events


def snapshot_of(db):
    trajectories = db.trace_trajectories(limit=500, tenant="5")["items"]
    groups = db.trajectory_groups(limit=500, tenant="5")["items"]
    return ({t["summary"]["traceId"]: (t["summary"]["signature"], [s["key"] for s in t["steps"]])
             for t in trajectories},
            [(g["signature"], g["traceCount"], g["successCount"], g["errorCount"], g["spanCount"]) for g in groups])


def test_signatures_do_not_depend_on_order_or_restart(tmp_path):
    events = workload(3)
    reference = None
    for order in range(4):
        shuffled = list(events)
        rng = random.Random(order)
        if order:
            rng.shuffle(shuffled)  # events of one span arrive in any order
        data_dir = str(tmp_path / f"d{order}")
        db = zarnith_db.open(data_dir)
        pos = 0
        while pos < len(shuffled):
            n = rng.randint(1, 15)
            ingest(db, shuffled[pos:pos + n], "5")
            pos += n
            if order and rng.random() < 0.3:
                db.flush()
        seen = snapshot_of(db)
        db.close()
        db = zarnith_db.open(data_dir)  # reopened: the rollup comes from its file
        assert snapshot_of(db) == seen
        db.close()
        shutil.rmtree(os.path.join(data_dir, "rollup"))
        db = zarnith_db.open(data_dir)  # reopened again: the rollup is rebuilt
        assert snapshot_of(db) == seen
        db.close()
        if reference is None:
            reference = seen
        assert seen == reference
    sigs, groups = reference
    assert len(sigs) == 12 and sum(g[1] for g in groups) == 12
    # The end event's status (sequence 2) wins over the start's, and a span
    # named only by a log line is named by it.
    keys = [k for _, ks in sigs.values() for k in ks]
    assert any(k.endswith("|2") for k in keys) and any(k.startswith("span|step ") for k in keys)
    assert all(k.count("|") == 4 for k in keys)


def test_reads_catch_up_with_another_process(data_dir):
    db = zarnith_db.open(data_dir)
    try:
        ingest(db, trace("a", ["x"], attrs={"loop_id": "L"}), "5")
        assert db.trace_trajectories(tenant="5")["total"] == 1
        assert db.loops(tenant="5")["items"][0]["traceCount"] == 1
        run_python(
            """
            import json, sys
            import zarnith_db
            with zarnith_db.open(sys.argv[1]) as db:
                db.ingest(json.loads(sys.argv[2]), tenant="5")
            """,
            data_dir, json.dumps(trace("b", ["x", "y"], attrs={"loop_id": "L"})),
        )
        assert db.trace_trajectories(tenant="5")["total"] == 2
        assert db.loops(tenant="5")["items"][0]["traceCount"] == 2
        assert db.trace_diff("a", "b", tenant="5")["extraSteps"] == ["tool|y|y||"]
    finally:
        db.close()


def test_shared_trace_id_across_tenants(db):
    # One trace id used by two tenants: each sees only its own spans, in
    # every list and count, the read plan's included.
    ingest(db, [ev("shared", "a", tool_name="x", attrs={"loop_id": "L", "task_fingerprint": "T"})], "5")
    ingest(db, [ev("shared", "b", tool_name="y", attrs={"loop_id": "L", "task_fingerprint": "T"}),
                ev("shared", "c", tool_name="z")], "6")
    for tenant, tools in (("5", ["x"]), ("6", ["y", "z"])):
        got = db.trace_trajectories(tenant=tenant)
        assert sorted(s["toolName"] for s in got["items"][0]["steps"]) == tools
        plan = got["readPlan"]
        assert plan["traceFetchSpanCount"] == len(tools)
        groups = db.trajectory_groups(tenant=tenant)
        assert groups["items"][0]["spanCount"] == len(tools)
        assert groups["readPlan"]["traceFetchSpanCount"] == len(tools)
        detail = db.loop("L", tenant=tenant)
        assert detail["traces"][0]["summary"]["spanCount"] == len(tools)
        assert detail["readPlan"]["traceFetchSpanCount"] == len(tools)
        tasks = db.task_traces("T", tenant=tenant)
        assert tasks["items"][0]["summary"]["spanCount"] == len(tools)
        diff = db.request("POST", "/v1/traces/diff", {"traceA": "shared", "traceB": "shared"}, tenant=tenant)
        assert diff["left"]["summary"]["spanCount"] == len(tools)
