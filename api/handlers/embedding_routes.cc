// POST /v1/embeddings: attaches embedding vectors to existing spans. The body
// is a JSON array of {"trace_id","span_id","vector":[numbers]}; every item is
// checked (ids, finite values, one dimension, the span exists for the
// request's tenant) before any is stored, and the answer comes only once
// the vectors are synced. Embedding a span again replaces its vector. A
// vector that cannot be written fails the request with 500.
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "api/api_handlers.h"
#include "engine/engine_access.h"
#include "api/request_helpers.h"
#include "json/json.h"
#include "json/json_writer.h"
#include "vector/graph_index.h"

namespace zr {
namespace {

constexpr size_t kMaxEmbeddingsPerRequest = 10000;

struct Embedding {
  SpanKey key;
  std::vector<float> vector;
};

// A number, or a string, whose text is an id (unsigned decimal, else its hash).
std::optional<uint64_t> body_id(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* s = value->as_string()) return value->lossy() ? std::nullopt : parse_id_or_hash(*s);
  if (auto text = value->number_text()) return parse_u64_decimal(*text);
  return std::nullopt;
}

// The items of the body, or the 400 message.
Result<std::vector<Embedding>> parse_embeddings(std::string_view body) {
  using R = Result<std::vector<Embedding>>;
  ASSIGN_OR_RETURN(Json json, Json::parse(body));
  const JsonArray* items = json.as_array();
  if (items == nullptr) return R::error("embeddings body must be a JSON array");
  if (items->size() > kMaxEmbeddingsPerRequest) {
    return R::error("at most " + std::to_string(kMaxEmbeddingsPerRequest) + " embeddings per request");
  }
  std::vector<Embedding> out;
  out.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    std::string where = "embedding " + std::to_string(i) + ": ";
    if (!item.is_object()) return R::error(where + "must be an object");
    auto trace = body_id(item.get_first_non_null({"trace_id", "traceId"}));
    auto span = body_id(item.get_first_non_null({"span_id", "spanId"}));
    if (!trace) return R::error(where + "trace_id missing or invalid");
    if (!span) return R::error(where + "span_id missing or invalid");
    const Json* vector = item.get_non_null("vector");
    const JsonArray* values = vector ? vector->as_array() : nullptr;
    if (values == nullptr) return R::error(where + "vector must be an array of numbers");
    if (values->empty()) return R::error(where + "vector must not be empty");
    Embedding e{SpanKey{*trace, *span}, {}};
    e.vector.reserve(values->size());
    for (const Json& v : *values) {
      auto text = v.number_text();
      if (!text) return R::error(where + "vector must be an array of numbers");
      std::string digits(*text);
      float f = std::strtof(digits.c_str(), nullptr);
      if (!std::isfinite(f)) return R::error(where + "vector values must be finite 32-bit floats");
      e.vector.push_back(f);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The first key of `items` without a span the tenant may see, if any.
Result<std::optional<SpanKey>> first_missing_span(EngineAccess& engine, const std::vector<Embedding>& items,
                                                  std::optional<uint64_t> tenant) {
  ASSIGN_OR_RETURN(SnapshotPtr snapshot, engine.pin_snapshot());
  std::vector<SearchHit> hits;
  hits.reserve(items.size());
  for (const Embedding& e : items) hits.push_back(SearchHit{e.key.trace_id, e.key.span_id, 0});
  ASSIGN_OR_RETURN(auto joined, engine.spans().join_folded_with_stats(*snapshot, hits));
  std::unordered_set<SpanKey, SpanKeyHash> visible;
  for (const auto& [span, score] : joined.first) {
    if (!tenant || span.fields.tenant_id == tenant) visible.insert(span.key());
  }
  for (const Embedding& e : items) {
    if (!visible.count(e.key)) return std::optional<SpanKey>(e.key);
  }
  return std::optional<SpanKey>();
}

RouteResponse embeddings_route(EngineJsonApi& api, const RouteRequest& request) {
  auto items = parse_embeddings(request.body);
  if (!items.is_ok()) return error_response(400, items.message());
  EngineAccess& engine = api.engine();
  auto missing = first_missing_span(engine, *items, request.tenant);
  if (!missing.is_ok()) return error_response(500, missing.message());
  if (*missing) {
    return error_response(404, "span not found: trace_id=" + std::to_string((*missing)->trace_id) +
                                   " span_id=" + std::to_string((*missing)->span_id));
  }
  std::string mismatch;
  Status stored;
  Status synced;
  Status st = engine.writes().change_vector_index([&](GraphIndex& index) {
    // The catch-up has reloaded the graph if another process added to it, so
    // the dimension and the append position are current.
    size_t dim = items->empty() ? 0 : (*items)[0].vector.size();
    if (auto fixed = index.dimension()) dim = *fixed;
    for (size_t i = 0; i < items->size(); ++i) {
      if ((*items)[i].vector.size() != dim) {
        mismatch = "embedding " + std::to_string(i) + ": dimension mismatch: the index holds vectors of " +
                   std::to_string(dim) + " values, this one has " + std::to_string((*items)[i].vector.size());
        return;
      }
    }
    // A vector that fails to be stored stops the request: it and the items
    // after it are not applied, and the request fails. The items before it
    // are in place (a retry of the request replaces them again).
    for (size_t i = 0; i < items->size() && stored.is_ok(); ++i) {
      Embedding& e = (*items)[i];
      Status added = index.replace_embedding(e.key, std::move(e.vector));
      if (!added.is_ok()) stored = Status::error("embedding " + std::to_string(i) + ": " + added.message());
    }
    synced = index.flush();
  });
  if (!st.is_ok()) return failed_write_response(st);
  if (!stored.is_ok()) return failed_write_response(stored);
  // Embeddings whose files could not be synced are not acknowledged.
  if (!synced.is_ok()) return failed_write_response(synced);
  if (!mismatch.empty()) return error_response(400, mismatch);
  std::string out;
  JsonWriter(out).begin_object().u64("embedded", items->size()).end_object();
  return RouteResponse{200, std::move(out)};
}

}  // namespace

void add_embedding_handlers(HandlerTable& table) {
  table[static_cast<size_t>(RouteId::kEmbeddings)] = &embeddings_route;
}

}  // namespace zr
