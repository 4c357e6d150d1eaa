"""Facade methods of the analytics routes: aggregates and storage
statistics over a trace search, loops and tasks grouped by read-model
attributes, trajectories, trajectory groups, trace diffs and the metrics
text."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional, Sequence, Union
from urllib.parse import quote

from zarnith_db._types import IdLike, JsonObject, RouteCaller, TenantLike, members

__all__ = ["AnalyticsRoutes"]

GroupBy = Union[str, Sequence[str], None]


def _attr_query(cursor: Optional[int], limit: Optional[int], attrs: Optional[Mapping[str, Any]],
                conditions: Mapping[str, str]) -> Dict[str, Any]:
    query: Dict[str, Any] = {"cursor": cursor, "limit": limit, "attrs": attrs}
    query.update(conditions)
    return query


class AnalyticsRoutes(RouteCaller):
    """Route methods mixed into :class:`zarnith_db.ZarnithDB`."""

    def trace_aggregate(self, group_by: GroupBy = None, query: Optional[Mapping[str, Any]] = None, *,
                        limit: Optional[int] = None, tenant: TenantLike = None, **conditions: Any) -> JsonObject:
        """Counters per group of the spans a trace search selects:
        {"items": [{"key": {...}, "spanCount", "traceCount", "errorCount",
        "durationSumNs" (text), "durationMaxNs", token and cache counters}],
        "total", "groupBy", "scannedSpans", "readPlan"}. ``group_by`` is a
        comma-separated text or a list of fields ("model", "tool_name",
        "status", an attribute name ...); ``query`` and keyword conditions
        are those of :meth:`trace_search`. Groups come largest first, at most
        ``limit`` (default 50). Raises :class:`zarnith_db.BadRequestError`
        without a group-by field."""
        body = members(query, groupBy=group_by, limit=limit)
        body.update(conditions)
        result: JsonObject = self._call("POST", "/v1/trace-aggregate", body, tenant)
        return result

    def storage_stats(self, group_by: GroupBy = None, query: Optional[Mapping[str, Any]] = None, *,
                      tenant: TenantLike = None, **conditions: Any) -> JsonObject:
        """Estimated stored volume of the spans a trace search selects:
        {"total": {"key": {}, "traceCount", "spanCount", "eventCount",
        "estimatedBytes"}, "groups": [...], "groupBy", "scannedSpans",
        "readPlan"}; ``group_by`` (optional) splits it into groups in key
        order."""
        body = members(query, groupBy=group_by)
        body.update(conditions)
        result: JsonObject = self._call("POST", "/v1/storage-stats", body, tenant)
        return result

    def loops(self, *, cursor: Optional[int] = None, limit: Optional[int] = None,
              attrs: Optional[Mapping[str, Any]] = None, tenant: TenantLike = None,
              **conditions: str) -> JsonObject:
        """One summary per "loop_id" attribute value, most traces first:
        {"items": [{"loopId", "traceCount", "spanCount", ...}], "total",
        "cursor", "limit", "scannedSpans", "readPlan"}. ``attrs`` and keyword
        conditions (``project_id="p1"``) keep spans with those read-model
        attributes."""
        query = _attr_query(cursor, limit, attrs, conditions)
        result: JsonObject = self._call("GET", "/v1/loops", tenant=tenant, query=query)
        return result

    def loop(self, loop_id: str, *, attrs: Optional[Mapping[str, Any]] = None, tenant: TenantLike = None,
             **conditions: str) -> JsonObject:
        """One loop: {"summary": {...}, "traces": [trajectory], "spans":
        [...], "scannedSpans", "readPlan"}. Raises
        :class:`zarnith_db.NotFoundError` when no span has that loop id."""
        query = _attr_query(None, None, attrs, conditions)
        path = f"/v1/loops/{quote(loop_id, safe='')}"
        result: JsonObject = self._call("GET", path, tenant=tenant, query=query)
        return result

    def task_traces(self, task_id: str, *, cursor: Optional[int] = None, limit: Optional[int] = None,
                    attrs: Optional[Mapping[str, Any]] = None, tenant: TenantLike = None,
                    **conditions: str) -> JsonObject:
        """A page of the traces whose spans carry the "task_fingerprint"
        ``task_id``, each as {"summary": {...}, "steps": [...]}:
        {"items", "total", "cursor", "limit", "scannedSpans", "readPlan"}."""
        query = _attr_query(cursor, limit, attrs, conditions)
        path = f"/v1/tasks/{quote(task_id, safe='')}/traces"
        result: JsonObject = self._call("GET", path, tenant=tenant, query=query)
        return result

    def trace_trajectories(self, query: Optional[Mapping[str, Any]] = None, *, cursor: Optional[int] = None,
                           limit: Optional[int] = None, tenant: TenantLike = None,
                           **conditions: Any) -> JsonObject:
        """A page of the trajectories ({"summary", "steps"}) of the traces
        with spans matching a trace search, in trace id order: {"items",
        "total", "cursor", "limit", "scannedSpans", "readPlan"}."""
        body = members(query, cursor=cursor, limit=limit)
        body.update(conditions)
        result: JsonObject = self._call("POST", "/v1/trace-trajectories", body, tenant)
        return result

    def trajectory_groups(self, query: Optional[Mapping[str, Any]] = None, *, limit: Optional[int] = None,
                          sort: Optional[str] = None, tenant: TenantLike = None, **conditions: Any) -> JsonObject:
        """The matching traces grouped by trajectory signature, with trace,
        success and error counts, the first trace's steps and up to three
        example summaries: {"items", "total", "scannedSpans", "readPlan"}.
        ``sort="success"`` puts the groups with most successes first
        (default: most traces first)."""
        body = members(query, limit=limit, sort=sort)
        body.update(conditions)
        result: JsonObject = self._call("POST", "/v1/trajectory-groups", body, tenant)
        return result

    def trace_diff(self, left: IdLike, right: IdLike, *, include_steps: bool = True,
                   tenant: TenantLike = None) -> JsonObject:
        """Compares two traces step by step: {"sameSignature",
        "commonPrefix", "left", "right", "delta" (right minus left),
        "missingSteps", "extraSteps"}; without ``include_steps`` both sides
        are summaries only. Raises :class:`zarnith_db.NotFoundError` when a
        trace has no spans."""
        body: Dict[str, Any] = {"leftTraceId": left, "rightTraceId": right}
        if not include_steps:
            body["includeSteps"] = False
        result: JsonObject = self._call("POST", "/v1/traces/diff", body, tenant)
        return result

    def metrics(self) -> str:
        """This process's engine counters in the Prometheus text format (the
        HELP texts are Chinese); no tenant, no lock, no refresh from disk."""
        return self.request_text("GET", "/v1/metrics")
