"""Demo: open a data directory, ingest a small agent run, flush it to a
segment, list it, open the trace, search it and show the files on disk.

    python -m zarnith_db.demo ./zarnith-demo-data
"""

import json
import os
import sys
import time

from zarnith_db._native import NativeZarnithDB


def demo_batch(now_ns):
    """One trace: an agent step, an LLM call and a tool call, each reported as
    a start and an end event."""
    spans = [
        ("agent", None, {"agent_name": "planner", "input_text": "Plan a trip to Kyoto"}),
        ("llm", "agent", {"model": "gpt-4o", "input_text": "List three temples in Kyoto",
                          "output_text": "Kinkaku-ji, Ginkaku-ji, Kiyomizu-dera"}),
        ("tool", "agent", {"tool_name": "web_search", "input_text": "京都 寺院 営業時間"}),
    ]
    events = []
    for i, (span, parent, fields) in enumerate(spans):
        start = {"trace_id": "demo-trace", "span_id": span, "ext_span_id": span, "seq": 1,
                 "event_type": 1, "ts": now_ns + i * 400_000_000, "session_id": "demo-session", **fields}
        if parent:
            start["parent_span_id"] = parent
        end = {"trace_id": "demo-trace", "span_id": span, "ext_span_id": span, "seq": 2,
               "event_type": 2, "ts": now_ns + i * 400_000_000 + 350_000_000, "status": 0,
               "duration_ns": 350_000_000,
               "input_tokens": 12 * (i + 1), "output_tokens": 5 * (i + 1)}
        events += [start, end]
    return events


def main(argv):
    data_dir = argv[1] if len(argv) > 1 else "./zarnith-demo-data"
    db = NativeZarnithDB(data_dir)
    answer = db.route_json("POST", "/v1/ingest", json.dumps(demo_batch(time.time_ns())))
    print("ingest:", answer)
    db.flush()
    traces = json.loads(db.route_json("GET", "/v1/traces"))
    print("traces:", json.dumps(traces, ensure_ascii=False))
    for trace in traces:
        detail = json.loads(db.route_json("GET", f"/v1/traces/{trace['trace_id']}"))
        for span in detail["spans"]:
            print(f"  {'  ' * span['depth']}{span['kind']:6s} {span['name']:12s} {span['durMs']} ms "
                  f"in={span['inTok']} out={span['outTok']} {span['status']}")
    hits = json.loads(db.route_json("POST", "/v1/search", json.dumps({"text": "Kyoto temples", "k": 3})))
    print("search 'Kyoto temples':", [(h["span_id"], h["score"]) for h in hits])
    db.close()
    print("data directory:", os.path.abspath(data_dir))
    for root, _dirs, files in sorted(os.walk(data_dir)):
        for name in sorted(files):
            path = os.path.join(root, name)
            print(f"  {os.path.relpath(path, data_dir):32s} {os.path.getsize(path):8d} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
