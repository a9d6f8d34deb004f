#include "tempo/traceql/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "tempo/traceql/lexer.h"

namespace tempo::traceql {

namespace {

// Deeper nesting than any written query needs; the parser recurses per level.
constexpr int kMaxDepth = 64;

std::string lineCol(std::string_view text, size_t position) {
  std::string_view before = text.substr(0, position);
  size_t line = 1 + static_cast<size_t>(std::ranges::count(before, '\n'));
  size_t lastNewline = before.rfind('\n');
  size_t column = lastNewline == std::string_view::npos ? position + 1 : position - lastNewline;
  return fmt::format("line {}, col {}", line, column);
}

struct Failure {
  std::string what;
  size_t position;
  bool unsupported;
};

constexpr std::array<std::pair<std::string_view, KindValue>, 6> kKinds = {{
    {"unspecified", KindValue::Unspecified},
    {"internal", KindValue::Internal},
    {"server", KindValue::Server},
    {"client", KindValue::Client},
    {"producer", KindValue::Producer},
    {"consumer", KindValue::Consumer},
}};
constexpr std::array<std::pair<std::string_view, StatusValue>, 3> kStatuses = {{
    {"ok", StatusValue::Ok},
    {"error", StatusValue::Error},
    {"unset", StatusValue::Unset},
}};
constexpr std::array<std::pair<std::string_view, Aggregate>, 5> kAggregates = {{
    {"count", Aggregate::Count},
    {"avg", Aggregate::Avg},
    {"min", Aggregate::Min},
    {"max", Aggregate::Max},
    {"sum", Aggregate::Sum},
}};
constexpr std::array<std::pair<std::string_view, MetricsFunction>, 7> kMetrics = {{
    {"rate", MetricsFunction::Rate},
    {"count_over_time", MetricsFunction::CountOverTime},
    {"quantile_over_time", MetricsFunction::QuantileOverTime},
    {"histogram_over_time", MetricsFunction::HistogramOverTime},
    {"avg_over_time", MetricsFunction::AvgOverTime},
    {"min_over_time", MetricsFunction::MinOverTime},
    {"max_over_time", MetricsFunction::MaxOverTime},
}};
// Functions of the language this service does not answer, for a refusal that names them.
constexpr std::array<std::string_view, 8> kOtherFunctions = {
    "compare", "sum_over_time", "topk", "bottomk", "by", "coalesce", "select", "with"};

template <class T, size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table,
                        std::string_view name) {
  for (auto& [text, value] : table) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool isComparison(Tok t) {
  return t == Tok::Eq || t == Tok::Ne || t == Tok::Gt || t == Tok::Ge || t == Tok::Lt ||
         t == Tok::Le || t == Tok::Match || t == Tok::NotMatch;
}

CompareOp compareOp(Tok t) {
  switch (t) {
    case Tok::Ne:
      return CompareOp::Ne;
    case Tok::Gt:
      return CompareOp::Gt;
    case Tok::Ge:
      return CompareOp::Ge;
    case Tok::Lt:
      return CompareOp::Lt;
    case Tok::Le:
      return CompareOp::Le;
    case Tok::Match:
      return CompareOp::Match;
    case Tok::NotMatch:
      return CompareOp::NotMatch;
    default:
      return CompareOp::Eq;
  }
}

// Why the pattern cannot be sent as it is, if it cannot. The pattern is wrapped as `^(?:p)$` and
// runs on Druid's (Java's) engine, so anything that could end the group early or read
// differently there than in TraceQL's dialect is refused: unbalanced parentheses, a trailing
// backslash, an unterminated \Q quote, a character class whose end the two dialects could see
// in different places (`[`, `&&` or `\\Q` inside one, `]` first), and the comments flag `x`.
std::optional<std::string> regexProblem(std::string_view p) {
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return "a regular expression cannot end with a backslash";
      if ((p[i + 1] >= '1' && p[i + 1] <= '9') || p[i + 1] == 'k') {
        return "a backreference in a regular expression";
      }
      if (p[i + 1] == 'Q') {
        size_t end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return "\\Q without \\E in a regular expression";
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') return "write ']' as '\\]' in a character class";
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '\\') {
          if (j + 1 >= p.size()) return "a regular expression cannot end with a backslash";
          if (p[j + 1] == 'Q') return "\\Q in a character class";
          ++j;
        } else if (p[j] == '[') {
          return "write '[' as '\\[' in a character class";
        } else if (p[j] == '&' && j + 1 < p.size() && p[j + 1] == '&') {
          return "'&&' in a character class";
        }
      }
      if (j >= p.size()) return "unterminated character class";
      i = j;
      continue;
    }
    if (c == '(') {
      ++depth;
      if (p.substr(i).starts_with("(?")) {
        if (i + 2 < p.size() && std::string_view("=!<>").find(p[i + 2]) != std::string_view::npos)
          return "a lookaround or atomic group in a regular expression";
        size_t j = i + 2;
        while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-')) {
          if (p[j] == 'x') return "the flag x in a regular expression";
          ++j;
        }
      }
    } else if (c == ')') {
      if (--depth < 0) return "unbalanced ')' in a regular expression";
    } else if ((c == '*' || c == '+' || c == '?' || c == '}') && i + 1 < p.size() &&
               p[i + 1] == '+') {
      return "a possessive quantifier in a regular expression";
    }
  }
  if (depth != 0) return "unbalanced '(' in a regular expression";
  return std::nullopt;
}

// The quantifier at `i`, if one starts there: `*`, `+`, `?`, `{n}`, `{n,}` or `{n,m}`.
struct Quantifier {
  size_t length = 0;
  bool repeats = false;    // may take its atom more than once
  bool unbounded = false;  // without an upper bound, or with one of ten or more
  bool branches = true;    // may take its atom a varying number of times (not `{n}`)
};
std::optional<Quantifier> quantifierAt(std::string_view p, size_t i) {
  if (i >= p.size()) return std::nullopt;
  if (p[i] == '*' || p[i] == '+') return Quantifier{1, true, true, true};
  if (p[i] == '?') return Quantifier{1, false, false, true};
  if (p[i] != '{') return std::nullopt;
  size_t j = i + 1;
  auto digits = [&](std::string& out) {
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) out.push_back(p[j++]);
  };
  std::string low, high;
  digits(low);
  if (low.empty()) return std::nullopt;
  bool comma = false;
  if (j < p.size() && p[j] == ',') {
    comma = true;
    ++j;
    digits(high);
  }
  if (j >= p.size() || p[j] != '}') return std::nullopt;
  // A bound of ten or more costs as much as none on the short values spans hold.
  const std::string& most = comma ? high : low;
  const bool unbounded = (comma && high.empty()) || most.size() > 1;
  const bool repeats = unbounded || most[0] > '1';
  return Quantifier{j + 1 - i, repeats, unbounded, comma && low != high};
}

// The most unbounded repetitions one pattern may hold. A backtracking engine such as Druid's can
// take time of the order of the value's length to that power on a value that does not match:
// three `.*` took four seconds on a text of 2,000 characters, and twelve would never end.
constexpr int kMaxUnboundedRepetitions = 3;

// Why the pattern (one regexProblem accepts) could take Druid's engine exponential or
// high-polynomial time on a value, if it could: a quantifier that can take a varying count
// inside a repeated group (`(a+)+`, `(.*x){5}`, `(a?){20}`), or more than
// kMaxUnboundedRepetitions unbounded repetitions. A matching thread
// cannot be interrupted inside one value, so that no time-out bounds it, the pattern is refused.
std::optional<std::string> regexCostProblem(std::string_view p) {
  std::vector<bool> groupBranches{false};  // per open group: whether it holds a varying quantifier
  int unbounded = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    bool closedGroupBranches = false;
    if (c == '\\') {
      if (p[i + 1] == 'Q') {
        i = p.find("\\E", i + 2) + 1;
      } else {
        ++i;
      }
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      for (; p[j] != ']'; ++j) {
        if (p[j] == '\\') ++j;
      }
      i = j;
    } else if (c == '(') {
      groupBranches.push_back(false);
      continue;
    } else if (c == ')') {
      closedGroupBranches = groupBranches.back();
      groupBranches.pop_back();
    } else if (quantifierAt(p, i)) {
      continue;  // a quantifier at the start of the pattern or of a group: read as a literal
    }
    auto q = quantifierAt(p, i + 1);
    if (!q) {
      groupBranches.back() = groupBranches.back() || closedGroupBranches;
      continue;
    }
    if (q->repeats && closedGroupBranches) {
      return "a repetition inside a repeated group in a regular expression (its matching time "
             "grows exponentially)";
    }
    if (q->unbounded && ++unbounded > kMaxUnboundedRepetitions) {
      return fmt::format("more than {} unbounded repetitions in a regular expression",
                         kMaxUnboundedRepetitions);
    }
    groupBranches.back() = groupBranches.back() || closedGroupBranches || q->branches;
    i += q->length;
    if (i + 1 < p.size() && p[i + 1] == '?') ++i;  // lazy
  }
  return std::nullopt;
}

bool hasPipeline(const Spanset& s) {
  if (std::holds_alternative<Pipeline>(s.node)) return true;
  if (auto* op = std::get_if<SpansetOp>(&s.node))
    return hasPipeline(*op->left) || hasPipeline(*op->right);
  return false;
}

bool isNumber(const Value& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
}

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens, bool allowMetrics)
      : text_(text), t_(std::move(tokens)), allowMetrics_(allowMetrics) {}

  std::expected<Query, Failure> run() {
    Query q;
    auto spans = pipeline(q.metrics, true);
    if (!spans) return std::unexpected(spans.error());
    if (peek().kind != Tok::End) {
      if (peek().kind == Tok::Structural) return structural(peek());
      if (peek().kind == Tok::Ident && peek().text == "with") {
        return unsupportedAt(peek(), "query hints with(…)");
      }
      return syntax(peek(), fmt::format("unexpected {}", describe(peek())));
    }
    q.spans = std::move(*spans);
    return q;
  }

 private:
  std::string_view text_;
  std::vector<Token> t_;
  size_t k_ = 0;
  int depth_ = 0;
  bool allowMetrics_;

  const Token& peek(size_t ahead = 0) const { return t_[std::min(k_ + ahead, t_.size() - 1)]; }
  const Token& take() {
    const Token& t = t_[k_];
    if (k_ + 1 < t_.size()) ++k_;
    return t;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::End:
        return "end of query";
      case Tok::String:
        return "string";
      case Tok::Integer:
      case Tok::Float:
        return "number";
      case Tok::Duration:
        return "duration";
      case Tok::Attribute:
        return "attribute";
      default:
        return fmt::format("'{}'",
                           t.kind == Tok::ScopedIntrinsic ? t.scope + ":" + t.text : t.text);
    }
  }

  std::unexpected<Failure> syntax(const Token& t, std::string what) const {
    return std::unexpected(Failure{std::move(what), t.position, false});
  }
  std::unexpected<Failure> unsupportedAt(const Token& t, std::string what) const {
    return std::unexpected(Failure{std::move(what), t.position, true});
  }
  std::unexpected<Failure> structural(const Token& t) const {
    return unsupportedAt(t, fmt::format("structural operator {}", t.text));
  }

  std::expected<void, Failure> expect(Tok kind, std::string_view what) {
    if (peek().kind != kind) {
      return syntax(peek(), fmt::format("expected {}, found {}", what, describe(peek())));
    }
    take();
    return {};
  }

  struct Deeper {
    int& depth;
    explicit Deeper(int& d) : depth(++d) {}
    ~Deeper() { --depth; }
  };

  // spansets { '|' stage }; `top` allows the metrics stage at the end.
  std::expected<SpansetPtr, Failure> pipeline(std::optional<MetricsStage>& metrics, bool top) {
    auto left = spansets();
    if (!left) return left;
    SpansetPtr s = std::move(*left);
    while (peek().kind == Tok::Pipe) {
      const Token& bar = take();
      const Token& head = peek();
      if (head.kind == Tok::LBrace)
        return unsupportedAt(head, "spanset filter as a pipeline stage");
      if (head.kind != Tok::Ident) {
        return syntax(head, fmt::format("expected a pipeline stage, found {}", describe(head)));
      }
      if (lookup(kAggregates, head.text)) {
        auto stage = scalarFilter();
        if (!stage) return std::unexpected(stage.error());
        s = std::make_shared<Spanset>(Spanset{Pipeline{s, std::move(*stage)}, bar.position});
        continue;
      }
      if (lookup(kMetrics, head.text)) {
        if (!top || !allowMetrics_) {
          return unsupportedAt(head, fmt::format("metrics function {}() in a search (use the "
                                                 "metrics routes)",
                                                 head.text));
        }
        auto stage = metricsStage();
        if (!stage) return std::unexpected(stage.error());
        metrics = std::move(*stage);
        if (peek().kind == Tok::Pipe) {
          return unsupportedAt(peek(), "a pipeline stage after a metrics function");
        }
        return s;
      }
      if (std::ranges::find(kOtherFunctions, head.text) != kOtherFunctions.end()) {
        return unsupportedAt(head, fmt::format("{}()", head.text));
      }
      return unsupportedAt(head, fmt::format("unknown function {}", head.text));
    }
    return s;
  }

  // primary { ('&&' | '||') primary }, one level, left to right.
  std::expected<SpansetPtr, Failure> spansets() {
    auto left = spansetPrimary();
    if (!left) return left;
    SpansetPtr s = std::move(*left);
    while (true) {
      const Token& op = peek();
      if (op.kind == Tok::Structural || op.kind == Tok::Gt || op.kind == Tok::Lt ||
          op.kind == Tok::NotMatch) {
        return structural(op);
      }
      if (op.kind != Tok::AndAnd && op.kind != Tok::OrOr) return s;
      take();
      auto right = spansetPrimary();
      if (!right) return right;
      // Which spans `A || B` returns depends on which side held in each trace; with a scalar
      // filter on a side that is a trace-level answer a span condition cannot carry.
      if (op.kind == Tok::OrOr && (hasPipeline(*s) || hasPipeline(**right))) {
        return unsupportedAt(op, "|| beside a scalar filter");
      }
      s = std::make_shared<Spanset>(Spanset{
          SpansetOp{op.kind == Tok::AndAnd ? LogicOp::And : LogicOp::Or, s, std::move(*right)},
          op.position});
    }
  }

  std::expected<SpansetPtr, Failure> spansetPrimary() {
    Deeper deeper(depth_);
    const Token& t = peek();
    if (depth_ > kMaxDepth) return syntax(t, "query nested too deeply");
    if (t.kind == Tok::LBrace) {
      take();
      ConditionPtr c;
      if (peek().kind != Tok::RBrace) {
        auto parsed = conditions();
        if (!parsed) return std::unexpected(parsed.error());
        c = std::move(*parsed);
      }
      if (auto closed = expect(Tok::RBrace, "'}'"); !closed) return std::unexpected(closed.error());
      return std::make_shared<Spanset>(Spanset{SpansetFilter{std::move(c)}, t.position});
    }
    if (t.kind == Tok::LParen) {
      take();
      std::optional<MetricsStage> none;
      auto inner = pipeline(none, false);
      if (!inner) return inner;
      if (auto closed = expect(Tok::RParen, "')'"); !closed) return std::unexpected(closed.error());
      return inner;
    }
    if (t.kind == Tok::Ident && lookup(kAggregates, t.text)) {
      // A bare `count() > 2` reads as `{ } | count() > 2`.
      auto stage = scalarFilter();
      if (!stage) return std::unexpected(stage.error());
      auto all = std::make_shared<Spanset>(Spanset{SpansetFilter{}, t.position});
      return std::make_shared<Spanset>(Spanset{Pipeline{all, std::move(*stage)}, t.position});
    }
    if (t.kind == Tok::Ident && lookup(kMetrics, t.text)) {
      return syntax(t, fmt::format("{}() must follow a spanset and '|'", t.text));
    }
    return syntax(t, fmt::format("expected '{{' or '(', found {}", describe(t)));
  }

  // Inside braces: unary { ('&&' | '||') unary }, one level, left to right.
  std::expected<ConditionPtr, Failure> conditions() {
    auto left = conditionUnary();
    if (!left) return left;
    ConditionPtr c = std::move(*left);
    while (peek().kind == Tok::AndAnd || peek().kind == Tok::OrOr) {
      const Token& op = take();
      auto right = conditionUnary();
      if (!right) return right;
      c = std::make_shared<Condition>(Condition{
          Logical{op.kind == Tok::AndAnd ? LogicOp::And : LogicOp::Or, c, std::move(*right)},
          op.position});
    }
    return c;
  }

  std::expected<ConditionPtr, Failure> conditionUnary() {
    Deeper deeper(depth_);
    const Token& t = peek();
    if (depth_ > kMaxDepth) return syntax(t, "query nested too deeply");
    if (t.kind == Tok::Bang) {
      take();
      if (peek().kind != Tok::LParen) {
        return unsupportedAt(peek(), "'!' before anything but a parenthesized condition");
      }
      auto operand = conditionUnary();
      if (!operand) return operand;
      return std::make_shared<Condition>(Condition{Negation{std::move(*operand)}, t.position});
    }
    if (t.kind == Tok::LParen) {
      take();
      auto inner = conditions();
      if (!inner) return inner;
      if (auto closed = expect(Tok::RParen, "')'"); !closed) return std::unexpected(closed.error());
      return inner;
    }
    return comparison();
  }

  std::expected<Field, Failure> field() {
    const Token& t = peek();
    Field f;
    f.position = t.position;
    f.written = std::string(text_.substr(t.position, t.end - t.position));
    static constexpr std::array<std::pair<std::string_view, Intrinsic>, 4> kIntrinsics = {{
        {"name", Intrinsic::Name},
        {"status", Intrinsic::Status},
        {"kind", Intrinsic::Kind},
        {"duration", Intrinsic::Duration},
    }};
    if (t.kind == Tok::Ident || (t.kind == Tok::ScopedIntrinsic && t.scope == "span")) {
      if (auto i = lookup(kIntrinsics, t.text)) {
        take();
        f.intrinsic = *i;
        return f;
      }
      if (t.text == "statusMessage") {
        return unsupportedAt(t, "statusMessage (no status message is stored)");
      }
      if (t.kind == Tok::ScopedIntrinsic)
        return unsupportedAt(t, fmt::format("intrinsic {}", f.written));
      static constexpr std::array<std::string_view, 4> kTraceLevel = {
          "traceDuration", "rootName", "rootServiceName", "childCount"};
      if (std::ranges::find(kTraceLevel, t.text) != kTraceLevel.end()) {
        return unsupportedAt(t, fmt::format("intrinsic {}", t.text));
      }
      return syntax(t, fmt::format("unknown field {}", t.text));
    }
    if (t.kind == Tok::ScopedIntrinsic)
      return unsupportedAt(t, fmt::format("intrinsic {}", f.written));
    if (t.kind != Tok::Attribute) {
      return syntax(t, fmt::format("expected a field, found {}", describe(t)));
    }
    f.key = t.text;
    if (t.scope == "span") {
      f.scope = Scope::Span;
    } else if (t.scope.empty()) {
      f.scope = Scope::Unscoped;
    } else if (t.scope == "resource") {
      if (t.text != "service.name") {
        return unsupportedAt(t, fmt::format("resource attribute {} (only resource.service.name "
                                            "is stored)",
                                            f.written));
      }
      f.scope = Scope::Resource;
    } else {
      return unsupportedAt(t, fmt::format("{} scope", t.scope));
    }
    take();
    return f;
  }

  std::expected<Literal, Failure> literal() {
    const Token& t = peek();
    Literal l;
    l.position = t.position;
    bool negative = false;
    if (t.kind == Tok::Arith && t.text == "-") {
      negative = true;
      take();
    }
    const Token& v = peek();
    auto number = [&](bool ok) -> std::expected<Literal, Failure> {
      if (negative && !ok) return syntax(v, "a number or duration must follow '-'");
      take();
      return l;
    };
    switch (v.kind) {
      case Tok::Integer:
        l.value = negative ? -v.integer : v.integer;
        return number(true);
      case Tok::Float:
        l.value = negative ? -v.number : v.number;
        return number(true);
      case Tok::Duration:
        l.value = Duration{negative ? -v.integer : v.integer};
        return number(true);
      case Tok::String:
        l.value = v.text;
        return number(false);
      case Tok::Ident:
        if (v.text == "true" || v.text == "false") {
          l.value = v.text == "true";
        } else if (v.text == "nil") {
          l.value = Nil{};
        } else if (v.text == "minInt" || v.text == "maxInt") {
          int64_t bound = v.text == "minInt" ? std::numeric_limits<int64_t>::min()
                                             : std::numeric_limits<int64_t>::max();
          l.value = negative ? -(bound + (bound < 0)) : bound;  // -minInt saturates
          return number(true);
        } else if (auto s = lookup(kStatuses, v.text)) {
          l.value = *s;
        } else if (auto k = lookup(kKinds, v.text)) {
          l.value = *k;
        } else {
          return syntax(v, fmt::format("expected a value, found '{}'", v.text));
        }
        return number(false);
      default:
        return syntax(v, fmt::format("expected a value, found {}", describe(v)));
    }
  }

  std::expected<ConditionPtr, Failure> comparison() {
    const Token& first = peek();
    auto f = field();
    if (!f) return std::unexpected(f.error());
    const Token& op = peek();
    if (op.kind == Tok::Structural) return structural(op);
    if (op.kind == Tok::Arith) return unsupportedAt(op, fmt::format("arithmetic {}", op.text));
    if (!isComparison(op.kind)) {
      if (op.kind == Tok::RBrace || op.kind == Tok::AndAnd || op.kind == Tok::OrOr ||
          op.kind == Tok::RParen) {
        return unsupportedAt(first, fmt::format("{} without a comparison", f->written));
      }
      return syntax(op, fmt::format("expected a comparison operator, found {}", describe(op)));
    }
    take();
    auto value = literal();
    if (!value) return std::unexpected(value.error());
    if (peek().kind == Tok::Arith) {
      return unsupportedAt(peek(), fmt::format("arithmetic {}", peek().text));
    }
    Comparison c{std::move(*f), compareOp(op.kind), std::move(*value)};
    if (auto typed = checkTypes(c, op); !typed) return std::unexpected(typed.error());
    size_t position = c.field.position;
    return std::make_shared<Condition>(Condition{std::move(c), position});
  }

  // The pairs of field, operator and value this service answers exactly; the rest are refused
  // here, so that a query that parses never reaches a statement it would answer wrongly.
  std::expected<void, Failure> checkTypes(const Comparison& c, const Token& op) {
    const Value& v = c.value.value;
    const bool eqOnly = c.op == CompareOp::Eq || c.op == CompareOp::Ne;
    const bool regex = c.op == CompareOp::Match || c.op == CompareOp::NotMatch;
    auto mismatch = [&](std::string_view what) -> std::expected<void, Failure> {
      return std::unexpected(Failure{fmt::format("{} {} {}", c.field.written, op.text, what),
                                     c.field.position, false});
    };
    if (std::holds_alternative<Nil>(v)) {
      if (!eqOnly) return mismatch("nil: nil takes only = and !=");
      return {};
    }
    if (regex && !std::holds_alternative<std::string>(v)) {
      return mismatch("needs a string regular expression");
    }
    if (regex) {
      if (auto problem = regexProblem(std::get<std::string>(v))) {
        return std::unexpected(Failure{*problem, c.value.position, false});
      }
      if (auto problem = regexCostProblem(std::get<std::string>(v))) {
        return std::unexpected(Failure{*problem, c.value.position, true});
      }
    }
    if (c.field.intrinsic) {
      switch (*c.field.intrinsic) {
        case Intrinsic::Name:
          if (!std::holds_alternative<std::string>(v)) return mismatch("needs a string");
          return {};
        case Intrinsic::Status:
          if (!std::holds_alternative<StatusValue>(v) || !eqOnly) {
            return mismatch("needs = or != and ok, error or unset");
          }
          return {};
        case Intrinsic::Kind:
          if (!std::holds_alternative<KindValue>(v) || !eqOnly) {
            return mismatch("needs = or != and a span kind");
          }
          return {};
        case Intrinsic::Duration:
          if (!std::holds_alternative<Duration>(v))
            return mismatch("needs a duration (e.g. 100ms)");
          return {};
      }
    }
    if (std::holds_alternative<StatusValue>(v) || std::holds_alternative<KindValue>(v)) {
      return mismatch("compares an attribute with a status or kind keyword");
    }
    if (std::holds_alternative<Duration>(v)) {
      return std::unexpected(
          Failure{"duration compared with an attribute", c.value.position, true});
    }
    if (std::holds_alternative<bool>(v) && !eqOnly) return mismatch("booleans take only = and !=");
    return {};
  }

  // A field for an aggregate or a metrics function: the duration or an attribute.
  std::expected<Field, Failure> numericField() {
    const Token& t = peek();
    auto f = field();
    if (!f) return f;
    if (f->intrinsic && *f->intrinsic != Intrinsic::Duration) {
      return syntax(t, fmt::format("{} is not numeric", f->written));
    }
    return f;
  }

  std::expected<ScalarFilter, Failure> scalarFilter() {
    const Token& name = take();
    ScalarFilter s;
    s.position = name.position;
    s.aggregate = *lookup(kAggregates, name.text);
    if (auto open = expect(Tok::LParen, "'('"); !open) return std::unexpected(open.error());
    if (s.aggregate != Aggregate::Count) {
      auto f = numericField();
      if (!f) return std::unexpected(f.error());
      s.field = std::move(*f);
    }
    if (auto closed = expect(Tok::RParen, "')'"); !closed) return std::unexpected(closed.error());
    const Token& op = peek();
    if (op.kind == Tok::Arith) return unsupportedAt(op, fmt::format("arithmetic {}", op.text));
    if (!isComparison(op.kind) || op.kind == Tok::Match || op.kind == Tok::NotMatch) {
      return syntax(
          op, fmt::format("expected a comparison after {}(), found {}", name.text, describe(op)));
    }
    take();
    s.op = compareOp(op.kind);
    auto value = literal();
    if (!value) return std::unexpected(value.error());
    if (peek().kind == Tok::Arith) {
      return unsupportedAt(peek(), fmt::format("arithmetic {}", peek().text));
    }
    const Value& v = value->value;
    bool durationField = s.field && s.field->intrinsic == Intrinsic::Duration;
    if (durationField ? !std::holds_alternative<Duration>(v) : !isNumber(v)) {
      return std::unexpected(Failure{fmt::format("{}() compares with {}", name.text,
                                                 durationField ? "a duration" : "a number"),
                                     value->position, false});
    }
    s.value = std::move(*value);
    return s;
  }

  std::expected<MetricsStage, Failure> metricsStage() {
    const Token& name = take();
    MetricsStage m;
    m.position = name.position;
    m.function = *lookup(kMetrics, name.text);
    if (auto open = expect(Tok::LParen, "'('"); !open) return std::unexpected(open.error());
    if (m.function != MetricsFunction::Rate && m.function != MetricsFunction::CountOverTime) {
      auto f = numericField();
      if (!f) return std::unexpected(f.error());
      m.field = std::move(*f);
      if (m.function == MetricsFunction::QuantileOverTime) {
        while (peek().kind == Tok::Comma) {
          take();
          const Token& q = peek();
          auto value = literal();
          if (!value) return std::unexpected(value.error());
          double p = std::holds_alternative<int64_t>(value->value)
                         ? static_cast<double>(std::get<int64_t>(value->value))
                     : std::holds_alternative<double>(value->value) ? std::get<double>(value->value)
                                                                    : -1;
          if (!isNumber(value->value) || !(p >= 0 && p <= 1)) {
            return syntax(q, "a quantile is a number from 0 to 1");
          }
          m.quantiles.push_back(p);
        }
        if (m.quantiles.empty()) return syntax(peek(), "quantile_over_time needs a quantile");
      }
    }
    if (auto closed = expect(Tok::RParen, "')'"); !closed) return std::unexpected(closed.error());
    if (peek().kind == Tok::Ident && peek().text == "by") {
      take();
      if (auto open = expect(Tok::LParen, "'('"); !open) return std::unexpected(open.error());
      while (true) {
        auto f = field();
        if (!f) return std::unexpected(f.error());
        m.by.push_back(std::move(*f));
        if (peek().kind != Tok::Comma) break;
        take();
      }
      if (auto closed = expect(Tok::RParen, "')'"); !closed) return std::unexpected(closed.error());
    }
    return m;
  }
};

}  // namespace

std::expected<Query, ParseError> Parse(std::string_view text, bool allowMetrics) {
  auto error = [&](std::string what, size_t position, bool unsupported) {
    position = std::min(position, text.size());
    std::string where = lineCol(text, position);
    return std::unexpected(ParseError{
        unsupported ? fmt::format("unsupported TraceQL: {} at {}", what, where)
                    : fmt::format("invalid TraceQL query: parse error at {}: {}", where, what),
        position, unsupported});
  };
  if (text.size() > kMaxQueryBytes) {
    return error(fmt::format("the query is longer than {} bytes", kMaxQueryBytes), 0, false);
  }
  auto tokens = Lex(text);
  if (!tokens) return error(tokens.error().message, tokens.error().position, false);
  auto parsed = Parser(text, std::move(*tokens), allowMetrics).run();
  if (!parsed)
    return error(parsed.error().what, parsed.error().position, parsed.error().unsupported);
  return std::move(*parsed);
}

}  // namespace tempo::traceql
