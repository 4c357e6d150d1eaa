"""Deterministic agent-trace workload of the benchmark.

`Workload(seed, spans)` yields the span events of sessions of several traces;
each trace is a tree of agent, LLM and tool spans, each span reported as a
start event (names, model, input text of 200 to 2,000 bytes, about one span
in ten in Chinese, read-model and free attributes) and an end event (status,
duration, token and cache counters). The same seed and span count always give
the same events, byte for byte, so both systems load identical data.

Ids are decimal texts: the store reads a decimal id as that number, and the
SQLite mirror stores the same numbers, so the two orders and answers can be
compared directly. While generating, the workload records every span that
received one of the Chinese probe words (for recall) and the values it used
(for filter queries).
"""

import bisect
import itertools
import random

import vocab

TRACE_BASE = 1_000_000
SESSION_BASE = 7_000_000
T0_NS = 1_700_000_000_000_000_000
ENGLISH_TAIL = 30_000
CHINESE_SHARE = 0.10
ERROR_RATE = 0.03
SINGLE_WORD_CLAUSE = 0.025
MIN_TEXT, MAX_TEXT = 200, 2_000
PROJECTS = [f"proj-{i:02d}" for i in range(40)]
TASKS = 3_000


def zipf_cum_weights(n, s=1.0, q=2.7):
    """Cumulative Zipf-Mandelbrot weights 1 / (rank + q)^s over n ranks."""
    return list(itertools.accumulate(1.0 / (rank + q) ** s for rank in range(n)))


class Vocabulary:
    """The ranked word lists and their sampling weights (seed independent)."""

    def __init__(self):
        self.english = vocab.HEAD_WORDS + vocab.pseudo_words(ENGLISH_TAIL)
        self.english_cw = zipf_cum_weights(len(self.english))
        self.chinese = vocab.ranked_chinese_words()
        self.chinese_cw = zipf_cum_weights(len(self.chinese), s=1.3)
        self.project_cw = zipf_cum_weights(len(PROJECTS), s=0.8)
        self.task_cw = zipf_cum_weights(TASKS, s=0.7)
        total = self.english_cw[-1]
        self.english_p = [w / total for w in (self.english_cw[0],) + tuple(
            b - a for a, b in zip(self.english_cw, self.english_cw[1:]))]
        avg_word_bytes = sum(p * (len(w) + 1) for p, w in zip(self.english_p, self.english))
        self.words_per_span = (MIN_TEXT + MAX_TEXT) / 2 / avg_word_bytes

    def expected_df(self, rank):
        """Expected share of English spans holding the word of this rank."""
        return 1.0 - (1.0 - self.english_p[rank]) ** self.words_per_span

    def ranks_with_df(self, low, high, limit):
        """Up to `limit` ranks whose expected share lies in [low, high], spread out."""
        ranks = [r for r in range(len(self.english)) if low <= self.expected_df(r) <= high]
        step = max(1, len(ranks) // limit)
        return ranks[::step][:limit]


class Workload:
    """The events of `spans` spans, generated from `seed`."""

    def __init__(self, seed, spans, words=None):
        self.seed = seed
        self.spans = spans
        self.words = words or Vocabulary()
        self.truth = {w: [] for w in vocab.CHINESE_PROBES}
        self.traces = 0
        self.sessions = 0
        self.events_count = 0
        self.loops = set()
        self.tasks = set()
        self._next_span = 1

    # ---- text -------------------------------------------------------------

    def _english_text(self, rng, size):
        words = rng.choices(self.words.english, cum_weights=self.words.english_cw,
                            k=max(8, int(size / 7.0)))
        text = " ".join(words)
        while len(text) < size:
            text += " " + " ".join(rng.choices(self.words.english,
                                               cum_weights=self.words.english_cw, k=16))
        if len(text) > MAX_TEXT:
            text = text[:text.rfind(" ", 0, MAX_TEXT)]
        return text

    def _chinese_text(self, rng, size, span_id):
        parts, size_bytes, used = [], 0, set()
        cn, cw = self.words.chinese, self.words.chinese_cw
        while size_bytes < size:
            count = 1 if rng.random() < SINGLE_WORD_CLAUSE else rng.randint(2, 7)
            clause = rng.choices(cn, cum_weights=cw, k=count)
            used.update(clause)
            piece = "".join(clause) + rng.choice("，，，。；")
            if size_bytes + len(piece.encode()) > MAX_TEXT:
                break
            parts.append(piece)
            size_bytes += len(piece.encode())
        for word in used.intersection(self.truth):
            self.truth[word].append(span_id)
        return "".join(parts)

    def _text(self, rng, span_id):
        size = rng.randint(MIN_TEXT, MAX_TEXT)
        if rng.random() < CHINESE_SHARE:
            return self._chinese_text(rng, size, span_id)
        return self._english_text(rng, size)

    # ---- trees ------------------------------------------------------------

    def _span(self, rng, kind, parent, ctx, agent=None):
        span_id = self._next_span
        self._next_span += 1
        node = {"id": span_id, "parent": parent, "kind": kind, "children": []}
        if kind == "agent":
            node["agent"] = agent
            node["name"] = f"agent.{agent}"
        elif kind == "llm":
            node["model"] = rng.choices(vocab.MODELS, weights=vocab.MODEL_WEIGHTS)[0]
            node["name"] = "llm.chat"
        else:
            node["tool"] = rng.choice(vocab.TOOLS)
            node["name"] = f"tool.{node['tool']}"
        node["text"] = self._text(rng, span_id)
        node["skill"] = ctx["skill"] if kind == "agent" else rng.choice(vocab.SKILLS)
        node["error"] = rng.random() < ERROR_RATE
        if kind == "llm":
            node["own_ns"] = rng.randint(200, 8_000) * 1_000_000
            node["input_tokens"] = len(node["text"]) // 4 + rng.randint(300, 6_000)
            node["output_tokens"] = rng.randint(20, 1_500)
            if rng.random() < 0.7:
                node["cache_read_tokens"] = rng.randint(0, node["input_tokens"])
            if rng.random() < 0.5:
                node["cache_write_tokens"] = rng.randint(0, 2_000)
        elif kind == "tool":
            node["own_ns"] = rng.randint(5, 3_000) * 1_000_000
        else:
            node["own_ns"] = rng.randint(1, 50) * 1_000_000
        return node

    def _trace_tree(self, rng, ctx, budget):
        """A root agent with LLM and tool steps, sometimes a sub-agent."""
        root = self._span(rng, "agent", None, ctx, ctx["agent"])
        made = 1
        for _ in range(rng.randint(2, 8)):
            if made >= budget:
                break
            owner = root
            if rng.random() < 0.1 and made + 3 <= budget:
                owner = self._span(rng, "agent", root["id"], ctx, rng.choice(vocab.AGENTS))
                root["children"].append(owner)
                made += 1
            owner["children"].append(self._span(rng, "llm", owner["id"], ctx))
            made += 1
            for _ in range(rng.choice((0, 1, 1, 2))):
                if made >= budget:
                    break
                owner["children"].append(self._span(rng, "tool", owner["id"], ctx))
                made += 1
        return root, made

    # ---- events -----------------------------------------------------------

    def _emit(self, node, start_ns, trace_id, ctx, out):
        """Appends the node's start event, its subtree, then its end event."""
        span = str(node["id"])
        start = {"trace_id": str(trace_id), "span_id": span, "ext_span_id": span, "seq": 1,
                 "event_type": 1, "ts": start_ns, "session_id": str(ctx["session"])}
        if node["parent"] is not None:
            start["parent_span_id"] = str(node["parent"])
        start["span_name"] = node["name"]
        for key, field in (("agent", "agent_name"), ("model", "model"), ("tool", "tool_name")):
            if key in node:
                start[field] = node[key]
        start["input_text"] = node["text"]
        start["attrs"] = {
            "project_id": ctx["project"], "loop_id": ctx["loop"],
            "task_fingerprint": ctx["task"], "mode": ctx["mode"], "skill": node["skill"],
            "env": ctx["env"], "region": ctx["region"], "user_tier": ctx["tier"],
            "attempt": ctx["attempt"],
        }
        out.append(start)
        clock = start_ns + node["own_ns"] // 2
        for child in node["children"]:
            clock = self._emit(child, clock, trace_id, ctx, out) + 1_000_000
        end_ns = max(clock, start_ns + node["own_ns"])
        end = {"trace_id": str(trace_id), "span_id": span, "ext_span_id": span, "seq": 2,
               "event_type": 2, "ts": end_ns, "session_id": str(ctx["session"]),
               "status": 1 if node["error"] else 0, "duration_ns": end_ns - start_ns}
        for key in ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"):
            if key in node:
                end[key] = node[key]
        out.append(end)
        return end_ns

    def events(self):
        """Yields every event in generation order (a trace's events together)."""
        rng = random.Random(self.seed)
        made = 0
        session_index = 0
        while made < self.spans:
            session = SESSION_BASE + session_index
            self.sessions += 1
            project = rng.choices(PROJECTS, cum_weights=self.words.project_cw)[0]
            agent = rng.choice(vocab.AGENTS)
            loop = f"loop-{session_index // 2:06d}"
            self.loops.add(loop)
            session_start = T0_NS + session_index * 90_000_000_000
            for turn in range(rng.randint(1, 7)):
                if made >= self.spans:
                    break
                task_rank = bisect.bisect(self.words.task_cw, rng.random() * self.words.task_cw[-1])
                ctx = {
                    "session": session, "project": project, "agent": agent, "loop": loop,
                    "task": f"task-{min(task_rank, TASKS - 1):04d}",
                    "mode": rng.choices(vocab.MODES, weights=vocab.MODE_WEIGHTS)[0],
                    "skill": rng.choice(vocab.SKILLS), "env": rng.choice(vocab.ENVS),
                    "region": rng.choice(vocab.REGIONS), "tier": rng.choice(vocab.TIERS),
                    "attempt": rng.randint(1, 3),
                }
                self.tasks.add(ctx["task"])
                root, count = self._trace_tree(rng, ctx, self.spans - made)
                made += count
                trace_id = TRACE_BASE + self.traces
                self.traces += 1
                out = []
                self._emit(root, session_start + turn * 10_000_000_000, trace_id, ctx, out)
                self.events_count += len(out)
                yield from out
            session_index += 1

    def batches(self, size=1_000):
        """The events in wire batches of `size` events (the last one shorter)."""
        batch = []
        for event in self.events():
            batch.append(event)
            if len(batch) == size:
                yield batch
                batch = []
        if batch:
            yield batch


def indexed_text(event):
    """The text the store indexes for one event, in its order of fields."""
    parts = [event[k] for k in ("input_text", "output_text", "span_name", "agent_name",
                                "tool_name", "model") if event.get(k) is not None]
    parts.extend(event.get("logs", ()))
    return " ".join(parts)
