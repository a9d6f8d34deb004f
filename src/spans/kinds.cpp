/*
 * Converts between a span kind, its API name and its stored text through one table, which the
 * lookups in both directions and the SQL condition all read.
 */
#include "spans/kinds.h"

#include <array>

#include "druid/sql_text.h"
#include "spans/columns.h"

namespace spans {

namespace {

struct KindTexts {
  SpanKind kind;
  std::string_view name;
  std::string_view stored;
};

// The rows stand in the enumerators' order, since textsOf indexes by the enum's numeric value:
// Client is 2 and reads the third row, "client" and "3". A row out of place would still compile
// and give another kind's texts.
constexpr std::array<KindTexts, 5> kKinds = {{
    {SpanKind::Internal, "internal", "1"},
    {SpanKind::Server, "server", "2"},
    {SpanKind::Client, "client", "3"},
    {SpanKind::Producer, "producer", "4"},
    {SpanKind::Consumer, "consumer", "5"},
}};

const KindTexts& textsOf(SpanKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view KindName(SpanKind kind) { return textsOf(kind).name; }

std::string_view StoredKind(SpanKind kind) { return textsOf(kind).stored; }

std::optional<SpanKind> KindNamed(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

std::optional<SpanKind> KindStored(std::string_view stored) {
  for (const auto& k : kKinds) {
    if (k.stored == stored) return k.kind;
  }
  return std::nullopt;
}

std::string KindSqlCondition(std::string_view name) {
  auto kind = KindNamed(name);
  if (!kind) return "FALSE";
  return std::string(kKind) + " = " + druid::sqlString(StoredKind(*kind));
}

}  // namespace spans
