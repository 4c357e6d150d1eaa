"""Small helpers shared by the analytics route tests: events, calls, the id
rule and independent reference computations over the events a test wrote."""

import json

import pytest

BASE_TS = 1_700_000_000_000_000_000
MASK = (1 << 64) - 1


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & MASK
    return h


def ev(trace, span, event_type=1, seq=1, ts=0, **fields):
    event = {
        "trace_id": trace,
        "span_id": span,
        "ext_span_id": f"{trace}:{span}:{seq}:{event_type}",
        "seq": seq,
        "event_type": event_type,
        "ts": BASE_TS + ts,
    }
    event.update(fields)
    return event


def call(db, method, path, body="", tenant=None):
    return json.loads(db.route_json(method, path, body, tenant))


def post(db, path, body, tenant=None):
    text = body if isinstance(body, str) else json.dumps(body)
    return call(db, "POST", path, text, tenant)


def fail(db, method, path, body="", tenant=None):
    """The status and body of a failed request."""
    with pytest.raises(RuntimeError) as err:
        db.route_json(method, path, body, tenant)
    msg = str(err.value)
    prefix = "Zarnith request failed: status="
    assert msg.startswith(prefix), msg
    status, _, body = msg[len(prefix):].partition(" body=")
    return int(status), body
