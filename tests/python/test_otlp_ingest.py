"""OTLP/JSON trace exports as the standard OpenTelemetry JSON exporter writes
them (hex ids, times as decimal strings, intValue as strings) ingest through
POST /v1/traces and read back with names, models, tokens, texts, statuses and
parent links."""

import json

import pytest

from zarnith_db import BadRequestError

TRACE_HEX = "5b8efff798038103d269b633813fc60c"
ROOT, LLM, TOOL = "eee19b7ec3c1b174", "eee19b7ec3c1b173", "0a1b2c3d4e5f6071"
T0 = 1_700_000_000_000_000_000


def attr_str(key, value):
    return {"key": key, "value": {"stringValue": value}}


def attr_int(key, value):
    return {"key": key, "value": {"intValue": str(value)}}


def export():
    return {
        "resourceSpans": [{
            "resource": {"attributes": [attr_str("service.name", "travel-agent")]},
            "scopeSpans": [{
                "scope": {"name": "agent-sdk", "version": "1.2.0"},
                "spans": [
                    {
                        "traceId": TRACE_HEX, "spanId": ROOT, "name": "plan trip", "kind": 1,
                        "startTimeUnixNano": str(T0), "endTimeUnixNano": str(T0 + 9_000_000),
                        "attributes": [attr_str("gen_ai.agent.name", "planner"),
                                       attr_str("session.id", "sess-42"),
                                       attr_str("input.value", "Plan a trip to Kyoto")],
                        "status": {"code": 1},
                    },
                    {
                        "traceId": TRACE_HEX, "spanId": LLM, "parentSpanId": ROOT, "name": "chat gpt-4o",
                        "kind": 3, "startTimeUnixNano": str(T0 + 1_000_000),
                        "endTimeUnixNano": str(T0 + 4_000_000),
                        "attributes": [attr_str("gen_ai.request.model", "gpt-4o"),
                                       attr_int("gen_ai.usage.input_tokens", 120),
                                       attr_int("gen_ai.usage.output_tokens", 36),
                                       attr_int("gen_ai.usage.cache_read.input_tokens", 64)],
                        "events": [
                            {"timeUnixNano": str(T0 + 1_000_001), "name": "gen_ai.user.message",
                             "attributes": [attr_str("gen_ai.prompt",
                                                     json.dumps([{"role": "user", "content": "List temples"}]))]},
                            {"timeUnixNano": str(T0 + 3_999_999), "name": "gen_ai.choice",
                             "attributes": [attr_str("gen_ai.completion", "Kinkaku-ji and Ginkaku-ji")]},
                        ],
                        "status": {},
                    },
                    {
                        "traceId": TRACE_HEX, "spanId": TOOL, "parentSpanId": ROOT, "name": "search",
                        "kind": 1, "startTimeUnixNano": str(T0 + 5_000_000),
                        "endTimeUnixNano": str(T0 + 8_000_000),
                        "attributes": [attr_str("gen_ai.tool.name", "web_search")],
                        "status": {"code": 2, "message": "timeout"},
                    },
                ],
            }],
        }],
    }


def trace_id_of(db, tenant=None):
    return [t for t in db.traces(tenant=tenant) if t["external_trace_id"] == TRACE_HEX]


def test_export_reads_back(db):
    assert db.request_text("POST", "/v1/traces", export()) == '{"partialSuccess":{}}'
    (summary,) = trace_id_of(db)
    assert summary["trace_id"] == int(TRACE_HEX[-16:], 16)
    assert summary["span_count"] == 3
    assert summary["error_count"] == 1
    assert summary["total_input_tokens"] == 120
    assert summary["total_output_tokens"] == 36
    assert summary["total_cache_read_tokens"] == 64
    assert summary["total_duration_ns"] == 9_000_000 + 3_000_000 + 3_000_000

    trace = summary["trace_id"]
    detail = db.trace(trace)
    assert detail["summary"]["externalTraceId"] == TRACE_HEX
    assert detail["summary"]["status"] == "error"
    by_ext = {s["externalSpanId"]: s for s in detail["spans"]}
    assert set(by_ext) == {ROOT, LLM, TOOL}
    root, llm, tool = by_ext[ROOT], by_ext[LLM], by_ext[TOOL]
    assert root["parentId"] is None and root["agentName"] == "planner" and root["spanName"] == "plan trip"
    assert root["externalSessionId"] == "sess-42"
    for child in (llm, tool):
        assert child["parentId"] == root["id"] and child["depth"] == 1
    assert (llm["model"], llm["inTok"], llm["outTok"], llm["cacheReadTokens"]) == ("gpt-4o", 120, 36, 64)
    assert (llm["status"], tool["status"], tool["toolName"]) == ("ok", "error", "web_search")
    assert llm["durMs"] == 3

    def span_detail(span):
        return db.request_text("GET", f"/v1/traces/{trace}/spans/{span['id']}")

    root_text, llm_text = span_detail(root), span_detail(llm)
    assert "Plan a trip to Kyoto" in root_text
    # Texts of the LLM call come from its events; the chat message list is flattened.
    assert "List temples" in llm_text and "Kinkaku-ji and Ginkaku-ji" in llm_text
    assert '[{\\"role' not in llm_text


def test_same_export_twice_is_idempotent(db):
    db.ingest_otlp(export())
    db.flush()
    db.ingest_otlp(json.dumps(export()))
    (summary,) = trace_id_of(db)
    assert summary["span_count"] == 3


def test_tenant_stamped_on_every_record(db):
    db.ingest_otlp(export(), tenant=5)
    assert len(trace_id_of(db, "5")) == 1
    assert trace_id_of(db, "6") == []
    assert trace_id_of(db) == [] or trace_id_of(db)[0]["span_count"] == 3


@pytest.mark.parametrize("body,message", [
    ("", "空输入"),
    ("{}", "缺 resourceSpans"),
    ('{"resourceSpans":[{"scopeSpans":[{"spans":[{"spanId":"01"}]}]}]}', "span 缺 traceId"),
    ('{"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"01"}]}]}]}', "span 缺 spanId"),
])
def test_bad_exports_ingest_nothing(db, body, message):
    with pytest.raises(BadRequestError) as err:
        db.request("POST", "/v1/traces", body)
    assert (err.value.status, err.value.body) == (400, f'{{"error":"{message}"}}')
    assert db.traces() == []


def test_empty_resource_spans_is_accepted(db):
    assert db.request_text("POST", "/v1/traces", '{"resourceSpans":[]}') == '{"partialSuccess":{}}'
