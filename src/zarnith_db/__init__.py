"""zarnith-db: an embedded, durable store for the traces of AI-agent runs."""

from zarnith_db import _native

__all__ = ["_native"]
