"""The session list and turns answered from the session index kept event by
event equal the answers after a clean restart and after a crash (the index
rebuilt from the stored spans), over many sessions whose spans straddle
flushes and the memtable and move between sessions, titles and counters."""

import json
import os
import random

import zarnith_db
from conftest import ev, ingest, run_python

TENANTS = [None, "5"]
AGENTS = ["planner", "coder", "审阅者", ""]


def session_batches(seed, batches=16, per_batch=120):
    rng = random.Random(seed)
    seq = {}
    out = []
    for b in range(batches):
        batch = []
        for _ in range(per_batch):
            trace = f"t{rng.randrange(150)}"
            span = f"{trace}-s{rng.randrange(5)}"
            tenant = TENANTS[int(trace[1:]) % len(TENANTS)]  # a trace belongs to one tenant
            n = seq.get(span, 0) + 1
            seq[span] = n
            fields = {}
            if rng.random() < 0.7:
                fields["session_id"] = f"sess{rng.randrange(90)}"
            if rng.random() < 0.3:
                fields["agent_name"] = rng.choice(AGENTS)
            if rng.random() < 0.1:
                fields["external_session_id"] = f"ext{rng.randrange(6)}"
            if rng.random() < 0.5:
                fields["input_tokens"] = rng.randrange(1000)
            if rng.random() < 0.3:
                fields["output_tokens"] = rng.randrange(1000)
            if rng.random() < 0.15:
                fields["cache_read_tokens"] = rng.randrange(20)
            if rng.random() < 0.3:
                fields["model"] = "m"
            if rng.random() < 0.2:
                fields["status"] = rng.randrange(3)
            if rng.random() < 0.3:
                fields["attrs"] = {"project_id": rng.choice(["p1", "p2"])}
            batch.append((tenant, ev(trace, span, b * 1000 + len(batch), key=f"k-{span}", seq=n,
                                     event_type=1 if n == 1 else rng.choice([2, 3]), **fields)))
        out.append(batch)
    return out


def load(db, batches, flush_every=3):
    for i, batch in enumerate(batches):
        for tenant in TENANTS:
            events = [e for t, e in batch if t == tenant]
            if events:
                ingest(db, events, tenant=tenant)
        if i % flush_every == flush_every - 1 and i != len(batches) - 1:
            db.flush()  # the last batches stay in the memtable


def session_answers(db):
    out = {}
    for tenant in TENANTS + ["6"]:
        for query in ("limit=500", "limit=7&cursor=3", "limit=500&filter=plan", "limit=500&project_id=p1"):
            out[(tenant, query)] = json.loads(db.request_text("GET", "/v1/sessions?" + query, tenant=tenant))
        for s in range(0, 90, 9):
            path = f"/v1/sessions/sess{s}/turns"
            out[(tenant, path)] = json.loads(db.request_text("GET", path, tenant=tenant))
    return out


def test_session_answers_survive_restart_and_crash(tmp_path):
    batches = session_batches(3)
    live_dir = str(tmp_path / "live")
    db = zarnith_db.open(live_dir)
    load(db, batches)
    live = session_answers(db)
    db.close()
    # The comparison is over many non-empty sessions for each tenant.
    assert live[(None, "limit=500")]["total"] > 60 and live[("5", "limit=500")]["total"] > 40
    assert sum(1 for k, v in live.items() if "turns" in k[1] and v) > 10

    db = zarnith_db.open(live_dir)
    try:
        assert session_answers(db) == live
        # Events after the restart keep the rebuilt index current.
        tail = session_batches(4, batches=2)
        load(db, tail, flush_every=1)
        after = session_answers(db)
    finally:
        db.close()
    db = zarnith_db.open(live_dir)
    try:
        assert session_answers(db) == after
    finally:
        db.close()

    # A process that dies without flush or close: the next open rebuilds the
    # index from what the WAL and segments hold and answers the same.
    crash_dir = str(tmp_path / "crash")
    child = run_python(
        """
        import json, os, sys
        sys.path.insert(0, sys.argv[2])
        import zarnith_db
        from test_session_index_restart import load, session_batches, session_answers
        db = zarnith_db.open(sys.argv[1])
        load(db, session_batches(3))
        print(json.dumps([[list(k), v] for k, v in session_answers(db).items()]), flush=True)
        os._exit(0)
        """,
        crash_dir,
        os.path.dirname(os.path.abspath(__file__)),
    )
    crashed = {tuple(k): v for k, v in json.loads(child.stdout)}
    assert crashed == live
    db = zarnith_db.open(crash_dir)
    try:
        assert session_answers(db) == live
    finally:
        db.close()
