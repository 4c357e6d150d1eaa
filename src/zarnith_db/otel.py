"""OpenTelemetry span exporter that writes finished spans straight into an
open :class:`zarnith_db.ZarnithDB`, in process: no collector, no network.

    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor
    from zarnith_db.otel import ZarnithSpanExporter

    provider = TracerProvider()
    provider.add_span_processor(BatchSpanProcessor(ZarnithSpanExporter(db)))
    trace.set_tracer_provider(provider)

Spans are mapped to the OTLP/JSON form of ``POST /v1/traces`` (hexadecimal
ids, integer span kinds and status codes, times as decimal text, typed
attribute values) and ingested in one request per exported batch. Needs the
``opentelemetry-sdk`` package (the ``otel`` extra of zarnith-db).
"""

from __future__ import annotations

import base64
import logging
import math
import threading
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from opentelemetry.sdk.trace import Event, ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from opentelemetry.trace import Link, SpanContext

from zarnith_db.db import TenantLike, ZarnithDB
from zarnith_db.errors import ZarnithError

__all__ = ["ZarnithSpanExporter", "spans_to_otlp", "span_to_otlp"]

_log = logging.getLogger(__name__)

JsonObject = Dict[str, Any]


def _any_value(value: Any) -> JsonObject:
    """An attribute value in OTLP/JSON's AnyValue form."""
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int):
        return {"intValue": str(value)}  # 64-bit integers are decimal text in OTLP/JSON
    if isinstance(value, float):
        if math.isfinite(value):
            return {"doubleValue": value}
        return {"doubleValue": "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")}
    if isinstance(value, str):
        return {"stringValue": value}
    if isinstance(value, (bytes, bytearray)):
        return {"bytesValue": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, Mapping):
        return {"kvlistValue": {"values": _attributes(value)}}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [_any_value(v) for v in value]}}
    return {"stringValue": str(value)}


def _attributes(attributes: Optional[Mapping[str, Any]]) -> List[JsonObject]:
    if not attributes:
        return []
    return [{"key": str(key), "value": _any_value(value)} for key, value in attributes.items()]


def _trace_hex(context: SpanContext) -> str:
    return format(context.trace_id, "032x")


def _span_hex(context: SpanContext) -> str:
    return format(context.span_id, "016x")


def _event(event: Event) -> JsonObject:
    return {"timeUnixNano": str(event.timestamp), "name": event.name, "attributes": _attributes(event.attributes)}


def _link(link: Link) -> JsonObject:
    return {"traceId": _trace_hex(link.context), "spanId": _span_hex(link.context),
            "attributes": _attributes(link.attributes)}


def span_to_otlp(span: ReadableSpan) -> JsonObject:
    """One finished span in OTLP/JSON form."""
    context = span.get_span_context()
    if context is None:
        raise ValueError(f"span {span.name!r} has no span context")
    out: JsonObject = {"traceId": _trace_hex(context), "spanId": _span_hex(context)}
    trace_state = context.trace_state.to_header() if context.trace_state else ""
    if trace_state:
        out["traceState"] = trace_state
    if span.parent is not None:
        out["parentSpanId"] = _span_hex(span.parent)
    out["flags"] = int(context.trace_flags)
    out["name"] = span.name
    out["kind"] = span.kind.value + 1  # OTLP numbers kinds from 1 (internal); the SDK from 0
    start = span.start_time or 0
    out["startTimeUnixNano"] = str(start)
    out["endTimeUnixNano"] = str(span.end_time if span.end_time is not None else start)
    out["attributes"] = _attributes(span.attributes)
    if span.events:
        out["events"] = [_event(e) for e in span.events]
    if span.links:
        out["links"] = [_link(link) for link in span.links]
    status: JsonObject = {"code": span.status.status_code.value}  # 0 unset, 1 ok, 2 error
    if span.status.description:
        status["message"] = span.status.description
    out["status"] = status
    return out


def spans_to_otlp(spans: Sequence[ReadableSpan]) -> JsonObject:
    """An OTLP/JSON trace export of ``spans``, grouped by resource and by
    instrumentation scope in the order they first appear."""
    resources: Dict[int, Tuple[Any, Dict[Tuple[str, str], List[JsonObject]]]] = {}
    scopes_of: Dict[Tuple[int, Tuple[str, str]], JsonObject] = {}
    for span in spans:
        resource = span.resource
        groups = resources.setdefault(id(resource), (resource, {}))[1]
        scope = span.instrumentation_scope
        scope_key = (scope.name, scope.version or "") if scope is not None else ("", "")
        if scope_key not in groups:
            groups[scope_key] = []
            scope_json: JsonObject = {"name": scope_key[0]}
            if scope_key[1]:
                scope_json["version"] = scope_key[1]
            scopes_of[(id(resource), scope_key)] = scope_json
        groups[scope_key].append(span_to_otlp(span))
    resource_spans = []
    for rid, (resource, groups) in resources.items():
        attrs = _attributes(resource.attributes) if resource is not None else []
        resource_spans.append({
            "resource": {"attributes": attrs},
            "scopeSpans": [{"scope": scopes_of[(rid, key)], "spans": group} for key, group in groups.items()],
        })
    return {"resourceSpans": resource_spans}


class ZarnithSpanExporter(SpanExporter):
    """Writes each exported batch of finished spans into ``db`` (optionally
    for ``tenant``). Safe to call from several threads; use it with
    ``BatchSpanProcessor`` (or ``SimpleSpanProcessor``). ``shutdown`` stops
    further exports but leaves ``db`` open: the caller owns it."""

    def __init__(self, db: ZarnithDB, *, tenant: TenantLike = None) -> None:
        self._db = db
        self._tenant = tenant
        self._mutex = threading.Lock()
        self._shut_down = False

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        with self._mutex:
            if self._shut_down:
                _log.warning("ZarnithSpanExporter is shut down; %d spans dropped", len(spans))
                return SpanExportResult.FAILURE
        if not spans:
            return SpanExportResult.SUCCESS
        try:
            self._db.ingest_otlp(spans_to_otlp(spans), tenant=self._tenant)
        except (ZarnithError, ValueError, TypeError) as exc:
            _log.error("ZarnithSpanExporter could not store %d spans: %s", len(spans), exc)
            return SpanExportResult.FAILURE
        return SpanExportResult.SUCCESS

    def shutdown(self) -> None:
        with self._mutex:
            self._shut_down = True

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        """Every export is durable when it returns, so there is nothing to
        wait for: always True."""
        return True
