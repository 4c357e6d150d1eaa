"""The SQLite baseline: what a Python developer would build instead.

One events table (one row per span event, the read-model attributes as
columns, the rest of the attributes as JSON), indexes on the trace and the
session, one index per attribute the filter queries lead with, and an FTS5
table over the same span text the store indexes. WAL journal with
`synchronous=FULL`, one transaction per batch, so every acknowledged batch is
durable as it is in the store.
"""

import json
import sqlite3

from workload import indexed_text

SCHEMA = """
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  trace_id INTEGER NOT NULL, span_id INTEGER NOT NULL, parent_span_id INTEGER,
  session_id INTEGER, seq INTEGER, event_type INTEGER, ts INTEGER,
  span_name TEXT, agent_name TEXT, tool_name TEXT, model TEXT, input_text TEXT,
  status INTEGER, duration_ns INTEGER, input_tokens INTEGER, output_tokens INTEGER,
  cache_read_tokens INTEGER, cache_write_tokens INTEGER,
  project_id TEXT, loop_id TEXT, task_fingerprint TEXT, mode TEXT, skill TEXT,
  attrs TEXT);
CREATE INDEX IF NOT EXISTS events_trace ON events(trace_id, span_id);
CREATE INDEX IF NOT EXISTS events_session ON events(session_id);
CREATE INDEX IF NOT EXISTS events_project ON events(project_id);
CREATE INDEX IF NOT EXISTS events_loop ON events(loop_id);
CREATE INDEX IF NOT EXISTS events_task ON events(task_fingerprint);
CREATE INDEX IF NOT EXISTS events_skill ON events(skill);
CREATE VIRTUAL TABLE IF NOT EXISTS span_text USING fts5(body);
"""

INSERT_EVENT = "INSERT INTO events VALUES (" + ",".join("?" * 25) + ")"
INSERT_TEXT = "INSERT INTO span_text(rowid, body) VALUES (?, ?)"
READ_MODEL_KEYS = ("project_id", "loop_id", "task_fingerprint", "mode", "skill")


def connect(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    return conn


def create_schema(conn):
    conn.executescript(SCHEMA)


def _opt_int(value):
    return None if value is None else int(value)


def rows_for_batch(events, first_id):
    """(event rows, text rows) of one wire batch; ids count from first_id."""
    rows, texts = [], []
    for offset, ev in enumerate(events):
        row_id = first_id + offset
        attrs = ev.get("attrs") or {}
        rows.append((
            row_id, int(ev["trace_id"]), int(ev["span_id"]), _opt_int(ev.get("parent_span_id")),
            _opt_int(ev.get("session_id")), ev["seq"], ev["event_type"], ev["ts"],
            ev.get("span_name"), ev.get("agent_name"), ev.get("tool_name"), ev.get("model"),
            ev.get("input_text"), ev.get("status"), ev.get("duration_ns"),
            ev.get("input_tokens"), ev.get("output_tokens"), ev.get("cache_read_tokens"),
            ev.get("cache_write_tokens"), *(attrs.get(k) for k in READ_MODEL_KEYS),
            json.dumps({k: v for k, v in attrs.items() if k not in READ_MODEL_KEYS},
                       separators=(",", ":")) if attrs else None,
        ))
        text = indexed_text(ev)
        if text:
            texts.append((row_id, text))
    return rows, texts


def ingest_batch(conn, rows, texts):
    """One durable transaction holding a batch's events and their texts."""
    conn.execute("BEGIN")
    conn.executemany(INSERT_EVENT, rows)
    conn.executemany(INSERT_TEXT, texts)
    conn.execute("COMMIT")


def trace_rows(conn, trace_id):
    return conn.execute("SELECT * FROM events WHERE trace_id = ? ORDER BY span_id, seq",
                        (trace_id,)).fetchall()


def fts_query(terms):
    """Any of the terms (the store's ranking is disjunctive too)."""
    return " OR ".join('"' + t.replace('"', '""') + '"' for t in terms)


def search_top(conn, terms, k=10):
    """[(trace id, span id)] of the best k spans by FTS5 bm25()."""
    return conn.execute(
        "SELECT e.trace_id, e.span_id FROM (SELECT rowid, bm25(span_text) AS score "
        "FROM span_text WHERE span_text MATCH ? ORDER BY score LIMIT ?) f "
        "JOIN events e ON e.id = f.rowid ORDER BY f.score",
        (fts_query(terms), k)).fetchall()


def search_all_span_ids(conn, term):
    """Span ids of every span whose text FTS5 matches the term."""
    return {row[0] for row in conn.execute(
        "SELECT e.span_id FROM span_text JOIN events e ON e.id = span_text.rowid "
        "WHERE span_text MATCH ?", (fts_query([term]),))}


# Filtered span searches: (where clause over the start event `s`, joined end
# event `e` needed). Each takes its parameters in order.
FILTERS = {
    "project_model": ("s.project_id = ? AND s.model = ?", False),
    "loop": ("s.loop_id = ?", False),
    "project_errors": ("s.project_id = ? AND e.status = ?", True),
    "task_mode": ("s.task_fingerprint = ? AND s.mode = ?", False),
    "skill_tool": ("s.skill = ? AND s.tool_name = ?", False),
}


def trace_search(conn, kind, params, limit=50):
    """(total, first page of (trace id, span id)) of a filtered span search."""
    where, join_end = FILTERS[kind]
    source = "events s"
    if join_end:
        source += (" JOIN events e ON e.trace_id = s.trace_id AND e.span_id = s.span_id"
                   " AND e.event_type = 2")
    where = f"s.event_type = 1 AND {where}"
    total = conn.execute(f"SELECT COUNT(*) FROM {source} WHERE {where}", params).fetchone()[0]
    page = conn.execute(f"SELECT s.trace_id, s.span_id FROM {source} WHERE {where} "
                        f"ORDER BY s.trace_id, s.span_id LIMIT ?", (*params, limit)).fetchall()
    return total, page


LIST_TRACES = """
SELECT trace_id, COUNT(DISTINCT span_id), SUM(duration_ns), MAX(duration_ns),
       SUM(status IS NOT NULL AND status <> 0), SUM(input_tokens), SUM(output_tokens),
       SUM(cache_read_tokens), SUM(cache_write_tokens),
       COUNT(cache_read_tokens), COUNT(cache_write_tokens),
       COUNT(DISTINCT CASE WHEN model IS NOT NULL OR input_tokens > 0 OR output_tokens > 0
             OR cache_read_tokens IS NOT NULL OR cache_write_tokens IS NOT NULL
             THEN span_id END)
FROM events GROUP BY trace_id ORDER BY trace_id
"""


def list_traces(conn):
    return conn.execute(LIST_TRACES).fetchall()


LIST_SESSIONS = """
SELECT g.*, (SELECT agent_name FROM events x WHERE x.session_id = g.session_id
             AND x.agent_name IS NOT NULL ORDER BY x.id LIMIT 1) AS title
FROM (SELECT session_id, COUNT(DISTINCT trace_id) AS turns, SUM(input_tokens),
             SUM(output_tokens), SUM(cache_read_tokens), SUM(cache_write_tokens),
             COUNT(cache_read_tokens), COUNT(cache_write_tokens),
             SUM(status IS NOT NULL AND status <> 0), MIN(trace_id)
      FROM events WHERE session_id IS NOT NULL
      GROUP BY session_id ORDER BY session_id DESC LIMIT ? OFFSET ?) g
ORDER BY g.session_id DESC
"""


def list_sessions(conn, limit=50, offset=0):
    """(total sessions, the page of session rows), newest session id first."""
    total = conn.execute("SELECT COUNT(DISTINCT session_id) FROM events "
                         "WHERE session_id IS NOT NULL").fetchone()[0]
    return total, conn.execute(LIST_SESSIONS, (limit, offset)).fetchall()


# One row per span, folded from its events the way the harness writes them
# (names and attributes on the start event, counters on the end event), for
# the grouping queries. Built once before the reads, outside any timing.
SPANS_TABLE = """
CREATE TABLE IF NOT EXISTS spans AS
SELECT trace_id, span_id, MAX(model) AS model, MAX(project_id) AS project_id,
       MAX(status) AS status, MAX(duration_ns) AS duration_ns,
       MAX(input_tokens) AS input_tokens, MAX(output_tokens) AS output_tokens,
       COUNT(*) AS events,
       SUM(IFNULL(length(CAST(input_text AS BLOB)), 0)) AS text_bytes
FROM events GROUP BY trace_id, span_id
"""


def ensure_spans_table(conn):
    conn.execute(SPANS_TABLE)


AGGREGATE = """
SELECT model, project_id, COUNT(*), COUNT(DISTINCT trace_id), SUM(status <> 0), SUM(duration_ns),
       MAX(duration_ns), SUM(input_tokens), SUM(output_tokens)
FROM spans GROUP BY model, project_id ORDER BY 3 DESC LIMIT 50
"""


def aggregate(conn):
    return conn.execute(AGGREGATE).fetchall()


STORAGE_STATS = """
SELECT model, project_id, COUNT(DISTINCT trace_id), COUNT(*), SUM(events), SUM(text_bytes)
FROM spans GROUP BY model, project_id ORDER BY model, project_id
"""


def storage_stats(conn):
    return conn.execute(STORAGE_STATS).fetchall()
