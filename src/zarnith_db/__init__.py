"""zarnith-db: an embedded, durable store for the traces of AI-agent runs.

    import zarnith_db
    with zarnith_db.open("./traces") as db:
        db.ingest([...])
        print(db.traces())

:class:`ZarnithDB` is the facade over the native engine (``_native``);
:mod:`zarnith_db.otel` holds the OpenTelemetry span exporter.
"""

from __future__ import annotations

import os
from typing import Union

from zarnith_db import _native
from zarnith_db.db import IdLike, JsonObject, TenantLike, ZarnithDB
from zarnith_db.errors import (
    AbortedCallError,
    BadRequestError,
    DatabaseClosedError,
    NotFoundError,
    ZarnithError,
)
from zarnith_db.ids import fnv1a64, hex_id, id_of
from zarnith_db.runtime import ZarnithRuntime

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "_native",
    "open",
    "ZarnithDB",
    "ZarnithRuntime",
    "ZarnithError",
    "BadRequestError",
    "NotFoundError",
    "AbortedCallError",
    "DatabaseClosedError",
    "JsonObject",
    "IdLike",
    "TenantLike",
    "fnv1a64",
    "id_of",
    "hex_id",
]


def open(path: Union[str, "os.PathLike[str]"]) -> ZarnithDB:  # noqa: A001 - the package's own open
    """Opens (creating if needed) the data directory ``path``."""
    return ZarnithDB(path)
