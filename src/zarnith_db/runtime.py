"""Process-wide view of the databases this process has open, for health
checks: ``ZarnithRuntime.health()['lock']`` sums the process lock counters of
every open :class:`zarnith_db.ZarnithDB`."""

from __future__ import annotations

import threading
import weakref
from typing import TYPE_CHECKING, Any, Dict, List

from zarnith_db.errors import ZarnithError

if TYPE_CHECKING:
    from zarnith_db.db import ZarnithDB

__all__ = ["ZarnithRuntime"]

_LOCK_COUNTERS = (
    "acquire_count", "try_acquire_count", "wait_count", "active_wait_count", "wait_ns", "timeout_count",
    "try_busy_count", "stale_lock_cleared_count", "reader_pin_count", "stale_reader_cleared_count",
)


class ZarnithRuntime:
    """The databases open in this process. Not instantiated: all methods
    are class methods."""

    _open: "weakref.WeakSet[ZarnithDB]" = weakref.WeakSet()
    _mutex = threading.Lock()

    @classmethod
    def _register(cls, db: "ZarnithDB") -> None:
        with cls._mutex:
            cls._open.add(db)

    @classmethod
    def _unregister(cls, db: "ZarnithDB") -> None:
        with cls._mutex:
            cls._open.discard(db)

    @classmethod
    def open_databases(cls) -> List["ZarnithDB"]:
        """The databases opened and not yet closed, in no particular order."""
        with cls._mutex:
            return list(cls._open)

    @classmethod
    def health(cls) -> Dict[str, Any]:
        """{"ok": bool, "databases": [{"path", "ok", "lock"}], "lock": {...}}.

        "lock" has the members of ``ZarnithDB.lock_metrics()``, summed over
        the open databases ("enabled" is true if any has a lock manager);
        with none open every counter is 0. "ok" is false when an open
        database does not answer its health route."""
        totals: Dict[str, Any] = {"enabled": False, **{name: 0 for name in _LOCK_COUNTERS}}
        databases: List[Dict[str, Any]] = []
        for db in cls.open_databases():
            try:
                metrics = db.lock_metrics()
                ok = db.health()
            except ZarnithError:
                if db.closed:
                    continue  # closed meanwhile
                metrics, ok = {}, False
            databases.append({"path": db.path, "ok": ok, "lock": metrics})
            totals["enabled"] = bool(totals["enabled"] or metrics.get("enabled", False))
            for name in _LOCK_COUNTERS:
                totals[name] += int(metrics.get(name, 0))
        lock: Dict[str, Any] = {}
        for name, value in totals.items():  # the members in the order of lock_metrics()
            lock[name] = value
            if name == "wait_ns":
                lock["wait_ms"] = value / 1_000_000
        return {"ok": all(d["ok"] for d in databases), "databases": databases, "lock": lock}
