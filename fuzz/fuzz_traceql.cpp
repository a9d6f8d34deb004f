// The TraceQL parser and the translation of its filters on any text: no crash, every refusal
// in one of the two phrasings with its position inside the text, and every accepted filter's
// SQL condition made only of the schema's own words, numbers and operators outside its quoted
// literals, so that no text of a query reaches a statement but inside a literal.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tempo/traceql/conditions.h"
#include "tempo/traceql/parser.h"

namespace {

using namespace tempo::traceql;

bool knownWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "TRUE",         "FALSE",       "AND",          "OR",
      "NOT",          "IS",          "NULL",         "IN",
      "CAST",         "AS",          "DOUBLE",       "VARCHAR",
      "CASE",         "WHEN",        "THEN",         "ELSE",
      "END",          "COALESCE",    "NULLIF",       "MV_OFFSET",
      "MV_OFFSET_OF", "REGEXP_LIKE", "MV_CONTAINS",  "Name",
      "ServiceName",  "Kind",        "DurationNano", "StatusCode",
      "Tags",         "TagsKeys",    "TagsValues",   "ExternalHttpUrl"};
  for (auto k : kWords) {
    if (k == w) return true;
  }
  return false;
}

// The text outside the literals: words of the schema, numbers, operators and punctuation.
void checkCondition(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      for (++i;; ++i) {
        FUZZ_CHECK(i < sql.size(), "every literal is closed");
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            ++i;
            continue;
          }
          break;
        }
      }
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
        ++i;
      FUZZ_CHECK(knownWord(sql.substr(start, i - start)), "only the schema's words");
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Numbers as the translation prints them (1.5, 1e+20, -3).
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.' ||
                                ((sql[i] == '+' || sql[i] == '-') && (sql[i - 1] == 'e')))) {
        FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(sql[i])) || sql[i] == '.' ||
                       sql[i] == 'e' || sql[i] == '+' || sql[i] == '-',
                   "a number is digits, a point and an exponent");
        ++i;
      }
      continue;
    }
    FUZZ_CHECK(std::string_view(" (),<>=-").find(c) != std::string_view::npos,
               "only operators and punctuation between");
    ++i;
  }
}

void checkSpans(const Spanset& s) {
  if (auto* f = std::get_if<SpansetFilter>(&s.node)) {
    checkCondition(SpanSqlCondition(f->condition));
  } else if (auto* op = std::get_if<SpansetOp>(&s.node)) {
    checkSpans(*op->left);
    checkSpans(*op->right);
  } else {
    checkSpans(*std::get<Pipeline>(s.node).input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  for (bool metrics : {false, true}) {
    auto q = Parse(text, metrics);
    if (!q) {
      const auto& e = q.error();
      FUZZ_CHECK(e.position <= text.size(), "the position lies in the text");
      FUZZ_CHECK(
          e.message.starts_with(e.unsupported ? "unsupported TraceQL: "
                                              : "invalid TraceQL query: parse error at line "),
          "one of the two phrasings");
      continue;
    }
    FUZZ_CHECK(q->spans != nullptr, "a query has spans");
    FUZZ_CHECK(metrics || !q->metrics, "a search has no metrics stage");
    checkSpans(*q->spans);
  }
  return 0;
}
