"""The OpenTelemetry exporter with the real OpenTelemetry SDK: a small agent
program instrumented as users instrument theirs, exported through
BatchSpanProcessor from several threads, read back through the facade."""

import json
import threading

import pytest

otel_sdk = pytest.importorskip("opentelemetry.sdk.trace")

from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import (  # noqa: E402
    BatchSpanProcessor,
    SimpleSpanProcessor,
    SpanExportResult,
)
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import SpanKind, Status, StatusCode  # noqa: E402

from zarnith_db import hex_id  # noqa: E402
from zarnith_db.otel import ZarnithSpanExporter, spans_to_otlp  # noqa: E402

SESSION = "trip-session-7"


def text_messages(role, *texts):
    return {"role": role, "parts": [{"type": "text", "content": t} for t in texts]}


class TripAgent:
    """An agent-like program: a planner turn calls an LLM, then a research
    sub-agent that calls a tool (which times out) and a second LLM."""

    def __init__(self, tracer):
        self.tracer = tracer

    def run_turn(self, question, turn):
        t = self.tracer
        with t.start_as_current_span("invoke_agent planner", attributes={
            "gen_ai.agent.name": "planner", "session.id": SESSION, "input.value": question,
            "turn": turn,
        }) as root:
            with t.start_as_current_span("chat gpt-4o", kind=SpanKind.CLIENT, attributes={
                "gen_ai.operation.name": "chat",
                "gen_ai.request.model": "gpt-4o",
                "gen_ai.usage.input_tokens": 100 + turn,
                "gen_ai.usage.output_tokens": 20 + turn,
                "gen_ai.system_instructions": json.dumps([{"type": "text", "content": "You plan trips."}]),
                "gen_ai.input.messages": json.dumps([text_messages("user", question)]),
                "gen_ai.output.messages": json.dumps([dict(text_messages("assistant", f"Plan {turn}: temples"),
                                                           finish_reason="stop")]),
                "gen_ai.request.stop_sequences": ["END"],
                "gen_ai.request.temperature": 0.2,
            }):
                pass
            with t.start_as_current_span("invoke_agent researcher", attributes={
                "gen_ai.agent.name": "researcher",
            }):
                with t.start_as_current_span("execute_tool web_search", attributes={
                    "gen_ai.tool.name": "web_search", "input.value": "Kyoto temples hours",
                }) as tool:
                    try:
                        raise TimeoutError("search timed out")
                    except TimeoutError as exc:
                        tool.record_exception(exc)
                        tool.set_status(Status(StatusCode.ERROR, "search timed out"))
                with t.start_as_current_span("chat claude", kind=SpanKind.CLIENT, attributes={
                    "gen_ai.request.model": "claude-3-5-haiku",
                    "gen_ai.usage.input_tokens": 40,
                    "gen_ai.usage.output_tokens": 8,
                }) as llm:
                    llm.add_event("gen_ai.user.message", {"content": "Summarise what you found"})
                    llm.add_event("gen_ai.choice", {"message": json.dumps({"role": "assistant",
                                                                          "content": "Nothing found"})})
            root.set_status(Status(StatusCode.OK))
            return format(root.get_span_context().trace_id, "032x")


def make_provider(exporter, processor=BatchSpanProcessor, **options):
    provider = TracerProvider(resource=Resource.create({"service.name": "trip-agent"}))
    provider.add_span_processor(processor(exporter, **options))
    return provider


def test_agent_run_reads_back_through_the_facade(db):
    exporter = ZarnithSpanExporter(db)
    provider = make_provider(exporter, max_export_batch_size=5, schedule_delay_millis=20)
    agent = TripAgent(provider.get_tracer("trip-agent", "1.0.0"))
    trace_hex = {}

    def worker(turn):
        trace_hex[turn] = agent.run_turn(f"Plan day {turn} in Kyoto", turn)

    threads = [threading.Thread(target=worker, args=(turn,)) for turn in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert provider.force_flush()
    provider.shutdown()

    listing = {t["external_trace_id"]: t for t in db.traces()}
    assert set(listing) == set(trace_hex.values())
    for turn, hexid in trace_hex.items():
        summary = listing[hexid]
        assert summary["trace_id"] == hex_id(hexid)
        assert (summary["span_count"], summary["error_count"]) == (5, 1)
        assert summary["total_input_tokens"] == 100 + turn + 40
        assert summary["total_output_tokens"] == 20 + turn + 8

        detail = db.trace(summary["trace_id"])
        spans = {s["spanName"]: s for s in detail["spans"]}
        root, llm, sub = spans["invoke_agent planner"], spans["chat gpt-4o"], spans["invoke_agent researcher"]
        tool, llm2 = spans["execute_tool web_search"], spans["chat claude"]
        # The tree: root -> (llm, sub-agent -> (tool, llm2)).
        assert root["parentId"] is None and root["depth"] == 0
        assert llm["parentId"] == root["id"] and sub["parentId"] == root["id"]
        assert tool["parentId"] == sub["id"] and llm2["parentId"] == sub["id"]
        assert (tool["depth"], llm2["depth"]) == (2, 2)
        # Models, tokens, names, statuses.
        assert (llm["model"], llm["inTok"], llm["outTok"]) == ("gpt-4o", 100 + turn, 20 + turn)
        assert (llm2["model"], llm2["inTok"], llm2["outTok"]) == ("claude-3-5-haiku", 40, 8)
        assert (root["agentName"], sub["agentName"], tool["toolName"]) == ("planner", "researcher", "web_search")
        assert (root["status"], llm["status"], tool["status"], llm2["status"]) == ("ok", "ok", "error", "ok")
        assert detail["summary"]["status"] == "error"
        assert root["externalSessionId"] == SESSION
        # Texts: message lists with system instructions, span events, plain values.
        steps = {s["spanName"]: s for s in db.steps(summary["trace_id"])}
        assert steps["chat gpt-4o"]["input"] == f"You plan trips.\nPlan day {turn} in Kyoto"
        assert steps["chat gpt-4o"]["output"] == f"Plan {turn}: temples"
        assert (steps["chat claude"]["input"], steps["chat claude"]["output"]) == (
            "Summarise what you found", "Nothing found")
        assert steps["execute_tool web_search"]["input"] == "Kyoto temples hours"
        assert steps["invoke_agent planner"]["input"] == f"Plan day {turn} in Kyoto"
        # Durations come from the SDK's clock: the root spans its children.
        assert root["durMs"] >= max(llm["durMs"], sub["durMs"])

    turns = db.turns(SESSION)
    assert sorted(t["traceId"] for t in turns) == sorted(str(hex_id(h)) for h in trace_hex.values())
    assert all(t["sessionId"] == str(db_session_id()) for t in turns)
    (session,) = db.sessions()["items"]
    assert (session["externalSessionId"], session["turnCount"]) == (SESSION, 4)
    assert [h["external_span_id"] for h in db.search("temples hours")] != []


def db_session_id():
    from zarnith_db import id_of

    return id_of(SESSION)


def finished_spans():
    memory = InMemorySpanExporter()
    provider = make_provider(memory, SimpleSpanProcessor)
    TripAgent(provider.get_tracer("trip-agent", "1.0.0")).run_turn("q", 1)
    provider.shutdown()
    return memory.get_finished_spans()


def test_mapping_to_otlp_json():
    spans = finished_spans()
    export = spans_to_otlp(spans)
    (resource,) = export["resourceSpans"]
    assert {"key": "service.name", "value": {"stringValue": "trip-agent"}} in resource["resource"]["attributes"]
    (scope,) = resource["scopeSpans"]
    assert scope["scope"] == {"name": "trip-agent", "version": "1.0.0"}
    by_name = {s["name"]: s for s in scope["spans"]}
    assert len(by_name) == 5
    root, llm, tool = by_name["invoke_agent planner"], by_name["chat gpt-4o"], by_name["execute_tool web_search"]
    sdk = {s.name: s for s in spans}
    assert root["traceId"] == format(sdk["invoke_agent planner"].context.trace_id, "032x")
    assert len(root["traceId"]) == 32 and len(root["spanId"]) == 16
    assert "parentSpanId" not in root and llm["parentSpanId"] == root["spanId"]
    assert (root["kind"], llm["kind"]) == (1, 3)  # internal, client
    assert (root["status"], llm["status"]) == ({"code": 1}, {"code": 0})
    assert tool["status"] == {"code": 2, "message": "search timed out"}
    assert root["startTimeUnixNano"] == str(sdk["invoke_agent planner"].start_time)
    assert int(root["endTimeUnixNano"]) >= int(root["startTimeUnixNano"])
    attrs = {a["key"]: a["value"] for a in llm["attributes"]}
    assert attrs["gen_ai.usage.input_tokens"] == {"intValue": "101"}
    assert attrs["gen_ai.request.temperature"] == {"doubleValue": 0.2}
    assert attrs["gen_ai.request.stop_sequences"] == {"arrayValue": {"values": [{"stringValue": "END"}]}}
    assert {a["key"]: a["value"] for a in root["attributes"]}["turn"] == {"intValue": "1"}
    (exception,) = tool["events"]
    assert exception["name"] == "exception"
    assert {"key": "exception.type", "value": {"stringValue": "TimeoutError"}} in exception["attributes"]
    assert json.loads(json.dumps(export)) == export  # plain JSON values only


def test_same_spans_exported_twice_are_stored_once(db):
    spans = finished_spans()
    exporter = ZarnithSpanExporter(db, tenant=5)
    assert exporter.export(spans) == SpanExportResult.SUCCESS
    db.flush()
    assert exporter.export(spans) == SpanExportResult.SUCCESS
    (summary,) = db.traces(tenant=5)
    assert summary["span_count"] == 5
    assert db.traces(tenant=6) == []


def test_shutdown_and_failures_report_failure_without_raising(db, data_dir):
    spans = finished_spans()
    exporter = ZarnithSpanExporter(db)
    assert exporter.export([]) == SpanExportResult.SUCCESS
    assert exporter.force_flush() is True
    exporter.shutdown()
    assert exporter.export(spans) == SpanExportResult.FAILURE
    assert db.traces() == []
    closed = ZarnithSpanExporter(db)
    db.close()
    assert closed.export(spans) == SpanExportResult.FAILURE


def test_texts_in_the_key_forms_of_instrumentation_libraries(db):
    """Spans carrying prompts and completions the way OpenInference and the
    indexed generative-AI attributes write them, key names taken from the
    libraries' own convention packages."""
    oi = pytest.importorskip("openinference.semconv.trace")
    gen_ai = pytest.importorskip("opentelemetry.semconv._incubating.attributes.gen_ai_attributes")
    spans_attr, message = oi.SpanAttributes, oi.MessageAttributes
    provider = make_provider(ZarnithSpanExporter(db), SimpleSpanProcessor)
    tracer = provider.get_tracer("conventions")

    def oi_message(prefix, i, role, content):
        return {f"{prefix}.{i}.{message.MESSAGE_ROLE}": role, f"{prefix}.{i}.{message.MESSAGE_CONTENT}": content}

    with tracer.start_as_current_span("run") as root:
        with tracer.start_as_current_span("openinference llm", attributes={
            spans_attr.OPENINFERENCE_SPAN_KIND: "LLM",
            spans_attr.LLM_MODEL_NAME: "gpt-4o-mini",
            spans_attr.LLM_TOKEN_COUNT_PROMPT: 12,
            spans_attr.LLM_TOKEN_COUNT_COMPLETION: 3,
            **oi_message(spans_attr.LLM_INPUT_MESSAGES, 0, "system", "Be brief."),
            **oi_message(spans_attr.LLM_INPUT_MESSAGES, 1, "user", "Hi there"),
            **oi_message(spans_attr.LLM_OUTPUT_MESSAGES, 0, "assistant", "Hello!"),
        }):
            pass
        with tracer.start_as_current_span("indexed chat", attributes={
            gen_ai.GEN_AI_REQUEST_MODEL: "gpt-4o",
            f"{gen_ai.GEN_AI_PROMPT}.0.role": "system",
            f"{gen_ai.GEN_AI_PROMPT}.0.content": "You are a travel agent.",
            f"{gen_ai.GEN_AI_PROMPT}.1.role": "user",
            f"{gen_ai.GEN_AI_PROMPT}.1.content": "Where to in May?",
            f"{gen_ai.GEN_AI_COMPLETION}.0.role": "assistant",
            f"{gen_ai.GEN_AI_COMPLETION}.0.content": "Kyoto.",
        }):
            pass
        with tracer.start_as_current_span("message lists", attributes={
            gen_ai.GEN_AI_SYSTEM_INSTRUCTIONS: json.dumps([{"type": "text", "content": "Answer in French."}]),
            gen_ai.GEN_AI_INPUT_MESSAGES: json.dumps([text_messages("user", "Hello", "again")]),
            gen_ai.GEN_AI_OUTPUT_MESSAGES: json.dumps([text_messages("assistant", "Bonjour")]),
        }):
            pass
        trace_id = root.get_span_context().trace_id
    provider.shutdown()

    steps = {s["spanName"]: s for s in db.steps(hex_id(format(trace_id, "032x")))}
    assert (steps["openinference llm"]["input"], steps["openinference llm"]["output"]) == (
        "Be brief.\nHi there", "Hello!")
    assert (steps["openinference llm"]["model"], steps["openinference llm"]["inTok"]) == ("gpt-4o-mini", 12)
    assert (steps["indexed chat"]["input"], steps["indexed chat"]["output"]) == (
        "You are a travel agent.\nWhere to in May?", "Kyoto.")
    assert (steps["message lists"]["input"], steps["message lists"]["output"]) == (
        "Answer in French.\nHello\nagain", "Bonjour")
