"""Demo: open a data directory, ingest a small agent run, flush it to a
segment, list it, open the trace, search it and show the files on disk.

    python -m zarnith_db.demo ./zarnith-demo-data
"""

from __future__ import annotations

import json
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import zarnith_db


def demo_batch(now_ns: int) -> List[Dict[str, Any]]:
    """One trace: an agent step, an LLM call and a tool call, each reported as
    a start and an end event."""
    spans: List[Tuple[str, Optional[str], Dict[str, Any]]] = [
        ("agent", None, {"agent_name": "planner", "input_text": "Plan a trip to Kyoto"}),
        ("llm", "agent", {"model": "gpt-4o", "input_text": "List three temples in Kyoto",
                          "output_text": "Kinkaku-ji, Ginkaku-ji, Kiyomizu-dera"}),
        ("tool", "agent", {"tool_name": "web_search", "input_text": "京都 寺院 営業時間"}),
    ]
    events: List[Dict[str, Any]] = []
    for i, (span, parent, fields) in enumerate(spans):
        start: Dict[str, Any] = {"trace_id": "demo-trace", "span_id": span, "ext_span_id": span, "seq": 1,
                                 "event_type": 1, "ts": now_ns + i * 400_000_000, "session_id": "demo-session",
                                 **fields}
        if parent:
            start["parent_span_id"] = parent
        end = {"trace_id": "demo-trace", "span_id": span, "ext_span_id": span, "seq": 2,
               "event_type": 2, "ts": now_ns + i * 400_000_000 + 350_000_000, "status": 0,
               "duration_ns": 350_000_000,
               "input_tokens": 12 * (i + 1), "output_tokens": 5 * (i + 1)}
        events += [start, end]
    return events


def main(argv: Sequence[str]) -> int:
    data_dir = argv[1] if len(argv) > 1 else "./zarnith-demo-data"
    with zarnith_db.open(data_dir) as db:
        print("ingested:", db.ingest(demo_batch(time.time_ns())))
        db.flush()
        traces = db.traces()
        print("traces:", json.dumps(traces, ensure_ascii=False))
        for trace in traces:
            for span in db.trace(trace["trace_id"])["spans"]:
                print(f"  {'  ' * span['depth']}{span['kind']:6s} {span['name']:12s} {span['durMs']} ms "
                      f"in={span['inTok']} out={span['outTok']} {span['status']}")
        hits = db.search("Kyoto temples", k=3)
        print("search 'Kyoto temples':", [(h["span_id"], h["score"]) for h in hits])
    print("data directory:", os.path.abspath(data_dir))
    for root, _dirs, files in sorted(os.walk(data_dir)):
        for name in sorted(files):
            path = os.path.join(root, name)
            print(f"  {os.path.relpath(path, data_dir):32s} {os.path.getsize(path):8d} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
