"""The Tantivy peer: a full-text library indexing the same spans.

One document per span, its events folded: the span and trace ids as u64
fast fields, the span's indexed text in one field with term frequencies and
no positions (the store has no phrase queries), and the Han runs of that
text again in a field cut into 2- and 3-character n-grams, since the default
tokenizer keeps a whole Chinese clause as one token. A span becomes a
document once its end event has arrived, as an exporter sends it; the loader
commits after every wire batch.

A query is its terms joined with OR (the store ranks spans holding any
term); a Chinese word is looked up in the n-gram field. The timed search
includes building the query and fetching the top ids from the fast fields.

`tantivy` is an optional package (the `bench` extra); `available()`
says whether it imports and why not.
"""

import re

from workload import indexed_text

HAN_TOKENIZER = "han_ngram"
HAN_RUN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+")
NGRAM_MAX = 3

try:
    import tantivy
    IMPORT_ERROR = None
except ImportError as err:  # reported as the reason the peer is skipped
    tantivy = None
    IMPORT_ERROR = str(err)


def available():
    """(True, "") when the package imports, else (False, reason)."""
    if tantivy is None:
        return False, f"the tantivy package does not import ({IMPORT_ERROR}); " \
                      "install the bench extra: pip install '.[bench]'"
    return True, ""


def version():
    """"0.27.0" from the package's "tantivy v0.27.0, index_format v7"."""
    text = getattr(tantivy, "__version__", "?").split(",")[0]
    return text.rsplit(" v", 1)[-1]


def schema():
    builder = tantivy.SchemaBuilder()
    builder.add_unsigned_field("trace_id", stored=False, indexed=False, fast=True)
    builder.add_unsigned_field("span_id", stored=False, indexed=False, fast=True)
    builder.add_text_field("text", stored=False, tokenizer_name="default", index_option="freq")
    builder.add_text_field("han", stored=False, tokenizer_name=HAN_TOKENIZER,
                           index_option="freq")
    return builder.build()


def _register(index):
    analyzer = tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.ngram(2, NGRAM_MAX, False)).build()
    index.register_tokenizer(HAN_TOKENIZER, analyzer)
    return index


def create(path):
    """A new, empty index in the folder `path` (which must exist)."""
    return _register(tantivy.Index(schema(), path=path, reuse=False))


def open_index(path):
    return _register(tantivy.Index.open(path))


def han_runs(text):
    return HAN_RUN.findall(text)


class SpanFolder:
    """Folds a span's events into one document's fields as they arrive."""

    def __init__(self):
        self.open_spans = {}

    def add(self, events):
        """The folded spans that end within `events`: [(trace, span, text)]."""
        done = []
        for event in events:
            key = (int(event["trace_id"]), int(event["span_id"]))
            text = indexed_text(event)
            parts = self.open_spans.setdefault(key, [])
            if text:
                parts.append(text)
            if event["event_type"] == 2:
                done.append((*key, " ".join(self.open_spans.pop(key))))
        return done

    def rest(self):
        """Spans whose end event never came, folded as they stand."""
        rest = [(*key, " ".join(parts)) for key, parts in self.open_spans.items()]
        self.open_spans.clear()
        return rest


def add_spans(writer, spans):
    """Adds folded spans as documents (the timed part of a load)."""
    for trace_id, span_id, text in spans:
        doc = tantivy.Document()
        doc.add_unsigned("trace_id", trace_id)
        doc.add_unsigned("span_id", span_id)
        doc.add_text("text", text)
        for run in han_runs(text):
            doc.add_text("han", run)
        writer.add_document(doc)


def _word_query(schema_, word):
    if HAN_RUN.fullmatch(word):
        if len(word) <= NGRAM_MAX:
            return tantivy.Query.term_query(schema_, "han", word)
        grams = [word[i:i + NGRAM_MAX] for i in range(len(word) - NGRAM_MAX + 1)]
        return tantivy.Query.boolean_query(
            [(tantivy.Occur.Must, tantivy.Query.term_query(schema_, "han", g)) for g in grams])
    return tantivy.Query.term_query(schema_, "text", word.lower())


def query(schema_, terms):
    """Any of the terms, each scored by BM25 in its field."""
    if len(terms) == 1:
        return _word_query(schema_, terms[0])
    return tantivy.Query.boolean_query(
        [(tantivy.Occur.Should, _word_query(schema_, t)) for t in terms])


def search_top(index, searcher, terms, k=10):
    """[(trace id, span id)] of the best k spans."""
    hits = searcher.search(query(index.schema, terms), limit=k, count=False).hits
    addrs = [addr for _, addr in hits]
    return list(zip(searcher.fast_field_values("trace_id", addrs),
                    searcher.fast_field_values("span_id", addrs)))
