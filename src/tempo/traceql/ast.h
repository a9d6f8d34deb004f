// The TraceQL queries this service answers, as the parser reads them. A query is a spanset
// expression (filters `{ … }` joined by `&&`/`||`, each optionally followed by scalar filters such
// as `| count() > 2`) and, for the metrics routes, one metrics stage at its end (`| rate() by(…)`).
// Every node keeps the byte offset it starts at, so that a later refusal can still say where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tempo::traceql {

// The span fields a condition can name without a scope.
enum class Intrinsic { Name, Status, Kind, Duration };

// Where a named attribute is looked up. `.key` is unscoped: the span's tag or the resource's.
enum class Scope { Span, Resource, Unscoped };

// What a condition or a metrics stage reads: an intrinsic, or an attribute by scope and key.
// `resource.service.name` is kept as an attribute of the resource scope with key "service.name".
struct Field {
  std::optional<Intrinsic> intrinsic;  // set for an intrinsic; scope and key are then unused
  Scope scope = Scope::Span;
  std::string key;      // the attribute's key, quoted pieces unquoted
  std::string written;  // the field as the query spells it (a metrics label is keyed by it)
  size_t position = 0;

  bool operator==(const Field&) const = default;
};

enum class StatusValue { Ok, Error, Unset };
enum class KindValue { Unspecified, Internal, Server, Client, Producer, Consumer };

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Duration {
  int64_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// A literal: string, integer, float, duration, boolean, nil, status or kind.
using Value =
    std::variant<std::string, int64_t, double, Duration, bool, Nil, StatusValue, KindValue>;

struct Literal {
  Value value;
  size_t position = 0;
  bool operator==(const Literal&) const = default;
};

enum class CompareOp { Eq, Ne, Gt, Ge, Lt, Le, Match, NotMatch };

// The condition on one span inside `{ … }`.
struct Condition;
using ConditionPtr = std::shared_ptr<const Condition>;

struct Comparison {
  Field field;
  CompareOp op = CompareOp::Eq;
  Literal value;
};
enum class LogicOp { And, Or };
struct Logical {
  LogicOp op = LogicOp::And;
  ConditionPtr left, right;
};
struct Negation {
  ConditionPtr operand;
};

struct Condition {
  std::variant<Comparison, Logical, Negation> node;
  size_t position = 0;
};

// `| count() > 2`, `| avg(duration) > 20ms`: an aggregate over a trace's spans of the spanset
// before it, compared with a literal (a number, or a duration for a duration field).
enum class Aggregate { Count, Avg, Min, Max, Sum };
struct ScalarFilter {
  Aggregate aggregate = Aggregate::Count;
  std::optional<Field> field;  // none for count()
  CompareOp op = CompareOp::Eq;
  Literal value;
  size_t position = 0;
};

// A spanset expression.
struct Spanset;
using SpansetPtr = std::shared_ptr<const Spanset>;

struct SpansetFilter {
  ConditionPtr condition;  // null for `{ }`, which keeps every span
};
// `A && B`: the trace has spans of both, and both sets are kept; `A || B`: of either.
struct SpansetOp {
  LogicOp op = LogicOp::And;
  SpansetPtr left, right;
};
// `input | stage`.
struct Pipeline {
  SpansetPtr input;
  ScalarFilter stage;
};

struct Spanset {
  std::variant<SpansetFilter, SpansetOp, Pipeline> node;
  size_t position = 0;
};

// The metrics stage of a query for the metrics routes.
enum class MetricsFunction {
  Rate,               // rate()
  CountOverTime,      // count_over_time()
  QuantileOverTime,   // quantile_over_time(field, q, …)
  HistogramOverTime,  // histogram_over_time(field)
  AvgOverTime,        // avg_over_time(field)
  MinOverTime,        // min_over_time(field)
  MaxOverTime,        // max_over_time(field)
};
struct MetricsStage {
  MetricsFunction function = MetricsFunction::Rate;
  std::optional<Field> field;     // the function's field, none for rate() and count_over_time()
  std::vector<double> quantiles;  // quantile_over_time's, each in [0, 1]
  std::vector<Field> by;          // by(…), in the order written
  size_t position = 0;
};

struct Query {
  SpansetPtr spans;  // never null: a query of a metrics stage alone reads `{ }`
  std::optional<MetricsStage> metrics;
};

}  // namespace tempo::traceql
