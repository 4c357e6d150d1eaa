// Text forms of the two annotation enumerations.
#include "metadata/metadata_records.h"

#include <array>
#include <utility>

namespace zr {
namespace {

// Folds only ASCII letters. Other bytes, including UTF-8 ones, must match exactly, and a length
// mismatch rejects at once.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<AnnotationTarget> AnnotationTarget::parse(std::string_view text) {
  if (iequals_ascii(text, "trace")) return AnnotationTarget::trace;
  if (iequals_ascii(text, "span")) return AnnotationTarget::span;
  return std::nullopt;
}

std::optional<AnnotationTarget> AnnotationTarget::from_byte(uint8_t b) {
  // A byte outside 0..1 is absent, never an unnamed enumeration value.
  if (b > span) return std::nullopt;
  return AnnotationTarget(static_cast<Value>(b));
}

// Any value other than span reads as "trace".
std::string_view AnnotationTarget::name() const { return value == span ? "span" : "trace"; }

std::optional<AnnotationStatus> AnnotationStatus::parse(std::string_view text) {
  // Several words map to one status, while name() returns only the second word of each group. For
  // example, "Done" parses to resolved and reads back as "resolved".
  static constexpr std::array<std::pair<std::string_view, AnnotationStatus::Value>, 10> kWords = {{
      {"open", active},
      {"active", active},
      {"done", resolved},
      {"resolved", resolved},
      {"accepted", resolved},
      {"rejected", rejected},
      {"dismissed", rejected},
      {"deleted", deleted},
      {"removed", deleted},
      {"archived", deleted},
  }};
  for (const auto& [word, status] : kWords) {
    if (iequals_ascii(text, word)) return AnnotationStatus(status);
  }
  return std::nullopt;
}

std::optional<AnnotationStatus> AnnotationStatus::from_byte(uint8_t b) {
  // Bytes above 3 are absent.
  if (b > deleted) return std::nullopt;
  return AnnotationStatus(static_cast<Value>(b));
}

std::string_view AnnotationStatus::name() const {
  switch (value) {
    case active: return "active";
    case resolved: return "resolved";
    case rejected: return "rejected";
    case deleted: return "deleted";
  }
  // Reached only for a value outside the enumeration, which from_byte never produces; such a value
  // reads as "active".
  return "active";
}

}  // namespace zr
