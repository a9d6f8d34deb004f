/*
 * Translates a parsed TraceQL query into the record that the SQL statement is built from.
 * MetricsQueryOf maps the function, takes over the quantiles, resolves the `by` fields one by one
 * and folds the spansets into one condition, then has CheckMetricsQuery judge the finished record.
 * The first construct that cannot be expressed ends the work with an error, and the query's text
 * is passed down only so that this error can give a line and column.
 */
#include "tempo/metrics_traceql.h"

#include <fmt/format.h>

#include <algorithm>

#include "spans/view_tags.h"
#include "tempo/traceql/conditions.h"

namespace tempo {

namespace {

namespace tq = traceql;

std::unexpected<platform::Error> unsupported(std::string_view text, size_t position,
                                             std::string_view what) {
  // Clamped because substr throws when the position lies past the end.
  position = std::min(position, text.size());
  std::string_view before = text.substr(0, position);
  const size_t line = 1 + static_cast<size_t>(std::ranges::count(before, '\n'));
  const size_t newline = before.rfind('\n');
  const size_t column = newline == std::string_view::npos ? position + 1 : position - newline;
  return platform::Fail(
      fmt::format("unsupported TraceQL: {} at line {}, col {}", what, line, column));
}

// An empty result means no restriction, not a failure. Nested `||` recurses, so `A || B || C`,
// grouped from the left, becomes ((A OR B) OR C).
platform::Result<std::string> spansCondition(const tq::SpansetPtr& spans, std::string_view text) {
  if (const auto* filter = std::get_if<tq::SpansetFilter>(&spans->node)) {
    return filter->condition ? tq::SpanSqlCondition(filter->condition) : std::string();
  }
  if (const auto* op = std::get_if<tq::SpansetOp>(&spans->node)) {
    // `A || B` keeps the spans of A and those of B, which is one span's condition; `A && B` asks
    // whether one trace holds both, which no grouping of spans tells.
    if (op->op == tq::LogicOp::And) {
      return unsupported(text, spans->position, "spanset && in a metrics query");
    }
    auto left = spansCondition(op->left, text);
    if (!left) return left;
    // The right side is translated even when the left is empty, so an unsupported construct there
    // is still refused.
    auto right = spansCondition(op->right, text);
    if (!right) return right;
    if (left->empty() || right->empty()) return std::string();  // `{ }` keeps every span
    return fmt::format("({} OR {})", *left, *right);
  }
  return unsupported(text, spans->position, "a scalar filter in a metrics query");
}

platform::Result<ByAttribute> byAttribute(const tq::Field& field, std::string_view text) {
  ByAttribute by{field.written};
  if (field.intrinsic) {
    switch (*field.intrinsic) {
      case tq::Intrinsic::Name:
        by.source = BySource::Name;
        return by;
      case tq::Intrinsic::Status:
        by.source = BySource::Status;
        return by;
      case tq::Intrinsic::Kind:
        by.source = BySource::Kind;
        return by;
      case tq::Intrinsic::Duration:
        // Leaves the switch for the refusal below; the other intrinsics have returned by then.
        break;
    }
    return unsupported(text, field.position, fmt::format("by({})", field.written));
  }
  // The service is the resource's attribute, which an unscoped name also finds.
  if (field.key == "service.name" && field.scope != tq::Scope::Span) {
    by.source = BySource::Service;
    return by;
  }
  // The tags the view builds from columns are grouped as the view shows them, as the filters
  // match them.
  const bool view = std::ranges::any_of(
      spans::kViewTags, [&](const spans::ViewTag& tag) { return tag.key == field.key; });
  by.source = view ? BySource::ViewTag : BySource::Tag;
  by.tagKey = field.key;
  return by;
}

// Maps the parser's enum to the record's, which keeps the record free of parser types. The return
// after the switch is reached only by a value outside the enumerators.
MetricsFunction functionOf(tq::MetricsFunction f) {
  switch (f) {
    case tq::MetricsFunction::Rate:
      return MetricsFunction::Rate;
    case tq::MetricsFunction::CountOverTime:
      return MetricsFunction::CountOverTime;
    case tq::MetricsFunction::QuantileOverTime:
      return MetricsFunction::QuantileOverTime;
    case tq::MetricsFunction::HistogramOverTime:
      return MetricsFunction::HistogramOverTime;
    case tq::MetricsFunction::AvgOverTime:
      return MetricsFunction::AvgOverTime;
    case tq::MetricsFunction::MinOverTime:
      return MetricsFunction::MinOverTime;
    case tq::MetricsFunction::MaxOverTime:
      return MetricsFunction::MaxOverTime;
  }
  return MetricsFunction::CountOverTime;
}

}  // namespace

platform::Result<MetricsQuery> MetricsQueryOf(const traceql::Query& query, std::string_view text) {
  if (!query.metrics) {
    return platform::Fail(
        "a metrics query ends in a metrics function, such as {} | rate() or {} | "
        "quantile_over_time(duration, .99)");
  }
  const tq::MetricsStage& stage = *query.metrics;
  MetricsQuery out;
  out.function = functionOf(stage.function);
  // A function written without a field, such as rate(), passes. A field is accepted only when it
  // is the duration intrinsic, so an ordinary attribute is refused at its own position.
  if (stage.field &&
      !(stage.field->intrinsic && *stage.field->intrinsic == tq::Intrinsic::Duration)) {
    return unsupported(text, stage.field->position,
                       fmt::format("{}({}) (only the duration is summarised)",
                                   MetricsFunctionName(out.function), stage.field->written));
  }
  out.quantiles = stage.quantiles;
  for (const auto& field : stage.by) {
    auto by = byAttribute(field, text);
    // The error is wrapped anew because the two results hold different value types.
    if (!by) return std::unexpected(by.error());
    out.by.push_back(std::move(*by));
  }
  auto condition = spansCondition(query.spans, text);
  if (!condition) return std::unexpected(condition.error());
  out.condition = std::move(*condition);
  // Runs last, since it compares the function with the quantiles and the `by` labels with each
  // other, and so needs the whole record.
  if (auto checked = CheckMetricsQuery(out); !checked) return std::unexpected(checked.error());
  return out;
}

}  // namespace tempo
