"""The package's types as a user's type checker sees them: a small user
script passes `mypy --strict`, a wrong call in it is reported, and the
package's own modules pass `mypy --strict` too."""

from pathlib import Path

import pytest

mypy_api = pytest.importorskip("mypy.api")

PACKAGE_SOURCE = Path(__file__).resolve().parents[2] / "src" / "zarnith_db"

USER_SCRIPT = '''
from typing import Any, Dict, List, Optional

import zarnith_db
from zarnith_db import NotFoundError, ZarnithDB, ZarnithError, ZarnithRuntime
from zarnith_db.otel import ZarnithSpanExporter


def main(path: str) -> int:
    with zarnith_db.open(path) as db:
        n: int = db.ingest([{"trace_id": "t", "span_id": "s", "ext_span_id": "e", "seq": 1,
                             "event_type": 1, "ts": 1}], tenant=5)
        db.ingest_otlp({"resourceSpans": []})
        traces: List[Dict[str, Any]] = db.traces()
        detail = db.trace("t")
        spans: List[Dict[str, Any]] = detail["spans"]
        try:
            db.span("t", 1, tenant="5")
        except NotFoundError as err:
            status: Optional[int] = err.status
            body: str = err.body
        except ZarnithError:
            pass
        db.steps(traces[0]["trace_id"])
        db.turns("session")
        db.sessions(limit=10, project_id="p1")
        db.search("text", k=3, filter={"model": "m"})
        db.trace_search({"model": "m"}, limit=5)
        db.request("GET", "/v1/healthz")
        text: str = db.request_text("GET", "/v1/traces")
        raw: str = db.request_text("POST", b"/v1/ingest", b"[]")
        note: Dict[str, Any] = db.create_annotation("t", "good", span_id=1, score=3, attrs={"k": 1})
        db.update_annotation(note["annotationId"], label="better", replace_attrs=True)
        db.set_annotation_status(1, "resolved", reviewer="me")
        db.delete_annotation(1, reason="dup")
        pages: int = db.annotations(include_deleted=True, project_id="p1", limit=5)["total"]
        db.create_dataset_link("ds", "item", "t", split="test")
        db.dataset_links(dataset_id="ds")
        db.trace_aggregate("model", {"model": "m"}, limit=3)
        db.storage_stats(["model"])
        db.loops(project_id="p1")
        db.loop("L")
        db.task_traces("T", cursor=1)
        db.trace_trajectories(limit=2)
        db.trajectory_groups(sort="success")
        same: bool = db.trace_diff("a", 2, include_steps=False)["sameSignature"]
        prometheus: str = db.metrics()
        waits: int = db.lock_metrics()["wait_count"]
        lock: Dict[str, Any] = ZarnithRuntime.health()["lock"]
        exporter = ZarnithSpanExporter(db)
        exporter.shutdown()
        closed: bool = db.closed
    other: ZarnithDB = ZarnithDB(path)
    other.close()
    version: str = zarnith_db.__version__
    return n + len(spans) + waits
'''


def run_mypy(*args):
    stdout, stderr, status = mypy_api.run(["--strict", "--no-incremental", "--no-error-summary", *args])
    return status, stdout + stderr


def test_user_script_passes_strict_checking(tmp_path):
    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT)
    status, out = run_mypy(str(script))
    assert status == 0, out


def test_wrong_calls_are_reported(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text(USER_SCRIPT + '''

def wrong(db: ZarnithDB) -> None:
    db.trace(1.5)
    db.ingest(5)
    count: str = db.ingest([])
    db.trace_diff("a", 1.5)
    db.metrics().keys()
''')
    status, out = run_mypy(str(script))
    assert status == 1
    assert out.count("error:") == 5, out


def test_package_passes_strict_checking():
    status, out = run_mypy(str(PACKAGE_SOURCE))
    assert status == 0, out
