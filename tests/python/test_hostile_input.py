"""Hostile input through the facade: malformed numbers, escaped surrogate
pairs, reader messages that carry backslashes and control characters,
64-bit totals at their limit, and ids that are not UTF-8. Every answer, a
failure included, must be JSON."""

import json
import random

import pytest

import zarnith_db
from zarnith_db import BadRequestError, NotFoundError, ZarnithError
from conftest import BASE_TS as T, U64_MAX as MAX, ev as event, failure, ingest


def route(db, method, path, body=""):
    """(status, body) of a request whose outcome is not known in advance; a
    failure must be a route answer carried by the exception."""
    try:
        return 200, db.request_text(method, path, body)
    except ZarnithError as err:
        assert err.status is not None, err
        return err.status, err.body


def refused(db, method, path, body="", error=BadRequestError):
    """(status, parsed body) of a request that must raise `error`; the body
    must be JSON."""
    status, text = failure(db, method, path, body, error=error)
    return status, json.loads(text)


def otlp_span(trace_id, span_id, attributes=(), **extra):
    span = {"traceId": trace_id, "spanId": span_id, "name": "s", "startTimeUnixNano": str(T),
            "endTimeUnixNano": str(T + 5), "attributes": list(attributes)}
    span.update(extra)
    return span


def otlp_body(*spans):
    return json.dumps({"resourceSpans": [{"scopeSpans": [{"spans": list(spans)}]}]})


def string_attr(key, value):
    return {"key": key, "value": {"stringValue": value}}


MALFORMED_NUMBER_BATCH = ('[{"trace_id":"p","span_id":"p.s","ts":1,"seq":1,"event_type":1,"ext_span_id":"p.s",'
                          '"attrs":{"c":1-2e+}}]')

# Reader failures: the body, the reader's message as clients read it (double
# quotes shown as apostrophes). The first four bodies used to answer a body
# that did not parse.
READER_ERRORS = [
    (r'["\q"]', "非法转义 \\Some('q')"),
    (b"[\x01]", "意外字符 '\\u{1}'"),
    (r'["\u12"]', "\\u 后非十六进制"),
    ("['a']", "意外字符 '\\''"),
    ('{"a":1 "b"}', "对象里期望 , 或 }，得到 Some(''')"),
    (b'["\\\x00"]', "非法转义 \\Some('\\0')"),
    (b"[\xff]", "意外字符 '\ufffd'"),
    (MALFORMED_NUMBER_BATCH, "非法数字 1-2e+"),
    ("[1.]", "非法数字 1."),
    ("[-]", "非法数字 -"),
    ("[01]", "非法数字 01"),
    ('{"resourceSpans":[1e]}', "非法数字 1e"),
]


@pytest.mark.parametrize("path", ["/v1/ingest", "/v1/traces", "/v1/trace-search"])
@pytest.mark.parametrize("body,message", READER_ERRORS)
def test_reader_failures_answer_400_with_a_json_body(db, path, body, message):
    assert refused(db, "POST", path, body) == (400, {"error": message})


def test_malformed_number_is_refused_and_every_view_stays_json(db):
    assert refused(db, "POST", "/v1/ingest", MALFORMED_NUMBER_BATCH) == (400, {"error": "非法数字 1-2e+"})
    for path in ["/v1/traces/p", "/v1/traces/p/steps", "/v1/traces/p/spans/p.s"]:
        status, body = refused(db, "GET", path, error=NotFoundError)
        assert status == 404 and "error" in body
    assert db.request_text("GET", "/v1/traces") == "[]"
    assert db.trace_search()["items"] == []

    # Numbers that follow the grammar are kept as written and read back.
    ingest(db, [event("p", "p.s", attrs={"c": -1.5e-3, "d": 0, "e": 12345678901234567890123})])
    span = db.span("p", "p.s")
    assert span["attrs"] == {"c": -1.5e-3, "d": 0, "e": 12345678901234567890123}
    assert db.trace("p")["summary"]["spanCount"] == 1
    assert len(db.steps("p")) == 1
    assert len(db.trace_search()["items"]) == 1


# Texts sent with escaped surrogate pairs (json.dumps writes only ASCII by
# default) and the character they must read back as.
SURROGATE_TEXTS = [
    ("rocket 🚀", "rocket 🚀"),
    ("😀😀 中文 𝄞", "😀😀 中文 𝄞"),
    ("\U0010ffff", "\U0010ffff"),
]


@pytest.mark.parametrize("sent,stored", SURROGATE_TEXTS)
def test_escaped_surrogate_pairs_decode_to_one_character(data_dir, sent, stored):
    db = zarnith_db.open(data_dir)
    ingest(db, [event("r", "r.s", input_text=sent, agent_name=sent, session_id=sent)])
    db.ingest_otlp(otlp_body(otlp_span(
        "0a", "0b", [string_attr("input.value", sent), string_attr("session.id", sent)])))
    db.flush()
    for trace, span in [("r", "r.s"), ("10", "11")]:
        detail = db.span(trace, span)
        assert detail == db.request("GET", f"/v1/traces/{trace}/spans/{span}")
        assert detail["input"] == stored
        assert detail["externalSessionId"] == stored
    # Both ingest formats hash the decoded character, so one session holds
    # both spans and a path spelling of it finds them.
    sessions = db.sessions()["items"]
    assert [s["externalSessionId"] for s in sessions] == [stored]
    assert sessions[0]["turnCount"] == 2
    turns = db.request("GET", "/v1/sessions/" + stored + "/turns")
    assert len(turns) == 2 and db.turns(stored) == turns
    db.close()


def test_lone_surrogates_in_texts_become_replacement_characters(db):
    body = ('[{"trace_id":"r","span_id":"r.s","ts":1,"seq":1,"event_type":1,"ext_span_id":"r.s",'
            r'"input_text":"a\ud800b\udc00","logs":["\ud83d"]}]')
    assert db.request("POST", "/v1/ingest", body) == {"ingested": 1}
    detail = db.span("r", "r.s")
    assert detail["input"] == "a\ufffdb\ufffd"
    assert [e["messages"] for e in detail["logEvents"]] == [["\ufffd"]]


# Without a tenant the session list comes from the session index, with one
# from the trace rollup.
@pytest.mark.parametrize("tenant", [None, "5"])
def test_64_bit_totals_saturate_in_every_summary(data_dir, tenant):
    db = zarnith_db.open(data_dir)
    counters = dict(input_tokens=MAX, output_tokens=MAX, cache_read_tokens=MAX, cache_write_tokens=MAX,
                    duration_ns=MAX, model="m", session_id="7")
    events = [event("w", f"w.{i}", **counters) for i in range(3)]

    def check():
        listing = db.traces(tenant=tenant)
        assert len(listing) == 1
        t = listing[0]
        assert (t["total_duration_ns"], t["max_duration_ns"]) == (MAX, MAX)
        assert (t["total_input_tokens"], t["total_output_tokens"]) == (MAX, MAX)
        assert (t["total_cache_read_tokens"], t["total_cache_write_tokens"]) == (MAX, MAX)
        summary = db.trace("w", tenant=tenant)["summary"]
        assert summary["durMs"] == MAX // 1_000_000
        assert (summary["totalCacheReadTokens"], summary["totalCacheWriteTokens"]) == (MAX, MAX)
        assert summary["spanCount"] == 3
        session = db.sessions(tenant=tenant)["items"][0]
        assert (session["inputTokens"], session["outputTokens"]) == (MAX, MAX)
        assert (session["totalCacheReadTokens"], session["totalCacheWriteTokens"]) == (MAX, MAX)
        [turn] = db.turns("7", tenant=tenant)
        assert (turn["inTok"], turn["outTok"], turn["durMs"]) == (MAX, MAX, MAX // 1_000_000)

    # From the memtable, from a segment, and after a reopen.
    ingest(db, events, tenant)
    check()
    db.flush()
    check()
    db.close()
    db = zarnith_db.open(data_dir)
    check()
    db.close()


def wire_with_id(member, raw):
    """A one-event wire batch whose `member` is the raw JSON string body `raw`."""
    e = event("t", "s")
    e[member] = "@"
    return json.dumps([e]).encode().replace(b'"@"', b'"' + raw + b'"')


# Ids that cannot be decoded exactly, and the message that refuses them.
BAD_ID_INGESTS = [
    ("/v1/ingest", wire_with_id("trace_id", b"x\xff"), "第0条缺/坏字段 trace_id"),
    ("/v1/ingest", wire_with_id("span_id", b"\xed\xa0\x80"), "第0条缺/坏字段 span_id"),
    ("/v1/ingest", wire_with_id("parent_span_id", b"p\xc3("), "第0条缺/坏字段 parent_span_id"),
    ("/v1/ingest", wire_with_id("session_id", rb"\ud800"), "第0条缺/坏字段 session_id"),
    ("/v1/ingest", wire_with_id("ext_span_id", b"e\xfe"), "第0条缺/坏字段 ext_span_id"),
    ("/v1/ingest", wire_with_id("external_trace_id", b"\xc0\xaf"), "第0条缺/坏字段 external_trace_id"),
    ("/v1/traces", otlp_body(otlp_span("@", "01")).encode().replace(b'"@"', b'"ab\xff"'),
     "span 的 traceId 不是合法 UTF-8"),
    ("/v1/traces", otlp_body(otlp_span("ab\udcff", "01")), "span 的 traceId 不是合法 UTF-8"),
    ("/v1/traces", otlp_body(otlp_span("ab", "\ud800")), "span 的 spanId 不是合法 UTF-8"),
    ("/v1/traces", otlp_body(otlp_span("ab", "01", parentSpanId="\udc00")), "span 的 parentSpanId 不是合法 UTF-8"),
    ("/v1/traces", otlp_body(otlp_span("ab", "01", [string_attr("session.id", "s\ud83d")])),
     "span 的 session.id 不是合法 UTF-8"),
    ("/v1/traces", otlp_body(otlp_span("ab", "01", [
        {"key": "gen_ai.conversation.id", "value": {"intValue": "7", "stringValue": "\udc00"}}])),
     "span 的 gen_ai.conversation.id 不是合法 UTF-8"),
]


@pytest.mark.parametrize("path,body,message", BAD_ID_INGESTS)
def test_ids_that_are_not_utf8_are_refused_at_ingest(db, path, body, message):
    assert refused(db, "POST", path, body) == (400, {"error": message})
    assert db.request_text("GET", "/v1/traces") == "[]"


@pytest.mark.parametrize("path,message", [
    (b"/v1/traces/x\xff", "bad trace id"),
    (b"/v1/traces/x\xff/steps", "bad trace id"),
    (b"/v1/traces/t/spans/\xc3", "bad id"),
    (b"/v1/traces/\xed\xa0\x80/spans/s", "bad id"),
    (b"/v1/sessions/\xf4\x90\x80\x80/turns", "bad session id"),
])
def test_path_ids_that_are_not_utf8_answer_400(db, path, message):
    assert refused(db, "GET", path) == (400, {"error": message})


def test_texts_keep_the_lossy_reading_and_ids_with_replacement_characters_work(db):
    raw = json.dumps([event("t\ufffd", "s", input_text="@", model="@", logs=["@"])]).encode()
    raw = raw.replace(b'"@"', b'"in\xffput"')
    assert db.request("POST", "/v1/ingest", raw) == {"ingested": 1}
    detail = db.span("t\ufffd", "s")
    assert detail == db.request("GET", "/v1/traces/t\ufffd/spans/s")
    assert (detail["input"], detail["model"]) == ("in\ufffdput", "in\ufffdput")
    assert detail["externalTraceId"] == "t\ufffd"
    assert [e["messages"] for e in detail["logEvents"]] == [["in\ufffdput"]]


def hostile_bodies(seed=7, count=400):
    """Valid batches with bytes flipped, cut or inserted, and raw junk."""
    rng = random.Random(seed)
    base = json.dumps([event("h", "h.1", input_text="x\\y \"q\" 🚀", attrs={"n": [1, 2.5, -3e2], "s": "\\"},
                             logs=["a\tb"], session_id="s1")]).encode()
    alphabet = b'\\"\x00\x01\x1f\x7f\xff\xc3\xed{}[]:,.-+eE0123456789 \'\tnutf'
    bodies = []
    for _ in range(count):
        b = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(b))
            op = rng.randrange(3)
            if op == 0:
                b[i] = rng.choice(alphabet)
            elif op == 1:
                b.insert(i, rng.choice(alphabet))
            else:
                del b[i:i + rng.randint(1, 6)]
        bodies.append(bytes(b))
    bodies += [bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 30))) for _ in range(100)]
    return bodies


def test_every_answer_to_hostile_bodies_is_json(db):
    statuses = {}
    for body in hostile_bodies():
        for path in ["/v1/ingest", "/v1/traces", "/v1/trace-search", "/v1/search"]:
            status, text = route(db, "POST", path, body)
            statuses[status] = statuses.get(status, 0) + 1
            parsed = json.loads(text)
            if status != 200:
                assert set(parsed) == {"error"}, text
    assert statuses.get(400, 0) > 1000 and statuses.get(200, 0) > 0
    # What was accepted reads back as JSON on every view.
    listing = db.traces()
    assert listing
    for t in listing:
        trace = t["trace_id"]
        assert isinstance(db.trace(trace), dict)
        for step in db.steps(trace):
            assert isinstance(db.span(trace, step["id"]), dict)
    assert isinstance(db.trace_search(limit=500), dict)
    assert isinstance(db.sessions(), dict)
