"""Facade methods of the metadata routes: annotations of traces and spans,
and links from traces to dataset items."""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional

from zarnith_db._types import IdLike, JsonObject, RouteCaller, TenantLike, members

__all__ = ["MetadataRoutes"]


def _page_query(cursor: Optional[int], limit: Optional[int], attrs: Optional[Mapping[str, Any]],
                conditions: Mapping[str, Any], **named: Any) -> Dict[str, Any]:
    query: Dict[str, Any] = dict(named)
    query.update({"cursor": cursor, "limit": limit, "attrs": attrs})
    query.update(conditions)
    return query


class MetadataRoutes(RouteCaller):
    """Route methods mixed into :class:`zarnith_db.ZarnithDB`.

    Records come back as the route writes them: ids and times as decimal
    text ("annotationId", "traceId", "createdAtNs" ...), attributes as a
    dict. The create and change methods take the main members as arguments
    (None: not sent) and any other member, aliases and explicit nulls
    included, in ``body``.
    """

    def create_annotation(self, trace_id: Optional[IdLike] = None, label: Optional[str] = None, *,
                          span_id: Optional[IdLike] = None, target: Optional[str] = None,
                          status: Optional[str] = None, score: Optional[int] = None,
                          reason: Optional[str] = None, source: Optional[str] = None,
                          reviewer: Optional[str] = None, attrs: Optional[Mapping[str, Any]] = None,
                          body: Optional[Mapping[str, Any]] = None, tenant: TenantLike = None) -> JsonObject:
        """Annotates a trace, or a span of it, with a label; returns the
        stored record. ``target`` is "trace" or "span" (default: span when
        ``span_id`` is given); ``status`` one of "active", "resolved",
        "rejected", "deleted" (and their synonyms). Raises
        :class:`zarnith_db.BadRequestError` without trace id or label."""
        request = members(body, trace_id=trace_id, label=label, span_id=span_id, target=target, status=status,
                          score=score, reason=reason, source=source, reviewer=reviewer, attrs=attrs)
        result: JsonObject = self._call("POST", "/v1/annotations", request, tenant)
        return result

    def annotations(self, *, trace_id: Optional[IdLike] = None, span_id: Optional[IdLike] = None,
                    label: Optional[str] = None, source: Optional[str] = None, status: Optional[str] = None,
                    target: Optional[str] = None, include_deleted: Optional[bool] = None,
                    attrs: Optional[Mapping[str, Any]] = None, cursor: Optional[int] = None,
                    limit: Optional[int] = None, tenant: TenantLike = None, **conditions: str) -> JsonObject:
        """A page of annotations, newest first: {"items": [...], "count",
        "total", "pageCount", "nextCursor", "metadataIndex"}. Deleted ones
        are listed only with ``include_deleted``; ``attrs`` and keyword
        conditions (``project_id="p1"``) match attributes."""
        query = _page_query(cursor, limit, attrs, conditions, trace_id=trace_id, span_id=span_id, label=label,
                            source=source, status=status, target=target, include_deleted=include_deleted)
        result: JsonObject = self._call("GET", "/v1/annotations", tenant=tenant, query=query)
        return result

    def update_annotation(self, annotation_id: IdLike, *, label: Optional[str] = None,
                          score: Optional[int] = None, reason: Optional[str] = None,
                          source: Optional[str] = None, status: Optional[str] = None,
                          reviewer: Optional[str] = None, attrs: Optional[Mapping[str, Any]] = None,
                          replace_attrs: bool = False, body: Optional[Mapping[str, Any]] = None,
                          tenant: TenantLike = None) -> JsonObject:
        """Changes the given members of an annotation and returns the record.
        ``attrs`` are merged in, or replace all attributes with
        ``replace_attrs``; to clear the score, reason, source or reviewer
        put None under its name in ``body``. Raises
        :class:`zarnith_db.NotFoundError` for an unknown id (another
        tenant's included)."""
        request = members(body, label=label, score=score, reason=reason, source=source, status=status,
                          reviewer=reviewer, attrs=attrs, replaceAttrs=replace_attrs or None)
        result: JsonObject = self._call("PATCH", f"/v1/annotations/{annotation_id}", request, tenant)
        return result

    def set_annotation_status(self, annotation_id: IdLike, status: str, *, reviewer: Optional[str] = None,
                              reason: Optional[str] = None, tenant: TenantLike = None) -> JsonObject:
        """Sets an annotation's status ("active", "resolved", "rejected",
        "deleted"), optionally with the reviewer and reason; returns the
        record."""
        request = members(None, status=status, reviewer=reviewer, reason=reason)
        result: JsonObject = self._call("POST", f"/v1/annotations/{annotation_id}/status", request, tenant)
        return result

    def delete_annotation(self, annotation_id: IdLike, *, reviewer: Optional[str] = None,
                          reason: Optional[str] = None, tenant: TenantLike = None) -> JsonObject:
        """Marks an annotation deleted (it stays listable with
        ``include_deleted``); the reviewer and reason are set to the given
        values or cleared. Returns the record."""
        request = members(None, reviewer=reviewer, reason=reason)
        result: JsonObject = self._call("DELETE", f"/v1/annotations/{annotation_id}", request, tenant)
        return result

    def create_dataset_link(self, dataset_id: Optional[str] = None, item_id: Optional[str] = None,
                            trace_id: Optional[IdLike] = None, *, span_id: Optional[IdLike] = None,
                            snapshot_id: Optional[str] = None, snapshot_hash: Optional[str] = None,
                            eval_run_id: Optional[str] = None, split: Optional[str] = None,
                            label: Optional[str] = None, score: Optional[int] = None,
                            attrs: Optional[Mapping[str, Any]] = None, body: Optional[Mapping[str, Any]] = None,
                            tenant: TenantLike = None) -> JsonObject:
        """Links a trace (or span) to a dataset item; returns the stored
        record. Linking twice stores two records. Raises
        :class:`zarnith_db.BadRequestError` without dataset, item or trace
        id."""
        request = members(body, dataset_id=dataset_id, item_id=item_id, trace_id=trace_id, span_id=span_id,
                          snapshot_id=snapshot_id, snapshot_hash=snapshot_hash, eval_run_id=eval_run_id,
                          split=split, label=label, score=score, attrs=attrs)
        result: JsonObject = self._call("POST", "/v1/dataset-links", request, tenant)
        return result

    def dataset_links(self, *, dataset_id: Optional[str] = None, item_id: Optional[str] = None,
                      trace_id: Optional[IdLike] = None, span_id: Optional[IdLike] = None,
                      eval_run_id: Optional[str] = None, split: Optional[str] = None, label: Optional[str] = None,
                      attrs: Optional[Mapping[str, Any]] = None, cursor: Optional[int] = None,
                      limit: Optional[int] = None, tenant: TenantLike = None, **conditions: str) -> JsonObject:
        """A page of dataset links, newest first, in the page shape of
        :meth:`annotations`."""
        query = _page_query(cursor, limit, attrs, conditions, dataset_id=dataset_id, item_id=item_id,
                            trace_id=trace_id, span_id=span_id, eval_run_id=eval_run_id, split=split, label=label)
        result: JsonObject = self._call("GET", "/v1/dataset-links", tenant=tenant, query=query)
        return result
