"""The Python facade as a user meets it: opening and closing, one typed
method per route family returning Python values, tenants, ids given as
text, the exception hierarchy, lock metrics and the runtime health view."""

import importlib.metadata
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zarnith_db
from zarnith_db import (
    AbortedCallError,
    BadRequestError,
    DatabaseClosedError,
    NotFoundError,
    ZarnithDB,
    ZarnithError,
    ZarnithRuntime,
    _native,
    id_of,
)
from zarnith_db.errors import from_native_error
from conftest import ev, holding_write_lock


def load(db):
    db.ingest([
        ev("run-1", "plan", 0, model="gpt-4o", input_text="Plan a trip to Kyoto", output_text="Temples first",
           session_id="sess-a", input_tokens=10, output_tokens=4, attrs={"project_id": "p1"}),
        ev("run-1", "plan", 5, seq=2, event_type=2, status=0, duration_ns=5_000_000),
        ev("run-1", "search", 1, parent_span_id="plan", tool_name="web_search", input_text="京都 寺院",
           session_id="sess-a", logs=["querying"]),
        ev("run-2", "plan", 10, model="claude", input_text="Book a hotel", session_id="sess-a", status=1),
    ])


def test_version_matches_the_installed_distribution():
    assert zarnith_db.__version__ == importlib.metadata.version("zarnith-db")


def test_context_manager_closes_and_reopen_sees_the_data(data_dir):
    with zarnith_db.open(data_dir) as db:
        assert isinstance(db, ZarnithDB) and not db.closed and db.path == data_dir
        assert db.health() is True
        load(db)
    assert db.closed
    with pytest.raises(DatabaseClosedError) as err:
        db.traces()
    assert isinstance(err.value, AbortedCallError) and isinstance(err.value, _native.AbortedCallError)
    assert err.value.status is None
    db.close()  # closing twice is harmless
    with ZarnithDB(data_dir) as again:
        assert sorted(t["external_trace_id"] for t in again.traces()) == ["run-1", "run-2"]


def test_route_methods_return_python_values(db):
    load(db)
    traces = {t["external_trace_id"]: t for t in db.traces()}
    assert traces["run-1"]["span_count"] == 2 and traces["run-1"]["trace_id"] == id_of("run-1")

    detail = db.trace("run-1")
    assert detail["summary"]["externalTraceId"] == "run-1"
    assert {s["externalSpanId"]: s["depth"] for s in detail["spans"]} == {"plan": 0, "search": 1}
    assert db.trace(id_of("run-1")) == detail  # the number and the text name one trace

    steps = {s["externalSpanId"]: s for s in db.steps("run-1")}
    assert (steps["plan"]["input"], steps["plan"]["output"]) == ("Plan a trip to Kyoto", "Temples first")
    span = db.span("run-1", "search")
    assert (span["toolName"], span["input"]) == ("web_search", "京都 寺院")
    assert span["logEvents"][0]["messages"] == ["querying"]

    assert [t["traceId"] for t in db.turns("sess-a")] == [str(id_of("run-1")), str(id_of("run-2"))]
    assert db.turns("no-such-session") == []
    page = db.sessions()
    assert (page["total"], page["items"][0]["externalSessionId"]) == (1, "sess-a")
    assert db.sessions(project_id="p1")["total"] == 1
    assert db.sessions(attrs={"project_id": "p2"})["total"] == 0
    assert db.sessions(filter="zzz")["total"] == 0

    hits = db.search("Kyoto", k=5)
    assert [(h["external_trace_id"], h["external_span_id"]) for h in hits] == [("run-1", "plan")]
    assert db.search("Kyoto", filter={"model": "claude"}) == []
    found = db.trace_search({"model": "gpt-4o"}, limit=10)
    assert [i["externalSpanId"] for i in found["items"]] == ["plan"] and found["limit"] == 10
    assert db.trace_search(text="hotel")["total"] == 1


def test_ids_with_path_characters_reach_their_trace(db):
    db.ingest([ev("a/b?c", "x y", 0, session_id="s/1", input_text="odd ids")])
    assert db.trace("a/b?c")["summary"]["externalTraceId"] == "a/b?c"
    assert db.span("a/b?c", "x y")["input"] == "odd ids"
    assert len(db.turns("s/1")) == 1


def test_tenants_scope_reads_and_stamp_writes(db):
    db.ingest([ev("t", "1", 0, input_text="secret words")], tenant=5)
    db.ingest([ev("t", "2", 0, input_text="public words")], tenant="6")
    assert [s["externalSpanId"] for s in db.trace("t", tenant=5)["spans"]] == ["1"]
    assert len(db.search("words", tenant="5")) == 1
    assert len(db.search("words")) == 2
    with pytest.raises(NotFoundError):
        db.trace("t", tenant=7)
    with pytest.raises(ValueError, match="^bad tenant_id: -1$"):
        db.traces(tenant=-1)
    with pytest.raises(TypeError):
        db.traces(tenant=1.5)  # type: ignore[arg-type]


@pytest.mark.parametrize("call,kind,status,message", [
    (lambda db: db.trace("nope"), NotFoundError, 404, "trace not found"),
    (lambda db: db.span("nope", "x"), NotFoundError, 404, "span not found"),
    (lambda db: db.request("GET", "/v1/no-such-route"), NotFoundError, 404, "not found"),
    (lambda db: db.request("POST", "/v1/ingest", "{}"), BadRequestError, 400, "顶层必须是数组"),
    (lambda db: db.ingest_otlp({}), BadRequestError, 400, "缺 resourceSpans"),
    (lambda db: db.request("POST", "/v1/trace-search", "{"), BadRequestError, 400, "期望 '''，得到 None"),
    (lambda db: db.request("GET", "/v1/traces/ "), BadRequestError, 400, "bad trace id"),
])
def test_every_failed_answer_raises_its_error(db, call, kind, status, message):
    with pytest.raises(kind) as err:
        call(db)
    assert isinstance(err.value, ZarnithError)
    assert (err.value.status, err.value.message) == (status, message)
    assert json.loads(err.value.body) == {"error": message.replace('"', "'")}
    assert str(err.value) == f"{message} (status {status})"


@pytest.mark.parametrize("text,kind,status", [
    ('Zarnith request failed: status=500 body={"error":"segment damaged"}', ZarnithError, 500),
    ("Zarnith request failed: status=503 body=not json", ZarnithError, 503),
    ('Zarnith request failed: status=404 body={"error":"x"}', NotFoundError, 404),
    ("open Zarnith data dir failed for data_dir=d: boom", ZarnithError, None),
])
def test_native_runtime_errors_map_by_status(text, kind, status):
    err = from_native_error(RuntimeError(text))
    assert type(err) is kind and err.status == status
    if status == 500:
        assert (err.message, err.body) == ("segment damaged", '{"error":"segment damaged"}')
    aborted = from_native_error(_native.AbortedCallError("Zarnith write process lock failed: timed out"))
    assert type(aborted) is AbortedCallError and aborted.status is None


def test_request_accepts_text_bytes_and_values(db):
    assert db.request("POST", "/v1/ingest", [ev("r", "1", 0)]) == {"ingested": 1}
    assert db.request("POST", "/v1/ingest", json.dumps([ev("r", "2", 0)]).encode()) == {"ingested": 1}
    text = db.request_text("GET", "/v1/traces")
    assert text.startswith('[{"trace_id":') and json.loads(text) == db.request("GET", "/v1/traces")


def test_open_failure_is_a_zarnith_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(ZarnithError, match="^create data dir failed: ") as err:
        zarnith_db.open(blocker / "data")
    assert err.value.status is None


def test_lock_metrics_and_runtime_health(tmp_path):
    before = ZarnithRuntime.health()
    with zarnith_db.open(tmp_path / "a") as a, zarnith_db.open(tmp_path / "b") as b:
        a.ingest([ev("t", "1", 0)])
        ma, mb = a.lock_metrics(), b.lock_metrics()
        assert ma["enabled"] is True and ma["acquire_count"] > mb["acquire_count"] >= 1
        health = ZarnithRuntime.health()
        assert health["ok"] is True
        paths = {d["path"] for d in health["databases"]}
        assert {str(tmp_path / "a"), str(tmp_path / "b")} <= paths
        lock = health["lock"]
        assert list(lock) == list(ma)  # the members of lock_metrics(), in its order
        assert lock["acquire_count"] >= ma["acquire_count"] + mb["acquire_count"]
    after = ZarnithRuntime.health()
    assert {d["path"] for d in after["databases"]} == {d["path"] for d in before["databases"]}


def test_lock_timeout_is_an_aborted_call_seen_in_the_metrics(data_dir):
    """A live holder of the write lock makes the ingest abort; the facade
    raises AbortedCallError and the wait shows in lock_metrics() and in
    ZarnithRuntime.health()['lock'], as the error texts promise."""
    writer_code = """
        import json, os, sys
        import zarnith_db
        db = zarnith_db.open(sys.argv[1])
        print("open", flush=True)
        sys.stdin.readline()
        try:
            db.ingest([{"trace_id": "t", "span_id": "s", "ext_span_id": "e", "seq": 1, "event_type": 1, "ts": 1}])
        except zarnith_db.AbortedCallError as err:
            print(json.dumps({"kind": type(err).__name__, "status": err.status, "text": str(err),
                              "metrics": db.lock_metrics(),
                              "health": zarnith_db.ZarnithRuntime.health()["lock"]}), flush=True)
        os._exit(0)  # closing would wait for the held lock again
        """
    env = dict(os.environ, ZR_LOCK_TIMEOUT_MS="300")
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(writer_code), data_dir], env=env, text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert writer.stdout.readline().strip() == "open"
        with holding_write_lock(data_dir):
            out, _ = writer.communicate("go\n", timeout=120)
        result = json.loads(out)
        assert (result["kind"], result["status"]) == ("AbortedCallError", None)
        assert result["text"].startswith("Zarnith write process lock failed: timed out after ")
        assert result["metrics"]["timeout_count"] == 1 and result["metrics"]["wait_count"] >= 1
        assert result["health"]["timeout_count"] == 1 and result["health"]["wait_ms"] > 0
    finally:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize("value,expected", [
    (42, 42), ("42", 42), ("+7", 7), ("run-abc", zarnith_db.fnv1a64("run-abc")),
    (" 42", zarnith_db.fnv1a64(" 42")), ("", zarnith_db.fnv1a64("")),
    ("18446744073709551616", zarnith_db.fnv1a64("18446744073709551616")), (2**64 - 1, 2**64 - 1),
])
def test_id_rule(value, expected):
    assert id_of(value) == expected


def test_id_rule_rejects_what_is_no_id():
    for bad, kind in ((-1, ValueError), (2**64, ValueError), (True, TypeError), (1.0, TypeError)):
        with pytest.raises(kind):
            id_of(bad)  # type: ignore[arg-type]
    assert zarnith_db.hex_id("5b8efff798038103d269b633813fc60c") == 0xD269B633813FC60C
