"""Exceptions of the Python facade.

Every failed call of :class:`zarnith_db.ZarnithDB` raises a
:class:`ZarnithError`. A route that answers with a status outside 200..299
raises :class:`BadRequestError` (400), :class:`NotFoundError` (404) or
:class:`ZarnithError` itself (any other status, 500 included), carrying the
status and the answer's body. A call that got no answer at all (a process
lock could not be taken, or the database is closed) raises
:class:`AbortedCallError`.
"""

from __future__ import annotations

import json
import re
from typing import Optional

from zarnith_db import _native

__all__ = [
    "ZarnithError",
    "BadRequestError",
    "NotFoundError",
    "AbortedCallError",
    "DatabaseClosedError",
    "from_native_error",
]


class ZarnithError(RuntimeError):
    """A call to the store failed.

    ``status`` is the route's status (None when there was no answer, as for
    an open that failed or an aborted call); ``body`` is the answer's text,
    usually ``{"error":"..."}``; ``message`` is the readable reason.
    """

    def __init__(self, message: str, status: Optional[int] = None, body: str = "") -> None:
        super().__init__(message if status is None else f"{message} (status {status})")
        self.message = message
        self.status = status
        self.body = body


class BadRequestError(ZarnithError):
    """The route rejected the request (status 400): a body that does not
    parse, a malformed id and the like."""


class NotFoundError(ZarnithError):
    """No such route, trace, span or other object (status 404)."""


class AbortedCallError(ZarnithError, _native.AbortedCallError):
    """The call was aborted before it had an answer: a process lock could
    not be taken (``db.lock_metrics()`` and ``ZarnithRuntime.health()['lock']``
    show the waits), or the database is closed. Nothing was written."""


class DatabaseClosedError(AbortedCallError):
    """The database was closed; open it again to go on."""


_REQUEST_FAILED = re.compile(r"\AZarnith request failed: status=(\d+) body=(.*)\Z", re.DOTALL)
_BY_STATUS = {400: BadRequestError, 404: NotFoundError}


def _envelope_message(body: str) -> str:
    try:
        value = json.loads(body)
    except ValueError:
        return body
    if isinstance(value, dict) and isinstance(value.get("error"), str):
        return str(value["error"])
    return body


def error_for_status(status: int, body: str) -> ZarnithError:
    """The exception for a route answer with a status outside 200..299."""
    cls = _BY_STATUS.get(status, ZarnithError)
    return cls(_envelope_message(body), status, body)


def from_native_error(exc: RuntimeError) -> ZarnithError:
    """Maps a runtime error of the native class onto the facade's exceptions."""
    text = str(exc)
    if isinstance(exc, _native.AbortedCallError):
        return AbortedCallError(text, None, text)
    if text == "ZarnithDB is closed":
        return DatabaseClosedError(text, None, text)
    matched = _REQUEST_FAILED.match(text)
    if matched is not None:
        return error_for_status(int(matched.group(1)), matched.group(2))
    return ZarnithError(text, None, text)
