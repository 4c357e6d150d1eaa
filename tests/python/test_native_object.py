"""The host class: tenant parsing, error mapping, life cycle."""

import json

import pytest

from zarnith_db._native import NativeZarnithDB
from conftest import ev, ingest, segment_record_counts, wire_events


@pytest.fixture
def db(data_dir):
    """The native class itself, not the facade."""
    handle = NativeZarnithDB(data_dir)
    yield handle
    handle.close()


def span_ids(db, tenant):
    trace = json.loads(db.route_json("GET", "/v1/traces/t", "", tenant))
    return sorted(s["externalSpanId"] for s in trace["spans"])


@pytest.mark.parametrize("tenant", ["", "   ", None])
def test_blank_tenant_is_no_tenant(db, tenant):
    ingest(db, [ev("t", "owned", 0)], "5")
    ingest(db, [ev("t", "blank", 1)], tenant)
    # Written without a tenant: tenant 5 does not see it; a blank reader is
    # no tenant, and sees every span.
    assert span_ids(db, "5") == ["owned"]
    assert span_ids(db, tenant) == span_ids(db, None) == ["blank", "owned"]


@pytest.mark.parametrize("tenant,number", [(" 42 ", "42"), ("+7", "7"), ("0", "0"),
                                           ("18446744073709551615", "18446744073709551615")])
def test_valid_tenants_are_parsed_as_numbers(db, tenant, number):
    ingest(db, [ev("t", "mine", 0)], tenant)
    ingest(db, [ev("t", "other", 0)], "1")
    assert span_ids(db, number) == ["mine"]


@pytest.mark.parametrize("tenant", ["-1", "+", "4x", "18446744073709551616", " 4 2 "])
def test_bad_tenant_raises_value_error_with_text_as_passed(db, tenant):
    with pytest.raises(ValueError) as err:
        db.route_json("GET", "/v1/healthz", "", tenant)
    assert str(err.value) == f"bad tenant_id: {tenant}"


def test_wrong_argument_type_is_a_type_error(db):
    with pytest.raises(TypeError):
        db.route_json("GET", "/v1/healthz", "", 5)


def test_non_2xx_answer_raises_runtime_error(db):
    with pytest.raises(RuntimeError) as err:
        db.route_json("GET", "/v1/no-such-route")
    assert str(err.value) == 'Zarnith request failed: status=404 body={"error":"not found"}'


def test_parse_error_is_400_with_envelope(db):
    with pytest.raises(RuntimeError) as err:
        db.route_json("POST", "/v1/ingest", "{}")
    assert str(err.value) == 'Zarnith request failed: status=400 body={"error":"顶层必须是数组"}'


def test_keyword_arguments_and_defaults(db):
    out = db.route_json(method="POST", path="/v1/ingest", body="[]", tenant_id=None)
    assert json.loads(out) == {"ingested": 0}


def test_close_twice_then_methods_raise(data_dir):
    db = NativeZarnithDB(data_dir)
    db.close()
    db.close()
    for call in (db.flush, db.ensure_open, db.lock_metrics_json, lambda: db.route_json("GET", "/v1/healthz")):
        with pytest.raises(RuntimeError, match="^ZarnithDB is closed$"):
            call()


def test_close_flushes_memtable(data_dir):
    db = NativeZarnithDB(data_dir)
    ingest(db, wire_events(5))
    db.close()
    assert sum(segment_record_counts(data_dir).values()) == 5


def test_parent_is_a_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match="^create data dir failed: "):
        NativeZarnithDB(str(blocker / "data"))


def test_lock_metrics_is_json(db):
    assert isinstance(json.loads(db.lock_metrics_json()), dict)


def test_signatures():
    assert NativeZarnithDB.route_json.__text_signature__ == '($self, method, path, body="", tenant_id=None)'
    assert NativeZarnithDB.flush.__text_signature__ == "($self)"


def test_stub_matches_module():
    import ast
    import pathlib

    import zarnith_db

    stub = pathlib.Path(zarnith_db.__file__).with_name("_native.pyi")
    tree = ast.parse(stub.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "NativeZarnithDB")
    stubbed = {f.name for f in cls.body if isinstance(f, ast.FunctionDef)} - {"__init__"}
    public = {name for name in dir(NativeZarnithDB) if not name.startswith("_")}
    assert stubbed == public
