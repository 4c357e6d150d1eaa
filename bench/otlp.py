"""Turns workload events into OTLP/JSON trace exports.

An exporter sends a span once it has ended, so `OtlpBatcher` keeps each
span's start event until its end event arrives and then emits one OTLP span
with both halves. Ids become the hexadecimal texts OTLP uses (the store reads
their low 64 bits, which are the workload's numbers). Free attributes have no
place in the subset of OTLP the store reads and are left out.
"""

import json


def _attr(key, value):
    if isinstance(value, int):
        return {"key": key, "value": {"intValue": str(value)}}
    return {"key": key, "value": {"stringValue": value}}


def otlp_span(start, end):
    """One OTLP span from a span's start and end events."""
    attrs = [_attr("session.id", start["session_id"]), _attr("input.value", start["input_text"])]
    for field, key in (("model", "gen_ai.request.model"), ("agent_name", "gen_ai.agent.name"),
                       ("tool_name", "gen_ai.tool.name")):
        if field in start:
            attrs.append(_attr(key, start[field]))
    for field, key in (("input_tokens", "gen_ai.usage.input_tokens"),
                       ("output_tokens", "gen_ai.usage.output_tokens"),
                       ("cache_read_tokens", "gen_ai.usage.cache_read.input_tokens"),
                       ("cache_write_tokens", "gen_ai.usage.cache_creation.input_tokens")):
        if field in end:
            attrs.append(_attr(key, end[field]))
    span = {
        "traceId": f"{int(start['trace_id']):032x}",
        "spanId": f"{int(start['span_id']):016x}",
        "name": start["span_name"],
        "startTimeUnixNano": str(start["ts"]),
        "endTimeUnixNano": str(end["ts"]),
        "status": {"code": 2 if end.get("status") else 1},
        "attributes": attrs,
    }
    if "parent_span_id" in start:
        span["parentSpanId"] = f"{int(start['parent_span_id']):016x}"
    return span


class OtlpBatcher:
    """Pairs start and end events across wire batches into OTLP bodies."""

    def __init__(self):
        self.open_spans = {}

    def body(self, events):
        """The export body of the spans that end within `events` (may be empty)."""
        spans = []
        for event in events:
            key = (event["trace_id"], event["span_id"])
            if event["event_type"] == 1:
                self.open_spans[key] = event
            elif key in self.open_spans:
                spans.append(otlp_span(self.open_spans.pop(key), event))
        if not spans:
            return None, 0
        doc = {"resourceSpans": [{
            "resource": {"attributes": [_attr("service.name", "bench-agent")]},
            "scopeSpans": [{"scope": {"name": "bench"}, "spans": spans}],
        }]}
        return json.dumps(doc, ensure_ascii=False, separators=(",", ":")), 2 * len(spans)
