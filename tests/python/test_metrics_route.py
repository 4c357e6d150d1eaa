"""GET /v1/metrics: the exact text layout (metric order, HELP and TYPE lines,
blank lines, number formats), parsed with the Prometheus text parser, and
every value against the engine state after a scripted run of ingests,
flushes, reads and a reopen."""

import os

from prometheus_client.parser import text_string_to_metric_families

import zarnith_db
from zarnith_db import NotFoundError
from conftest import failure, ingest, wire_events

METRICS = [
    ("zr_manifest_version", "gauge", "Manifest 版本号（每次 commit +1）。"),
    ("zr_format_version", "gauge", "数据格式版本（persist::FORMAT_VER，升级迁移用）。"),
    ("zr_segments_live", "gauge", "活跃段数（含 sealed/live/compacting）。"),
    ("zr_memtable_rows", "gauge", "活内存表行数。"),
    ("zr_segments_dead", "gauge", "待回收 dead 段数（compaction 摘下、等水位满足删）。"),
    ("zr_readers_active", "gauge", "活跃快照读者数（pin 了某版本的）。"),
    ("zr_wal_committed_tail", "counter", "已确认的最大 WAL LSN。"),
    ("zr_flush_threshold", "gauge", "内存表自动刷盘阈值（行数）。"),
    ("zr_read_model_rollup_ready", "gauge", "rollup 是否已加载到当前进程。"),
    ("zr_read_model_filter_ready", "gauge", "attrs 过滤索引是否已加载到当前进程。"),
    ("zr_read_model_search_ready", "gauge", "BM25 和 bloom 是否已加载到当前进程。"),
    ("zr_filter_attrs", "gauge", "检索过滤属性边车条目数。"),
    ("zr_filter_attr_postings", "gauge", "检索过滤属性 postings 条目数。"),
    ("zr_filter_attr_disabled_postings", "gauge", "被预算禁用的过滤属性 postings 数。"),
    ("zr_fold_cache_entries", "gauge", "段折叠缓存条目数（解码后的段）。"),
    ("zr_seg_bloom_count", "gauge", "段级 key Bloom 条目数。"),
    ("zr_process_lock_acquire_total", "counter", "embedded 进程锁 acquire 次数。"),
    ("zr_process_lock_try_acquire_total", "counter", "embedded 进程锁 try_acquire 次数。"),
    ("zr_process_lock_wait_total", "counter", "embedded 进程锁发生等待的次数。"),
    ("zr_process_lock_active_waiters", "gauge", "当前正在等 embedded 进程锁的线程数。"),
    ("zr_process_lock_wait_seconds_total", "counter", "embedded 进程锁累计等待秒数。"),
    ("zr_process_lock_timeout_total", "counter", "embedded 进程锁等待超时次数。"),
    ("zr_process_lock_try_busy_total", "counter", "try_acquire 发现锁正忙的次数。"),
    ("zr_process_lock_stale_cleared_total", "counter", "清掉 stale 进程锁的次数。"),
    ("zr_process_reader_pin_total", "counter", "跨进程 reader pin 创建次数。"),
    ("zr_process_reader_stale_cleared_total", "counter", "清掉 stale reader pin 的次数。"),
    ("zr_datasets", "gauge", "评测数据集数。"),
]
LOCK_COUNTERS = {
    "zr_process_lock_acquire_total": "acquire_count",
    "zr_process_lock_try_acquire_total": "try_acquire_count",
    "zr_process_lock_wait_total": "wait_count",
    "zr_process_lock_active_waiters": "active_wait_count",
    "zr_process_lock_timeout_total": "timeout_count",
    "zr_process_lock_try_busy_total": "try_busy_count",
    "zr_process_lock_stale_cleared_total": "stale_lock_cleared_count",
    "zr_process_reader_pin_total": "reader_pin_count",
    "zr_process_reader_stale_cleared_total": "stale_reader_cleared_count",
}


def metrics_text(db):
    text = db.metrics()
    assert isinstance(text, str)
    return text


def sample_lines(text):
    """name -> value text, checking the layout of every block on the way."""
    blocks = text.split("\n\n")
    assert text.endswith("\n") and not text.endswith("\n\n")
    values = {}
    for block, (name, kind, help_text) in zip(blocks, METRICS):
        lines = block.rstrip("\n").split("\n")
        assert lines[0] == f"# HELP {name} {help_text}"
        assert lines[1] == f"# TYPE {name} {kind}"
        sample_name, value = lines[2].split(" ")
        assert sample_name == name and len(lines) == 3
        values[name] = value
    assert len(blocks) == len(METRICS)
    return values


def parsed(db):
    """The text through the Prometheus parser: name -> (type, help, value)."""
    text = metrics_text(db)
    layout = sample_lines(text)
    out = {}
    families = list(text_string_to_metric_families(text))
    # The parser names a counter family without its "_total" suffix and its
    # sample with one; every metric comes back once, in order.
    assert [f.name for f in families] == [m[0].removesuffix("_total") for m in METRICS]
    for family, (name, _, _) in zip(families, METRICS):
        assert len(family.samples) == 1
        out[name] = (family.type, family.documentation, family.samples[0].value)
    for name, kind, help_text in METRICS:
        assert out[name][:2] == (kind, help_text)
        assert float(layout[name]) == out[name][2]
    return {name: v for name, (_, _, v) in out.items()}, layout


def segment_count(data_dir):
    seg_dir = os.path.join(data_dir, "segments")
    return len([n for n in os.listdir(seg_dir) if n.endswith(".dat")]) if os.path.isdir(seg_dir) else 0


def check_locks(db, values, layout):
    locks = db.lock_metrics()
    for name, key in LOCK_COUNTERS.items():
        assert values[name] == locks[key], name
    wait = layout["zr_process_lock_wait_seconds_total"]
    assert float(wait) == locks["wait_ns"] / 1e9
    assert "e" not in wait and (wait == "0" or not wait.endswith("0"))


def test_fresh_directory(db):
    text = metrics_text(db)
    assert text.startswith("# HELP zr_manifest_version ")
    assert text.endswith("\n# TYPE zr_datasets gauge\nzr_datasets 0\n")
    values, layout = parsed(db)
    assert values["zr_manifest_version"] == 0
    assert values["zr_format_version"] == 1
    assert values["zr_segments_live"] == 0
    assert values["zr_memtable_rows"] == 0
    assert values["zr_flush_threshold"] == 4096
    assert layout["zr_process_lock_wait_seconds_total"] == "0"
    assert values["zr_datasets"] == 0
    check_locks(db, values, layout)


def test_values_follow_a_scripted_run(data_dir):
    db = zarnith_db.open(data_dir)
    try:
        ingest(db, wire_events(10))
        values, layout = parsed(db)
        assert values["zr_memtable_rows"] == 10
        assert values["zr_wal_committed_tail"] == 10  # one LSN per record
        assert values["zr_segments_live"] == 0 and values["zr_manifest_version"] == 0

        db.flush()
        ingest(db, wire_events(5, start=10), "3")
        db.flush()
        ingest(db, wire_events(7, start=15), "3")
        values, layout = parsed(db)
        assert values["zr_segments_live"] == segment_count(data_dir) == 2
        assert values["zr_manifest_version"] == 2
        assert values["zr_memtable_rows"] == 7
        assert values["zr_wal_committed_tail"] == 22
        assert values["zr_segments_dead"] == 0
        assert values["zr_readers_active"] == 0
        check_locks(db, values, layout)

        # Reads make the read models current in this process.
        db.trace_search(text="hello", tenant="3")
        db.trace_aggregate("model", tenant="3")
        values, layout = parsed(db)
        assert values["zr_read_model_rollup_ready"] == 1
        assert values["zr_read_model_filter_ready"] == 1
        assert values["zr_read_model_search_ready"] == 1
        assert values["zr_seg_bloom_count"] == 2  # one key filter per live segment
        assert values["zr_filter_attrs"] == 22  # one filter row per span
        assert values["zr_filter_attr_postings"] > 0
        assert values["zr_filter_attr_disabled_postings"] == 0
        assert values["zr_readers_active"] == 0  # every read has let go of its snapshot
        check_locks(db, values, layout)
        postings = values["zr_filter_attr_postings"]
        db.close()

        # After a reopen the tail and the segments come back from disk, the
        # memtable from the WAL, and the filter counts from its sidecar.
        db = zarnith_db.open(data_dir)
        values, layout = parsed(db)
        assert values["zr_segments_live"] == segment_count(data_dir)
        assert values["zr_wal_committed_tail"] == 22
        assert values["zr_memtable_rows"] + 15 + 7 * (values["zr_segments_live"] - 2) == 22
        db.trace_search(text="hello", tenant="3")
        values, layout = parsed(db)
        assert values["zr_filter_attrs"] == 22
        assert values["zr_filter_attr_postings"] == postings
        check_locks(db, values, layout)
    finally:
        db.close()


def test_metrics_route_ignores_tenant_query_and_body(db):
    ingest(db, wire_events(3), "9")
    plain = metrics_text(db)
    assert db.request_text("GET", "/v1/metrics?x=1", "junk", tenant="4") == plain
    assert db.request_text("GET", "/v1/metrics") == plain
    for method, path in (("POST", "/v1/metrics"), ("GET", "/v1/metrics/")):
        assert failure(db, method, path, error=NotFoundError)[0] == 404
