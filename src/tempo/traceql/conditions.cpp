#include "tempo/traceql/conditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "druid/sql_text.h"
#include "spans/columns.h"
#include "spans/errors.h"
#include "spans/kinds.h"
#include "spans/view_tags.h"

namespace tempo::traceql {

namespace {

// A condition and its complement, both free of unknowns.
struct Cond {
  std::string pos, neg;
};

Cond constant(bool value) { return value ? Cond{"TRUE", "FALSE"} : Cond{"FALSE", "TRUE"}; }

Cond negate(Cond c) { return Cond{std::move(c.neg), std::move(c.pos)}; }

Cond both(const Cond& a, const Cond& b) {
  return Cond{fmt::format("({} AND {})", a.pos, b.pos), fmt::format("({} OR {})", a.neg, b.neg)};
}
Cond either(const Cond& a, const Cond& b) {
  return Cond{fmt::format("({} OR {})", a.pos, b.pos), fmt::format("({} AND {})", a.neg, b.neg)};
}

// `test` on an expression that is null when there is nothing to compare; its complement holds
// for those rows too.
Cond onValue(std::string_view subject, std::string test) {
  std::string neg = fmt::format("({} IS NULL OR NOT ({}))", subject, test);
  return Cond{std::move(test), std::move(neg)};
}

// A condition that is never unknown (IS NULL tests), with its complement.
Cond exact(std::string pos, std::string neg) { return Cond{std::move(pos), std::move(neg)}; }

// A string or boolean literal as the text a stored tag would hold.
std::optional<std::string> textOf(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::nullopt;
}

// How one field reads on a span: as text, as a number, whether it is there, and (when an index
// serves it better than the text expression) how equality with a text is tested.
struct Access {
  std::string text;    // null when the span has no such value
  std::string number;  // null when it has none or it does not read as a number
  Cond present;
  // Equality with a text, when a column holds it as it is compared; else `text = '…'`.
  std::function<Cond(const std::string&)> equals;
};

// The span holds the tag (spans::StoredTagSqlCondition says why not `Tags = …`).
Cond tagHeld(std::string_view key, std::string_view value) {
  return onValue(spans::kTags, spans::StoredTagSqlCondition(key, value));
}

Access storedTag(const std::string& key) {
  std::string value = spans::StoredTagValueSql(key);
  return Access{value, fmt::format("CAST({} AS DOUBLE)", value),
                exact(fmt::format("{} IS NOT NULL", value), fmt::format("{} IS NULL", value)),
                [key](const std::string& v) { return tagHeld(key, v); }};
}

Access column(std::string_view name) {
  std::string c(name);
  return Access{c, fmt::format("CAST({} AS DOUBLE)", c),
                exact(fmt::format("{} IS NOT NULL", c), fmt::format("{} IS NULL", c)),
                [c](const std::string& v) {
                  return onValue(c, fmt::format("{} = {}", c, druid::sqlString(v)));
                }};
}

// A tag the view derives from a column: the column's value where the view shows it, else the
// stored tag of the same key, as ShownViewTags and ShowsStoredTag decide.
Access viewTag(const spans::ViewTag& tag) {
  const std::string stored = spans::StoredTagValueSql(tag.key);
  auto presentOf = [](const std::string& text) {
    return exact(fmt::format("{} IS NOT NULL", text), fmt::format("{} IS NULL", text));
  };
  switch (tag.derivation) {
    case spans::Derivation::KindName: {
      std::string text = spans::ShownTagValueSql(tag.key);
      return Access{text, fmt::format("CAST({} AS DOUBLE)", text), presentOf(text), nullptr};
    }
    case spans::Derivation::PositiveNumber: {
      // A number: a text compares only with the stored tag the view falls back to.
      std::string shown = fmt::format("{} > 0", tag.column);
      std::string text = fmt::format("CASE WHEN {} THEN NULL ELSE {} END", shown, stored);
      std::string number = fmt::format(
          "CASE WHEN {} THEN CAST({} AS DOUBLE) ELSE CAST({} AS "
          "DOUBLE) END",
          shown, tag.column, stored);
      std::string either = fmt::format("COALESCE(CAST({} AS VARCHAR), {})", number, text);
      return Access{text, number, presentOf(either), nullptr};
    }
    case spans::Derivation::Text: {
      std::string text = spans::ShownTagValueSql(tag.key);
      return Access{text, fmt::format("CAST({} AS DOUBLE)", text), presentOf(text), nullptr};
    }
    case spans::Derivation::ErrorDefinition: {
      // `true` on the error spans, absent on the others; never a number.
      std::string error = spans::ErrorSpanSqlCondition();
      Cond isError = exact(error, "");
      std::string notError = spans::NotErrorSpanSqlCondition();
      isError.neg = notError;
      std::string text = spans::ShownTagValueSql(tag.key);
      return Access{text, "CAST(NULL AS DOUBLE)", isError, [isError](const std::string& v) {
                      return v == "true" ? isError : constant(false);
                    }};
    }
  }
  return storedTag(std::string(tag.key));
}

Access attribute(const std::string& key) {
  auto it = std::ranges::find(spans::kViewTags, key, &spans::ViewTag::key);
  return it == spans::kViewTags.end() ? storedTag(key) : viewTag(*it);
}

// The error condition and its complement (see viewTag).
Cond errorSpans() {
  return viewTag(*std::ranges::find(spans::kViewTags, "error", &spans::ViewTag::key)).present;
}

Cond compareAccess(const Access& a, CompareOp op, const Value& v) {
  if (std::holds_alternative<Nil>(v)) return op == CompareOp::Eq ? negate(a.present) : a.present;
  if (auto text = textOf(v)) {
    if (op == CompareOp::Match || op == CompareOp::NotMatch) {
      std::string like =
          fmt::format("REGEXP_LIKE({}, {})", a.text, druid::sqlString(AnchoredRegex(*text)));
      Cond match = onValue(a.text, like);
      if (op == CompareOp::Match) return match;
      // `!~` keeps the spans that have a value it does not match. Druid's REGEXP_LIKE of a null
      // is false, not unknown, so the value's presence is tested rather than left to NOT.
      return exact(fmt::format("({} IS NOT NULL AND NOT {})", a.text, like),
                   fmt::format("({} IS NULL OR {})", a.text, like));
    }
    if (op == CompareOp::Eq && a.equals) return a.equals(*text);
    return onValue(a.text,
                   fmt::format("{} {} {}", a.text, SqlCompareOp(op), druid::sqlString(*text)));
  }
  return onValue(a.number, fmt::format("{} {} {}", a.number, SqlCompareOp(op), SqlNumber(v)));
}

Cond statusIs(StatusValue s) {
  Cond error = errorSpans();
  if (s == StatusValue::Error) return error;
  Cond ok = tagHeld("otel.status_code", "OK");
  // A span is ok when its instrumentation said so and it is no error; unset otherwise.
  return s == StatusValue::Ok ? both(ok, negate(error)) : both(negate(ok), negate(error));
}

Cond kindIs(KindValue k) {
  static constexpr std::string_view kNames[] = {"unspecified", "internal", "server",
                                                "client",      "producer", "consumer"};
  if (k != KindValue::Unspecified) {
    return onValue(spans::kKind, spans::KindSqlCondition(kNames[static_cast<int>(k)]));
  }
  // Any stored text outside the five kinds, or none.
  std::string five;
  for (int i = 1; i < 6; ++i) {
    five += (i > 1 ? ", " : "") + druid::sqlString(spans::StoredKind(*spans::KindNamed(kNames[i])));
  }
  std::string in = fmt::format("{} IN ({})", spans::kKind, five);
  return negate(onValue(spans::kKind, in));
}

Cond comparison(const Comparison& c) {
  const Value& v = c.value.value;
  if (c.field.intrinsic) {
    switch (*c.field.intrinsic) {
      case Intrinsic::Name:
        if (std::holds_alternative<Nil>(v)) return constant(c.op != CompareOp::Eq);
        return compareAccess(column(spans::kName), c.op, v);
      case Intrinsic::Duration: {
        if (std::holds_alternative<Nil>(v)) return constant(c.op != CompareOp::Eq);
        Access d = column(spans::kDurationNano);
        d.number = spans::kDurationNano;
        return compareAccess(d, c.op, v);
      }
      case Intrinsic::Status:
        if (std::holds_alternative<Nil>(v)) return constant(c.op != CompareOp::Eq);
        return c.op == CompareOp::Eq ? statusIs(std::get<StatusValue>(v))
                                     : negate(statusIs(std::get<StatusValue>(v)));
      case Intrinsic::Kind:
        if (std::holds_alternative<Nil>(v)) return constant(c.op != CompareOp::Eq);
        return c.op == CompareOp::Eq ? kindIs(std::get<KindValue>(v))
                                     : negate(kindIs(std::get<KindValue>(v)));
    }
  }
  switch (c.field.scope) {
    case Scope::Resource:  // the parser lets only service.name through
      return compareAccess(column(spans::kServiceName), c.op, v);
    case Scope::Span:
      return compareAccess(attribute(c.field.key), c.op, v);
    case Scope::Unscoped: {
      Cond span = compareAccess(attribute(c.field.key), c.op, v);
      if (c.field.key != "service.name") return span;
      Cond resource = compareAccess(column(spans::kServiceName), c.op, v);
      // Absent means absent from both; any other test holds when either holds.
      if (std::holds_alternative<Nil>(v) && c.op == CompareOp::Eq) return both(span, resource);
      return either(span, resource);
    }
  }
  return constant(false);
}

Cond translate(const Condition& c) {
  if (auto* cmp = std::get_if<Comparison>(&c.node)) return comparison(*cmp);
  if (auto* n = std::get_if<Negation>(&c.node)) return negate(translate(*n->operand));
  const auto& l = std::get<Logical>(c.node);
  Cond a = translate(*l.left), b = translate(*l.right);
  return l.op == LogicOp::And ? both(a, b) : either(a, b);
}

}  // namespace

std::string_view SqlCompareOp(CompareOp op) {
  switch (op) {
    case CompareOp::Ne:
      return "<>";
    case CompareOp::Gt:
      return ">";
    case CompareOp::Ge:
      return ">=";
    case CompareOp::Lt:
      return "<";
    case CompareOp::Le:
      return "<=";
    default:
      return "=";
  }
}

std::string SqlNumber(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* n = std::get_if<Duration>(&v)) return std::to_string(n->nanos);
  return "NULL";
}

std::string FieldNumberSql(const Field& field) {
  if (field.intrinsic) return spans::kDurationNano;  // the parser lets only duration through
  if (field.scope == Scope::Resource) return column(spans::kServiceName).number;
  return attribute(field.key).number;
}

std::string AnchoredRegex(std::string_view pattern) { return fmt::format("^(?:{})$", pattern); }

std::string SpanSqlCondition(const ConditionPtr& condition) {
  if (!condition) return "TRUE";
  return translate(*condition).pos;
}

}  // namespace tempo::traceql
