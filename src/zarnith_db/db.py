"""The Python facade over the native engine: one :class:`ZarnithDB` per data
directory, typed methods for the routes, Python values in and out, and the
exceptions of :mod:`zarnith_db.errors` instead of status texts.

Each route method is a thin wrapper over :meth:`ZarnithDB._call`; a new
route needs one method that builds its path and body. The analytics and
metadata route methods live in their own modules and are mixed in.
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union
from urllib.parse import urlencode

from zarnith_db import _native
from zarnith_db._types import Body, IdLike, JsonObject, TenantLike, compact_json
from zarnith_db.errors import from_native_error
from zarnith_db.ids import id_of
from zarnith_db.routes_analytics import AnalyticsRoutes
from zarnith_db.routes_metadata import MetadataRoutes
from zarnith_db.runtime import ZarnithRuntime

__all__ = ["ZarnithDB", "JsonObject", "IdLike", "TenantLike"]


def _tenant_text(tenant: TenantLike) -> Optional[str]:
    if tenant is None or isinstance(tenant, str):
        return tenant
    if isinstance(tenant, bool) or not isinstance(tenant, int):
        raise TypeError(f"a tenant is an int, a str or None, not {type(tenant).__name__}")
    return str(tenant)


def _body_text(body: Body) -> Union[str, bytes]:
    if body is None:
        return ""
    if isinstance(body, (str, bytes)):
        return body  # bytes go to the engine unchanged, even when not UTF-8
    return compact_json(body)


def _answer(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return text  # the few answers that are not JSON are returned as text


class ZarnithDB(AnalyticsRoutes, MetadataRoutes):
    """An open data directory.

    ``ZarnithDB(path)`` creates the directory if needed and opens it; several
    threads may call one instance at once, and several processes may open
    one directory. Use it as a context manager, or call :meth:`close`.
    Every method takes an optional keyword ``tenant``: writes are stamped
    with it and reads see only its data (without one, reads see everything).
    Failures raise :class:`zarnith_db.ZarnithError` subclasses.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self._path = os.fspath(path)
        try:
            self._native = _native.NativeZarnithDB(self._path)
        except RuntimeError as exc:  # the aborted-call error included
            raise from_native_error(exc) from None
        ZarnithRuntime._register(self)

    # ---- life cycle

    @property
    def path(self) -> str:
        """The data directory as passed to the constructor."""
        return self._path

    @property
    def native(self) -> _native.NativeZarnithDB:
        """The native handle, for callers that need the raw route API."""
        return self._native

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        try:
            self._native.ensure_open()
        except RuntimeError:
            return True
        return False

    def close(self) -> None:
        """Flushes recent writes into a segment and closes the handle.
        Closing twice is harmless; every other method then raises
        :class:`zarnith_db.DatabaseClosedError`."""
        try:
            self._native.close()
        except RuntimeError as exc:
            raise from_native_error(exc) from None
        finally:
            if self.closed:  # also when the final flush was aborted
                ZarnithRuntime._unregister(self)

    def flush(self) -> None:
        """Writes the rows held in memory into a new segment file (they are
        already durable in the write-ahead log). A flush that cannot write
        raises :class:`zarnith_db.ZarnithError` ("Zarnith flush failed: ...")
        and keeps the rows in memory and in the log; one that cannot take the
        process lock raises :class:`zarnith_db.AbortedCallError`."""
        try:
            self._native.flush()
        except RuntimeError as exc:
            raise from_native_error(exc) from None

    def __enter__(self) -> "ZarnithDB":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"ZarnithDB({self._path!r}{', closed' if self.closed else ''})"

    # ---- generic requests

    def request_text(self, method: str, path: Union[str, bytes], body: Body = None, *,
                     tenant: TenantLike = None) -> str:
        """Sends one request to the route API and returns the answer's text
        unchanged (what a web layer would forward). ``body`` is JSON text,
        bytes, or a value that is serialised as JSON; a path or body given
        as bytes reaches the engine byte for byte."""
        try:
            return self._native.route_json(method, path, _body_text(body), _tenant_text(tenant))
        except RuntimeError as exc:
            raise from_native_error(exc) from None

    def request(self, method: str, path: Union[str, bytes], body: Body = None, *,
                tenant: TenantLike = None) -> Any:
        """Sends one request to the route API and returns the parsed answer,
        for routes without a method of their own, e.g.
        ``db.request("GET", "/v1/sessions?limit=5")``."""
        return _answer(self.request_text(method, path, body, tenant=tenant))

    def _call(self, method: str, path: str, body: Body = None, tenant: TenantLike = None,
              query: Optional[Mapping[str, Any]] = None) -> Any:
        if query:
            pairs = [(k, v if isinstance(v, str) else compact_json(v))
                     for k, v in query.items() if v is not None]
            if pairs:
                path = f"{path}?{urlencode(pairs)}"
        return self.request(method, path, body, tenant=tenant)

    def lock_metrics(self) -> JsonObject:
        """The counters of this handle's process lock manager: acquisitions,
        waits ("wait_count", "wait_ms", "active_wait_count"), timeouts, stale
        locks cleared and reader pins."""
        try:
            value: JsonObject = json.loads(self._native.lock_metrics_json())
        except RuntimeError as exc:
            raise from_native_error(exc) from None
        return value

    def health(self) -> bool:
        """True when the store answers its health route."""
        return bool(self._call("GET", "/v1/healthz").get("ok", False))

    # ---- ingest

    def ingest(self, events: Iterable[Mapping[str, Any]], *, tenant: TenantLike = None) -> int:
        """Stores span events (dicts of the wire batch: "trace_id",
        "span_id", "ext_span_id", "seq", "event_type", "ts" and the span
        fields) durably; returns how many were ingested."""
        body = events if isinstance(events, Sequence) else list(events)
        answer: JsonObject = self._call("POST", "/v1/ingest", body, tenant)
        return int(answer["ingested"])

    def ingest_otlp(self, export: Union[Mapping[str, Any], str, bytes], *, tenant: TenantLike = None) -> None:
        """Stores an OTLP/JSON trace export ({"resourceSpans": [...]}), as an
        OpenTelemetry exporter writes it; each span becomes a start and an
        end event. Sending the same spans again changes nothing."""
        self._call("POST", "/v1/traces", export, tenant)

    # ---- reads

    def traces(self, *, tenant: TenantLike = None) -> List[JsonObject]:
        """One summary per trace: ids, span and error counts, token totals,
        duration."""
        result: List[JsonObject] = self._call("GET", "/v1/traces", tenant=tenant)
        return result

    def trace(self, trace_id: IdLike, *, tenant: TenantLike = None) -> JsonObject:
        """One trace: {"summary": {...}, "spans": [...]} with the spans in
        tree order, each with its depth, parent and log events. Raises
        :class:`zarnith_db.NotFoundError` for an unknown trace."""
        result: JsonObject = self._call("GET", f"/v1/traces/{id_of(trace_id)}", tenant=tenant)
        return result

    def steps(self, trace_id: IdLike, *, tenant: TenantLike = None) -> List[JsonObject]:
        """The steps of a trace, each with its input and output text."""
        result: List[JsonObject] = self._call("GET", f"/v1/traces/{id_of(trace_id)}/steps", tenant=tenant)
        return result

    def span(self, trace_id: IdLike, span_id: IdLike, *, tenant: TenantLike = None) -> JsonObject:
        """One span with its texts, token counters, attributes and log
        events."""
        path = f"/v1/traces/{id_of(trace_id)}/spans/{id_of(span_id)}"
        result: JsonObject = self._call("GET", path, tenant=tenant)
        return result

    def sessions(self, *, limit: Optional[int] = None, cursor: Optional[int] = None,
                 filter: Optional[str] = None, attrs: Optional[Mapping[str, Any]] = None,
                 tenant: TenantLike = None, **conditions: str) -> JsonObject:
        """A page of sessions: {"items": [...], "nextCursor": ..., "total": n}.
        ``filter`` keeps sessions whose id or title contains it; ``attrs``
        and keyword conditions (``project_id="p1"``) keep sessions with a
        span carrying those read-model attributes."""
        query: Dict[str, Any] = {"limit": limit, "cursor": cursor, "filter": filter, "attrs": attrs}
        query.update(conditions)
        result: JsonObject = self._call("GET", "/v1/sessions", tenant=tenant, query=query)
        return result

    def turns(self, session_id: IdLike, *, tenant: TenantLike = None) -> List[JsonObject]:
        """The traces of a session in order, one summary per turn; an unknown
        session has none."""
        result: List[JsonObject] = self._call("GET", f"/v1/sessions/{id_of(session_id)}/turns", tenant=tenant)
        return result

    def search(self, text: Optional[str] = None, *, k: Optional[int] = None,
               filter: Optional[Mapping[str, Any]] = None, vector: Optional[Sequence[float]] = None,
               tenant: TenantLike = None) -> List[JsonObject]:
        """Spans ranked by full-text relevance to ``text`` (Chinese included),
        best first, at most ``k``; ``filter`` narrows by fields and
        attributes ({"model": ..., "project_id": ..., "time_from": ...}).
        With ``vector`` alone the search ranks spans by similarity to it
        (see :meth:`embed`); with both ``text`` and ``vector`` the two
        rankings are fused by reciprocal rank."""
        body: Dict[str, Any] = {"text": text, "k": k, "filter": filter, "vector": vector}
        result: List[JsonObject] = self._call(
            "POST", "/v1/search", {key: v for key, v in body.items() if v is not None}, tenant)
        return result

    def embed(self, items: Iterable[Mapping[str, Any]], *, tenant: TenantLike = None) -> int:
        """Attaches embedding vectors to existing spans and returns how many
        were stored, once they are durable. Each item is {"trace_id",
        "span_id", "vector": [floats]} (ids as the other methods take them);
        the first vector fixes the dimension of the store for good. Embedding
        a span again replaces its vector. Raises
        :class:`zarnith_db.BadRequestError` for a wrong dimension, a value
        that is not finite or more than 10,000 items, and
        :class:`zarnith_db.NotFoundError` for a span that does not exist."""
        result: JsonObject = self._call("POST", "/v1/embeddings", list(items), tenant)
        return int(result["embedded"])

    def trace_search(self, query: Optional[Mapping[str, Any]] = None, *, tenant: TenantLike = None,
                     **conditions: Any) -> JsonObject:
        """Spans matching field, attribute and text conditions, sorted and
        paged: {"items": [...], "total": n, "cursor": c, "limit": l,
        "readPlan": {...}}. Conditions come as a dict, as keywords, or both
        (``db.trace_search(model="gpt-4o", limit=10)``)."""
        body: Dict[str, Any] = dict(query or {})
        body.update(conditions)
        result: JsonObject = self._call("POST", "/v1/trace-search", body, tenant)
        return result
