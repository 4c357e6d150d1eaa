"""Type aliases shared by the facade's modules, and the two calls every
group of route methods builds on (:class:`zarnith_db.ZarnithDB` provides
them)."""

from __future__ import annotations

import json
from typing import Any, Dict, Mapping, Optional, Sequence, Union

JsonObject = Dict[str, Any]
"""A JSON object as Python reads it."""
IdLike = Union[int, str]
"""A trace, span or session id: the number, or the text id as ingested."""
TenantLike = Union[int, str, None]
"""A tenant: an unsigned 64-bit number (or its decimal text), or None."""
Body = Union[str, bytes, Mapping[str, Any], Sequence[Any], None]
"""A request body: JSON text, bytes, or a value serialised as JSON."""


def compact_json(value: Any) -> str:
    """``value`` as compact JSON text, non-ASCII characters kept."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def members(base: Optional[Mapping[str, Any]], **named: Any) -> Dict[str, Any]:
    """A request body: the members of ``base``, then every named member that
    is not None (a None argument means "not sent"; put an explicit null in
    ``base``)."""
    body: Dict[str, Any] = dict(base or {})
    body.update({key: value for key, value in named.items() if value is not None})
    return body


class RouteCaller:
    """The calls the route method groups are written against."""

    def _call(self, method: str, path: str, body: Body = None, tenant: TenantLike = None,
              query: Optional[Mapping[str, Any]] = None) -> Any:
        raise NotImplementedError

    def request_text(self, method: str, path: Union[str, bytes], body: Body = None, *,
                     tenant: TenantLike = None) -> str:
        raise NotImplementedError
