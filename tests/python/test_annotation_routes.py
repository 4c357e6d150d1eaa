"""The annotation and dataset-link routes end to end through the facade:
record templates, validation messages, filters, paging, shortcut keys and
tenant isolation route by route."""

import json

import pytest

from zarnith_db import BadRequestError, NotFoundError, fnv1a64
from conftest import failure


ANNOTATION_KEYS = [
    "annotationId", "tenantId", "target", "traceId", "spanId", "externalTraceId", "externalSpanId",
    "label", "score", "reason", "source", "status", "reviewer", "createdAtNs", "updatedAtNs", "attrs",
]
LINK_KEYS = [
    "associationId", "tenantId", "datasetId", "itemId", "traceId", "spanId", "externalTraceId",
    "externalSpanId", "snapshotId", "snapshotHash", "evalRunId", "split", "label", "score",
    "createdAtNs", "attrs",
]
EMPTY_PAGE = '{"items":[],"count":0,"total":0,"pageCount":0,"nextCursor":null,"metadataIndex":"sidecar"}'


def envelope(message):
    return json.dumps({"error": message}, separators=(",", ":"))


def listing(db, query="", tenant=None):
    """The annotation page for a raw query string."""
    return db.request("GET", "/v1/annotations" + ("?" + query if query else ""), tenant=tenant)


def ids(page, key="annotationId"):
    return [int(item[key]) for item in page["items"]]


# ---------------------------------------------------------------- templates


def test_empty_listings_answer_the_empty_page(db):
    for path in ("/v1/annotations", "/v1/dataset-links", "/v1/dataset-associations"):
        assert db.request_text("GET", path) == EMPTY_PAGE
    assert db.annotations() == db.dataset_links() == json.loads(EMPTY_PAGE)


def test_annotation_template_member_order_and_value_forms(db):
    text = db.request_text("POST", "/v1/annotations", json.dumps({
        "traceId": "abc", "spanId": 9, "label": "  needs \"review\"  ", "score": 3,
        "comment": "why", "createdBy": "bot", "reviewed_by": "ann",
        "projectId": "p1", "attrs": {"zeta": 5, "a\"b": [1, {"x": None}]},
    }), tenant=4)
    rec = json.loads(text)
    assert list(rec) == ANNOTATION_KEYS
    assert rec["annotationId"] == "1" and rec["tenantId"] == "4"
    assert rec["target"] == "span" and rec["spanId"] == "9" and rec["externalSpanId"] == "9"
    assert rec["traceId"] == str(fnv1a64("abc")) and rec["externalTraceId"] == "abc"
    assert rec["label"] == 'needs "review"' and rec["score"] == 3
    assert (rec["reason"], rec["source"], rec["reviewer"], rec["status"]) == ("why", "bot", "ann", "active")
    assert rec["createdAtNs"] == rec["updatedAtNs"] and rec["createdAtNs"].isdigit()
    # Attribute values are the stored compact JSON texts, in key order.
    assert '"attrs":{"a\\"b":[1,{"x":null}],"project_id":"p1","zeta":5}}' in text
    assert '"score":3,' in text and '"annotationId":"1",' in text


def test_dataset_link_template_member_order_and_value_forms(db):
    text = db.request_text("POST", "/v1/dataset-associations", json.dumps({
        "datasetId": " ds ", "dataset_item_id": "it", "trace_id": 42, "span_id": "s1",
        "snapshotId": "snap", "snapshot_hash": "h", "evalRunId": "run", "split": "test",
        "label": "gold", "evalScore": "8", "skill": "search",
    }))
    rec = json.loads(text)
    assert list(rec) == LINK_KEYS
    assert rec["associationId"] == "1" and rec["tenantId"] is None
    assert (rec["datasetId"], rec["itemId"], rec["traceId"], rec["externalTraceId"]) == ("ds", "it", "42", "42")
    assert rec["spanId"] == str(fnv1a64("s1")) and rec["externalSpanId"] == "s1"
    assert (rec["snapshotId"], rec["snapshotHash"], rec["evalRunId"], rec["split"], rec["label"]) == (
        "snap", "h", "run", "test", "gold")
    assert rec["score"] == 8 and rec["attrs"] == {"skill": "search"}
    assert '"attrs":{"skill":"\\"search\\""}' not in text and '"attrs":{"skill":"search"}}' in text


# ---------------------------------------------------------------- create


CREATE_CASES = [
    # (body, expected error or None, expected members of the record)
    ({}, "missing trace_id", None),
    ({"label": "x"}, "missing trace_id", None),
    ({"trace_id": 7.5, "label": "x"}, "missing trace_id", None),
    ({"trace_id": True, "traceId": 5, "label": "x"}, "missing trace_id", None),
    ({"trace_id": None, "traceId": 5, "label": "x"}, None, {"traceId": "5", "externalTraceId": "5"}),
    ({"trace_id": 42}, "missing label", None),
    ({"trace_id": 42, "label": "   "}, "missing label", None),
    ({"trace_id": 42, "label": 5}, "missing label", None),
    ({"trace_id": 42, "name": " n "}, None, {"label": "n"}),
    ({"trace_id": "", "label": "x"}, None, {"traceId": str(fnv1a64("")), "externalTraceId": ""}),
    ({"traceId": "abc", "label": "x"}, None, {"traceId": str(fnv1a64("abc")), "externalTraceId": "abc"}),
    ({"trace_id": "+12", "label": "x"}, None, {"traceId": "12", "externalTraceId": "+12"}),
    ({"trace_id": 1, "label": "x", "externalTraceId": "ext"}, None, {"externalTraceId": "ext"}),
    ({"trace_id": 1, "label": "x", "externalTraceId": 5}, None, {"externalTraceId": "1"}),
    ({"trace_id": 1, "label": "x", "target": "bogus"}, "invalid target", None),
    ({"trace_id": 1, "label": "x", "targetType": 1}, "invalid target", None),
    ({"trace_id": 1, "label": "x", "target_type": "SPAN"}, None, {"target": "span", "spanId": None}),
    ({"trace_id": 1, "label": "x", "span_id": 3}, None, {"target": "span", "spanId": "3", "externalSpanId": "3"}),
    ({"trace_id": 1, "label": "x", "span_id": 3, "target": "trace"}, None, {"target": "trace"}),
    ({"trace_id": 1, "label": "x", "span_id": 2.5}, None, {"target": "trace", "spanId": None}),
    ({"trace_id": 1, "label": "x", "externalSpanId": "es"}, None, {"spanId": None, "externalSpanId": "es"}),
    ({"trace_id": 1, "label": "x", "status": None}, "invalid status", None),
    ({"trace_id": 1, "label": "x", "status": "nope"}, "invalid status", None),
    ({"trace_id": 1, "label": "x", "status": 1}, "invalid status", None),
    ({"trace_id": 1, "label": "x", "status": "Done"}, None, {"status": "resolved"}),
    ({"trace_id": 1, "label": "x", "status": "archived"}, None, {"status": "deleted"}),
    ({"trace_id": 1, "label": "x"}, None, {"status": "active", "score": None, "attrs": {}}),
    ({"trace_id": 1, "label": "x", "score": 7.5}, None, {"score": None}),
    ({"trace_id": 1, "label": "x", "score": "12"}, None, {"score": 12}),
    ({"trace_id": 1, "label": "x", "score": "+5"}, None, {"score": 5}),
    ({"trace_id": 1, "label": "x", "score": "-1"}, None, {"score": None}),
    ({"trace_id": 1, "label": "x", "score": 99999999999}, None, {"score": 4294967295}),
    ({"trace_id": 1, "label": "x", "score": None, "eval_score": 4}, None, {"score": 4}),
    ({"trace_id": 1, "label": "x", "note": "n", "created_by": "c", "reviewedBy": "r"}, None,
     {"reason": "n", "source": "c", "reviewer": "r"}),
    ({"trace_id": 1, "label": "x", "reason": 5, "source": None}, None, {"reason": None, "source": None}),
    ({"trace_id": 1, "label": "x", "reason": " keep "}, None, {"reason": " keep "}),
    ({"trace_id": 1, "label": "x", "project_id": "a", "projectId": "b"}, None, {"attrs": {"project_id": "b"}}),
    ({"trace_id": 1, "label": "x", "phase": 3, "attrs": {"phase": "p"}}, None, {"attrs": {"phase": "p"}}),
    ({"trace_id": 1, "label": "x", "validator": None, "attrs": 7}, None, {"attrs": {}}),
]


@pytest.mark.parametrize("body,error,expected", CREATE_CASES)
def test_create_annotation_cases(db, body, error, expected):
    if error:
        with pytest.raises(BadRequestError) as err:
            db.create_annotation(body=body)
        assert (err.value.status, err.value.body) == (400, envelope(error))
        assert db.annotations(include_deleted=True)["total"] == 0
        return
    rec = db.create_annotation(body=body)
    for key, value in expected.items():
        assert rec[key] == value, key


def test_unparsable_bodies_answer_400_with_the_reader_message(db):
    for method, path in (("POST", "/v1/annotations"), ("PATCH", "/v1/annotations/1"),
                         ("POST", "/v1/annotations/1/status"), ("DELETE", "/v1/annotations/1"),
                         ("POST", "/v1/dataset-links")):
        status, text = failure(db, method, path, "{nope", error=BadRequestError)
        assert status == 400, (method, path, text)
        message = json.loads(text)["error"]
        assert message and message not in ("missing trace_id", "annotation not found")
    # Create needs a body; a change reads an empty body as {}.
    assert failure(db, "POST", "/v1/annotations", "", error=BadRequestError)[0] == 400
    db.create_annotation(1, "x")
    assert db.request("PATCH", "/v1/annotations/1", "  \n")["annotationId"] == "1"


# ---------------------------------------------------------------- change and delete


def test_change_path_ids_and_missing_records(db):
    db.create_annotation(1, "x")
    for bad in ("12abc", "-1", "%201", "1.0", "18446744073709551616", "abc"):
        for method, path in (("PATCH", f"/v1/annotations/{bad}"), ("POST", f"/v1/annotations/{bad}/status"),
                             ("DELETE", f"/v1/annotations/{bad}")):
            assert failure(db, method, path, "{}", error=BadRequestError) == (
                400, '{"error":"invalid annotation_id"}'), (method, path)
        for change in (lambda: db.update_annotation(bad, label="y"), lambda: db.set_annotation_status(bad, "done"),
                       lambda: db.delete_annotation(bad)):
            with pytest.raises(BadRequestError) as err:
                change()
            assert (err.value.status, err.value.body) == (400, '{"error":"invalid annotation_id"}')
    for method, path in (("PATCH", "/v1/annotations/2"), ("POST", "/v1/annotations/2/status"),
                         ("DELETE", "/v1/annotations/2")):
        assert failure(db, method, path, "{}", error=NotFoundError) == (404, '{"error":"annotation not found"}')
    for change in (lambda: db.update_annotation(2), lambda: db.set_annotation_status(2, "done"),
                   lambda: db.delete_annotation(2)):
        with pytest.raises(NotFoundError) as err:
            change()
        assert (err.value.status, err.value.body) == (404, '{"error":"annotation not found"}')
    assert db.update_annotation("+1")["annotationId"] == "1"
    for method, path in (("DELETE", "/v1/annotations"), ("PUT", "/v1/annotations/1"),
                         ("GET", "/v1/annotations/1"), ("PATCH", "/v1/annotations/1/status")):
        assert failure(db, method, path, error=NotFoundError) == (404, '{"error":"not found"}')


BASE = {"trace_id": 1, "label": "orig", "score": 5, "reason": "r0", "source": "s0", "reviewer": "v0",
        "attrs": {"a": "1", "b": "1"}}

UPDATE_CASES = [
    # (change body, expected error or None, expected members after the change)
    ({}, None, {"label": "orig", "score": 5, "reason": "r0", "source": "s0", "reviewer": "v0",
                "attrs": {"a": "1", "b": "1"}, "status": "active"}),
    ({"label": " new "}, None, {"label": "new"}),
    ({"name": "via name"}, None, {"label": "via name"}),
    ({"label": "  "}, "empty label", None),
    ({"label": "", "status": "nope"}, "empty label", None),
    ({"label": 5}, None, {"label": "orig"}),
    ({"score": None}, None, {"score": None}),
    ({"score": "9"}, None, {"score": 9}),
    ({"score": 1.5}, None, {"score": 5}),
    ({"evalScore": None}, None, {"score": None}),
    ({"reason": None, "source": "s1", "reviewer": 3}, None, {"reason": None, "source": "s1", "reviewer": "v0"}),
    ({"comment": "c"}, None, {"reason": "c"}),
    ({"updatedBy": "u"}, None, {"source": "u"}),
    ({"created_by": None}, None, {"source": None}),
    ({"reviewed_by": "rb"}, None, {"reviewer": "rb"}),
    ({"status": "dismissed"}, None, {"status": "rejected"}),
    ({"status": None}, "invalid status", None),
    ({"status": "nope"}, "invalid status", None),
    ({"attrs": {}}, None, {"attrs": {"a": "1", "b": "1"}}),
    ({"attrs": {"b": "2"}}, None, {"attrs": {"a": "1", "b": "2"}}),
    ({"attrs": {"b": "2"}, "replaceAttrs": True}, None, {"attrs": {"b": "2"}}),
    ({"replace_attrs": "yes"}, None, {"attrs": {}}),
    ({"replaceAttrs": True}, None, {"attrs": {}}),
    ({"attrs": None}, None, {"attrs": {"a": "1", "b": "1"}}),
    ({"skill": "s"}, None, {"attrs": {"a": "1", "b": "1", "skill": "s"}}),
]


@pytest.mark.parametrize("route", ["PATCH", "POST status"])
@pytest.mark.parametrize("change,error,expected", UPDATE_CASES)
def test_change_annotation_cases(db, route, change, error, expected):
    before = db.create_annotation(body=BASE)
    if route == "PATCH":
        send = lambda: db.update_annotation(1, body=change)  # noqa: E731
    else:
        send = lambda: db.request("POST", "/v1/annotations/1/status", change)  # noqa: E731
    if error:
        with pytest.raises(BadRequestError) as err:
            send()
        assert (err.value.status, err.value.body) == (400, envelope(error))
        assert db.annotations(include_deleted=True)["items"][0] == before
        return
    rec = send()
    assert rec == db.annotations(include_deleted=True)["items"][0]
    assert int(rec["updatedAtNs"]) > int(before["updatedAtNs"]) and rec["createdAtNs"] == before["createdAtNs"]
    for key, value in expected.items():
        assert rec[key] == value, key


@pytest.mark.parametrize("body,reason,reviewer", [
    ("", None, None),
    ("{}", None, None),
    ('{"reason":"dup","reviewer":"me"}', "dup", "me"),
    ('{"note":"n","source":"by-source"}', "n", "by-source"),
    ('{"reason":5,"reviewedBy":null,"reviewed_by":"rb"}', None, "rb"),
])
def test_delete_is_a_soft_delete_that_sets_reason_and_reviewer(db, body, reason, reviewer):
    db.create_annotation(body=BASE)
    rec = db.request("DELETE", "/v1/annotations/1", body)
    assert (rec["status"], rec["reason"], rec["reviewer"]) == ("deleted", reason, reviewer)
    assert (rec["label"], rec["score"], rec["source"]) == ("orig", 5, "s0")
    assert listing(db)["total"] == 0
    assert listing(db, "includeDeleted=yes")["items"] == [rec]


# ---------------------------------------------------------------- listing


def test_paging_newest_first(db):
    for i in range(120):
        db.create_annotation(i, "bulk")
    first = db.annotations()
    assert first == listing(db)
    assert (first["count"], first["total"], first["pageCount"], first["nextCursor"]) == (120, 120, 50, 50)
    assert ids(first) == list(range(120, 70, -1))
    last = db.annotations(cursor=100, limit=50)
    assert last == listing(db, "cursor=100&limit=50")
    assert (last["pageCount"], last["nextCursor"], ids(last)) == (20, None, list(range(20, 0, -1)))
    beyond = listing(db, "cursor=500")
    assert (beyond["items"], beyond["total"], beyond["pageCount"], beyond["nextCursor"]) == ([], 120, 0, None)
    assert listing(db, "offset=10&limit=5") == listing(db, "cursor=10&limit=5")
    assert ids(listing(db, "offset=10&limit=5")) == [110, 109, 108, 107, 106]
    assert listing(db, "limit=0")["pageCount"] == 1
    assert listing(db, "limit=900")["pageCount"] == 120
    assert listing(db, "limit=abc")["pageCount"] == 50
    assert listing(db, "cursor=-1&limit=2")["nextCursor"] == 2
    assert listing(db, "limit=3&limit=x")["pageCount"] == 50


def test_list_filters(db):
    a = db.create_annotation("t-a", "good", span_id=5, source="bot", body={"projectId": "p1"})
    b = db.create_annotation("t-a", "bad", status="resolved", attrs={"n": 5, "s": "x"})
    c = db.create_annotation(77, "good", source="human", status="rejected")
    d = db.create_annotation(77, "gone")
    db.delete_annotation(d["annotationId"])
    cases = {
        "": [3, 2, 1],
        "include_deleted=true": [4, 3, 2, 1],
        "include_deleted=1": [4, 3, 2, 1],
        "include_deleted=0": [3, 2, 1],
        "status=deleted": [],
        "status=deleted&includeDeleted=on": [4],
        "status=done": [2],
        "status=bogus": [3, 2, 1],
        "target=span": [1],
        "targetType=TRACE": [3, 2],
        "target_type=both": [3, 2, 1],
        "trace_id=t-a": [2, 1],
        "traceId=%20t-a%20": [2, 1],
        "trace_id=77": [3],
        "trace_id=%20%20": [3, 2, 1],
        "span_id=5": [1],
        "spanId=6": [],
        "label=good": [3, 1],
        "label=goo": [],
        "source=human": [3],
        "label=good&label=bad": [2],
        "projectId=p1": [1],
        "project_id=p2": [],
        "attrs=%7B%22project_id%22%3A%22p1%22%7D": [1],
        "attrs=%7B%22n%22%3A%225%22%7D": [2],
        "attrs=%7B%22s%22%3A%22x%22%2C%22n%22%3A5%7D": [2],
        "attrs=%7B%22n%22%3A6%7D": [],
        "attrs=%7B%22missing%22%3A1%7D": [],
        "attrs=notjson": [3, 2, 1],
        "unknown=1&label=good": [3, 1],
    }
    for query, want in cases.items():
        assert ids(listing(db, query)) == want, query
    typed = [
        ({"include_deleted": True}, [4, 3, 2, 1]),
        ({"include_deleted": False}, [3, 2, 1]),
        ({"status": "deleted", "include_deleted": True}, [4]),
        ({"status": "done"}, [2]),
        ({"target": "span"}, [1]),
        ({"trace_id": "t-a"}, [2, 1]),
        ({"trace_id": 77}, [3]),
        ({"span_id": 5}, [1]),
        ({"label": "good", "source": "human"}, [3]),
        ({"project_id": "p1"}, [1]),
        ({"attrs": {"s": "x", "n": 5}}, [2]),
        ({"attrs": {"n": 6}}, []),
    ]
    for query, want in typed:
        assert ids(db.annotations(**query)) == want, query
    assert a["attrs"] == {"project_id": "p1"} and b["status"] == "resolved" and c["status"] == "rejected"


def test_dataset_link_cases_and_filters(db):

    errors = [
        ({}, "missing dataset_id"),
        ({"dataset": "  ", "item_id": "i", "trace_id": 1}, "missing dataset_id"),
        ({"dataset_id": 5, "item_id": "i", "trace_id": 1}, "missing dataset_id"),
        ({"dataset_id": "d"}, "missing item_id"),
        ({"dataset_id": "d", "itemId": " "}, "missing item_id"),
        ({"dataset_id": "d", "item_id": "i"}, "missing trace_id"),
        ({"dataset_id": "d", "item_id": "i", "trace_id": [1]}, "missing trace_id"),
    ]
    for body, message in errors:
        with pytest.raises(BadRequestError) as err:
            db.create_dataset_link(body=body)
        assert (err.value.status, err.value.body) == (400, envelope(message)), body
    assert db.request_text("GET", "/v1/dataset-links") == EMPTY_PAGE

    made = [
        {"dataset_id": "d1", "item_id": "i1", "trace_id": "t1", "split": "train", "eval_run_id": "r1",
         "label": "gold", "projectId": "p"},
        {"dataset_id": "d1", "item_id": "i1", "trace_id": "t1", "split": "train", "eval_run_id": "r1",
         "label": "gold", "projectId": "p"},
        {"datasetId": "d2", "datasetItemId": "i2", "traceId": 9, "spanId": 3, "split": 5, "label": None,
         "snapshotId": 1, "attrs": {"k": "v"}},
    ]
    recs = [db.create_dataset_link(body=body) for body in made]
    assert [r["associationId"] for r in recs] == ["1", "2", "3"]
    assert {k: v for k, v in recs[0].items() if k not in ("associationId", "createdAtNs")} == {
        k: v for k, v in recs[1].items() if k not in ("associationId", "createdAtNs")}
    assert (recs[2]["split"], recs[2]["label"], recs[2]["snapshotId"]) == (None, None, None)

    cases = {
        "": [3, 2, 1],
        "dataset=d1": [2, 1],
        "datasetId=d2": [3],
        "dataset_id=d3": [],
        "item_id=i2": [3],
        "itemId=i1": [2, 1],
        "dataset_item_id=i1&datasetItemId=i2": [3],
        "trace_id=t1": [2, 1],
        "traceId=9": [3],
        "span_id=3": [3],
        "spanId=4": [],
        "eval_run_id=r1": [2, 1],
        "evalRunId=r2": [],
        "split=train": [2, 1],
        "split=5": [],
        "label=gold": [2, 1],
        "projectId=p": [2, 1],
        "attrs=%7B%22k%22%3A%22v%22%7D": [3],
        "limit=1": [3],
        "limit=1&cursor=1": [2],
    }
    for query, want in cases.items():
        for path in ("/v1/dataset-links", "/v1/dataset-associations"):
            assert ids(db.request("GET", f"{path}?{query}"), "associationId") == want, (path, query)
    typed = [
        ({"dataset_id": "d1"}, [2, 1]),
        ({"item_id": "i2"}, [3]),
        ({"trace_id": "t1"}, [2, 1]),
        ({"trace_id": 9, "span_id": 3}, [3]),
        ({"eval_run_id": "r1", "split": "train", "label": "gold"}, [2, 1]),
        ({"project_id": "p"}, [2, 1]),
        ({"attrs": {"k": "v"}}, [3]),
        ({"limit": 1, "cursor": 1}, [2]),
    ]
    for query, want in typed:
        assert ids(db.dataset_links(**query), "associationId") == want, query
    page = db.dataset_links(limit=2)
    assert (page["total"], page["pageCount"], page["nextCursor"]) == (3, 2, 2)


# ---------------------------------------------------------------- tenants


def test_tenant_isolation_route_by_route(db):
    own = {1: [], 2: []}
    for tenant in (1, 2):
        for i in range(2):
            own[tenant].append(db.create_annotation(100 + i, f"t{tenant}", tenant=tenant))
    untenanted = db.create_annotation(100, "none")
    for tenant in (1, 2):
        db.create_dataset_link("d", f"i{tenant}", 100, tenant=tenant)
    db.request("POST", "/v1/dataset-associations", {"dataset": "d", "item_id": "none", "trace_id": 100})

    # Listings: a tenant sees only its own records; no tenant sees all.
    assert ids(db.annotations(tenant=1)) == [2, 1]
    assert ids(db.annotations(tenant=2)) == [4, 3]
    assert ids(db.annotations(tenant=3)) == []
    assert ids(db.annotations(label="t2", tenant=1)) == []
    assert ids(db.annotations(trace_id=100, tenant=2)) == [3]
    assert ids(db.annotations()) == [5, 4, 3, 2, 1]
    for path in ("/v1/dataset-links", "/v1/dataset-associations"):
        assert [r["itemId"] for r in db.request("GET", path, tenant=1)["items"]] == ["i1"]
        assert [r["itemId"] for r in db.request("GET", path + "?dataset=d", tenant=2)["items"]] == ["i2"]
        assert db.request("GET", path, tenant=9)["items"] == []
        assert len(db.request("GET", path)["items"]) == 3
    assert [r["itemId"] for r in db.dataset_links(dataset_id="d", tenant=2)["items"]] == ["i2"]

    # Changes by the id of another tenant's record: not found, nothing changed.
    before = db.annotations(include_deleted=True)["items"]
    foreign = own[1][0]["annotationId"]
    for method, path, body in (("PATCH", f"/v1/annotations/{foreign}", '{"label":"stolen"}'),
                               ("POST", f"/v1/annotations/{foreign}/status", '{"status":"resolved"}'),
                               ("DELETE", f"/v1/annotations/{foreign}", "")):
        assert failure(db, method, path, body, 2, error=NotFoundError) == (
            404, '{"error":"annotation not found"}'), (method, path)
    for change in (lambda: db.update_annotation(foreign, label="stolen", tenant=2),
                   lambda: db.set_annotation_status(foreign, "resolved", tenant=2),
                   lambda: db.delete_annotation(foreign, tenant=2)):
        with pytest.raises(NotFoundError) as err:
            change()
        assert (err.value.status, err.value.body) == (404, '{"error":"annotation not found"}')
    # A record without a tenant belongs to no tenant either.
    with pytest.raises(NotFoundError):
        db.update_annotation(untenanted["annotationId"], tenant=1)
    assert db.annotations(include_deleted=True)["items"] == before

    # The owner and a request without a tenant may change it.
    assert db.update_annotation(foreign, label="mine", tenant=1)["label"] == "mine"
    assert db.set_annotation_status(foreign, "done")["status"] == "resolved"
    assert db.delete_annotation(foreign, tenant=1)["status"] == "deleted"
    assert ids(db.annotations(tenant=1)) == [2]
    assert db.annotations(include_deleted=True, tenant=1)["items"][1]["tenantId"] == "1"
