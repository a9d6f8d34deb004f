// The JSON layer against its oracle (tests/support/json_oracle: the layer as it stood before
// broker replies were read through simdjson), over mutated broker replies: each text compared as
// reply_comparison.h compares one. Every unmutated built-in seed must be taken by ReplyReader, or
// the comparison would only ever compare the oracle with its own copy. The writer alone is
// compared too, on random texts (valid and invalid UTF-8, every escape) and on random doubles and
// floats.
//
//   json_differential [--iterations N] [--seconds S] [--seed N] [--corpus DIR]... [--reply FILE]...
//
// --corpus adds every file of a directory as a seed, --reply one file (a big reply is slow to
// mutate: each mutation copies it). The run ends after N iterations or S seconds, whichever comes
// first. A mismatch prints what differs and writes the text to json_differential-failure.json.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reply_comparison.h"

namespace {

namespace json = platform::json;
using differential::CheckAll;
using differential::Counts;
using differential::Differs;
using differential::Failure;

// ---- seeds --------------------------------------------------------------------------

// Cells of scan rows: what Druid sends, and what a reply may hold besides.
const char* const kCells[] = {
    "1611136800000",
    "0",
    "-1",
    "9007199254740993",
    "12345678901234567890",
    "2.50",
    "-0",
    "-0.0",
    "1e21",
    "1E-7",
    "3.4028235e38",
    "0.1",
    "123456789012345",
    "1234567890123456",
    "\"frontend\"",
    R"("a\u003cb\u0026c\/d")",
    R"("line\nfeed\ttab")",
    R"("caf\u00e9")",
    R"("\ud83d\ude00")",
    R"("bad \ud800 half")",
    R"("\u2028 \u2029")",
    R"("</script>")",
    "\"\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\"",
    R"("q\"uote \\ back")",
    "\"\"",
    "\"\xe2\x80\xa8\"",
    R"([1,[2,[3]]])",
    R"({"k":"v","n":[true,false,null]})",
    "[]",
    "{}",
    "true",
    "false",
    "null",
    R"(["http.url","error"])",
    R"("net/http")",
    // Commas, brackets and quotes inside texts, where no window may be cut.
    R"("SELECT id, sku, quantity FROM inventory WHERE sku = $1 AND quantity > 0")",
    R"("[1,2], {\"k\":1,\"v\":[3,4]}, \\")",
    R"(",,,,")",
};

// Each row gets nine cells to match the nine columns, but a cell is drawn without regard to its
// column, so a time may come out as an array or a null. The text depends only on the state of
// `rng` and the two counts.
std::string ScanReply(std::mt19937_64& rng, int batches, int rows) {
  std::string out = "[";
  for (int b = 0; b < batches; ++b) {
    if (b) out += ",";
    out +=
        R"({"segmentId":"spans_2021-01-21_)" + std::to_string(b) +
        R"(","columns":["__time","SpanId","TraceId","ServiceName","Name","Kind","DurationNano","TagsKeys","TagsValues"],"events":[)";
    for (int r = 0; r < rows; ++r) {
      if (r) out += ",";
      out += "[";
      for (int c = 0; c < 9; ++c) {
        if (c) out += ",";
        out += kCells[rng() % std::size(kCells)];
      }
      out += "]";
    }
    out += "]}";
  }
  return out + "]";
}

// The layout of Jackson's default pretty printer, which Druid uses for ?pretty: a member a line
// with " : ", arrays on one line with blanks inside the brackets.
std::string Pretty(std::string_view compact) {
  std::string out;
  // The brackets open at this point: the depth gives the indent, and the last one tells whether a
  // comma parts members or elements.
  std::vector<char> open;
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      // The escaped byte is copied along with its backslash, so that \" does not end the string.
      // This relies on `compact` being valid JSON, where a backslash is never the last byte.
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Taken before the switch changes `open`. In {"a":{"b":1,"c":2}} the inner brace sees depth 1
    // and indents its first member by 2 + 2 blanks; the comma after it sees depth 2, so its pad is
    // already those 4.
    const std::string pad(2 * open.size(), ' ');
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
        open.push_back('{');
        out += compact[i + 1] == '}' ? "{ " : "{\n" + pad + "  ";
        break;
      case '[':
        open.push_back('[');
        out += "[ ";
        break;
      case '}':
        // Popped before the indent is computed, so that the brace lines up with the line that
        // opened it, not with its members.
        open.pop_back();
        out += "\n" + std::string(2 * open.size(), ' ') + "}";
        break;
      case ']':
        open.pop_back();
        out += " ]";
        break;
      case ':':
        out += " : ";
        break;
      case ',':
        // back() needs an open bracket, which holds for valid JSON: a comma cannot stand outside
        // of one.
        out += open.back() == '{' ? ",\n" + pad : ", ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The fixed generator keeps these seeds the same whatever --seed says. A text added here must be
// one that ReplyReader takes as some record when unmutated, since main fails the run otherwise.
std::vector<std::string> BuiltInSeeds() {
  std::mt19937_64 rng(1);
  std::vector<std::string> seeds;
  for (int i = 0; i < 3; ++i) {
    // Gives 1 batch of 3 rows, then 2 of 5, then 1 of 7.
    const std::string scan = ScanReply(rng, 1 + i % 2, 3 + 2 * i);
    seeds.push_back(scan);
    seeds.push_back(Pretty(scan));
  }
  seeds.push_back("null");
  seeds.push_back("[]");
  // Members that are null beside members that are absent, which a reader could easily treat
  // differently.
  seeds.push_back(R"([{"segmentId":"s","columns":null,"events":null},{"segmentId":"t"}])");
  // 1e400 is too large for a double and 1e-400 too small, and the results include an empty object
  // and a null.
  seeds.push_back(
      R"([{"timestamp":"2021-01-20T10:00:00.000Z","result":{"p50":123.5,"p99":1e21,"count":3,)"
      R"("name":"x\u00e9","nested":{"a":[1,2,{"b":null}]},"nan":"NaN","big":1e400,"tiny":1e-400}},)"
      R"({"timestamp":"2021-01-20T10:05:00.000Z","result":{}},{"timestamp":"t","result":null}])");
  seeds.push_back(Pretty(seeds.back()));
  // The same member comes as a number and as a text, "NaN" or "Infinity", and one object leaves
  // out the second member.
  seeds.push_back(
      R"([{"timestamp":"2021-01-20T10:00:00.000Z","result":{"value":12.5,"quantile_agg":3}},)"
      R"({"timestamp":"2021-01-20T10:05:00.000Z","result":{"value":"NaN","quantile_agg":0}},)"
      R"({"timestamp":"2021-01-20T10:10:00.000Z","result":{"value":"Infinity"}},)"
      R"({"timestamp":"2021-01-20T10:15:00.000Z","result":{"value":-3.4028234e38}}])");
  seeds.push_back(R"([["ServiceName"],["frontend"],["checkout-service"],["caf\u00e9"],[]])");
  seeds.push_back(R"([{"tagKeys":null,"tagCount":null},{"tagKeys":"http.url","tagCount":412}])");
  // 3.4028235677973366e38 lies halfway between the largest float and 2^128, the point from which
  // rounding to float gives infinity.
  seeds.push_back(
      R"([{"serviceName":null,"p99":null,"avgDuration":null,"numCalls":null},)"
      R"({"serviceName":"frontend","p99":2.5E8,"avgDuration":1.23456789E7,"numCalls":4211},)"
      R"({"serviceName":"auth","p99":0.5,"avgDuration":3.4028235677973366e38,"numCalls":0}])");
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold.
  seeds.push_back(
      R"([{"time":null,"p50":null,"p90":null,"p99":null,"numCalls":null,"numErrors":null},)"
      R"({"time":"2021-01-20T10:00:00.000Z","p50":1.0E3,"p90":2e3,"p99":16777217,)"
      R"("numCalls":10,"numErrors":1}])");
  // 1e-50 fits a double but becomes zero as a float, and 9223372036854775807 is the largest int64.
  seeds.push_back(
      R"([{"name":null,"p50":null,"p90":null,"p99":null,"numCalls":null},)"
      R"({"name":"HTTP GET /api","p50":0.1,"p90":1e-7,"p99":1e-50,"numCalls":9223372036854775807}])");
  // The URL holds &, < and >, characters that JSON writers differ in escaping.
  seeds.push_back(
      R"([{"time":null,"externalHttpUrl":null,"avgDuration":null,"numCalls":null},)"
      R"({"time":"2021-01-20T10:00:00Z","externalHttpUrl":"https://x.example/?a=1&b=<2>",)"
      R"("avgDuration":12.25,"numCalls":3}])");
  // Keys in other cases, and two in one object that differ by case alone, so that it matters which
  // of them wins.
  seeds.push_back(
      R"([{"time":null,"count":null},{"TIME":"2021-01-20T10:00:00.000Z","Count":5,"count":6}])");
  return seeds;
}

// Binary mode keeps line ends and invalid UTF-8 as they lie on disk. An empty file gives an empty
// seed, which Mutate accepts.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- mutations ----------------------------------------------------------------------

const char* const kSnippets[] = {
    "\\u0000",
    "\\ud800",
    "\\udc00",
    "\\ud83d\\ude00",
    "\\ud800\\u0041",
    "\\u2028",
    "\\/",
    "\\\"",
    "\\q",
    "\\u12",
    "\\uZZZZ",
    "\\",
    "\xc3\xa9",
    "\xe2\x80\xa8",
    "\xf0\x9f\x98\x80",
    "\xc0\xaf",
    "\xed\xa0\x80",
    "\xff",
    "\xf4\x90\x80\x80",
    "\xe2\x82",
    ",",
    "]",
    "[",
    "{",
    "}",
    ":",
    "\"",
    "null",
    "true",
    "false",
    "nul",
    "-",
    "1e400",
    "-1e400",
    "1e-400",
    "9223372036854775808",
    "-9223372036854775809",
    "123456789012345678901234567890",
    "0.1e-5",
    "1.5",
    "-0",
    "-0.0",
    "3.4028235677973366e38",
    "3.4028235e38",
    "1E5",
    "01",
    "1.",
    ".5",
    "+1",
    "1e",
    "0x1F",
    "NaN",
    "\"NaN\"",
    "\"Infinity\"",
    "\"-Infinity\"",
    " ",
    "\t",
    "\n",
    "\r",
    "\f",
    "\x01",
    "\x7f",
    "[1,]",
    "{\"a\":1,}",
    "{\"a\" 1}",
    "[1 2]",
    ",,",
    "\"\"",
    "{}",
    "[]",
};

// Each ends in a comma because it is inserted straight after an opening brace, before the members
// already there. In an empty object the comma is left trailing, as in {"name":null,}, which is not
// valid JSON and tests the refusal instead.
const char* const kDuplicateMembers[] = {
    R"("segmentId":"dup",)",  R"("SEGMENTID":"case",)",
    R"("events":[[1,"a"]],)", R"("Events":null,)",
    R"("columns":["x"],)",    R"("timestamp":"t2",)",
    R"("result":{"a":1},)",   R"("value":7.5,)",
    R"("VALUE":"NaN",)",      R"("serviceName":"x",)",
    R"("ServiceName":"y",)",  R"("p99":1.5,)",
    R"("numCalls":7,)",       R"("NUMCALLS":8,)",
    R"("numCalls":"9",)",     R"("time":"2021-01-20T10:00:00Z",)",
    R"("count":1.5,)",        R"("tagKeys":["a"],)",
    R"("name":null,)",        R"("unknown":{"deep":[1,{"x":[]}]},)",
    R"("p50":1e39,)",
};

// Nesting of a chosen depth: for depth 2 either [[]] or, one time in three, {"a":{"a":1}}. The
// depths crowd just above 500, and the brackets around the place of insertion add to them.
std::string Deep(std::mt19937_64& rng) {
  static const int kDepths[] = {1, 2, 100, 505, 506, 507, 508, 509, 510, 511, 512, 513, 600};
  const int depth = kDepths[rng() % std::size(kDepths)];
  std::string open, close;
  const bool objects = rng() % 3 == 0;
  for (int i = 0; i < depth; ++i) {
    open += objects ? "{\"a\":" : "[";
    close += objects ? "}" : "]";
  }
  // The innermost value, so that the nesting holds something.
  return open + (objects ? "1" : "") + close;
}

// Makes one edit in place, out of eleven equally likely draws. The result need not be JSON, nor
// UTF-8, and `s` may be empty on entry or become so, which is why the cases that index into it
// test for that first.
void Mutate(std::string& s, std::mt19937_64& rng) {
  // The position may equal the size, so that text can also be added at the very end; insert, erase
  // and substr all accept that position.
  auto at = [&] { return s.empty() ? 0 : static_cast<size_t>(rng() % (s.size() + 1)); };
  switch (rng() % 11) {
    case 0:  // truncation
      s.resize(at());
      break;
    case 1:  // any byte
      if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
      break;
    case 2: {  // a byte that means something to the grammar or to UTF-8
      static const char kBytes[] =
          "\"\\[]{},:-+.eE0123456789tfnul \t\n\r/\x00\x1f\x7f\x80\xc3\xe2\xed\xf0\xf4\xff";
      // sizeof rather than strlen, because the set holds a NUL of its own; the 1 taken off is the
      // literal's terminator.
      if (!s.empty()) s[rng() % s.size()] = kBytes[rng() % (sizeof kBytes - 1)];
      break;
    }
    // Two of the eleven draws land here, so snippets go in twice as often as any other single edit
    // is made.
    case 3:
    case 4:
      s.insert(at(), kSnippets[rng() % std::size(kSnippets)]);
      break;
    case 5: {  // a span deleted
      const size_t from = at();
      // erase stops at the end of the text, so the length needs no check; from the very end it
      // removes nothing.
      s.erase(from, 1 + rng() % 16);
      break;
    }
    case 6: {  // a span copied elsewhere
      const size_t from = at();
      // Copied out before the second position is drawn, so that the insertion cannot disturb its
      // own source. substr cuts the span short at the end of the text.
      const std::string span = s.substr(from, 1 + rng() % 32);
      s.insert(at(), span);
      break;
    }
    case 7:  // nesting at a random place, often at a value's
      s.insert(at(), Deep(rng));
      break;
    case 8: {  // a member after an opening brace: duplicate keys, keys in other cases
      std::vector<size_t> braces;
      for (size_t i = 0; i < s.size(); ++i) {
        // Braces inside strings count as well; a member inserted there breaks the string with its
        // quotes.
        if (s[i] == '{') braces.push_back(i + 1);
      }
      if (!braces.empty()) {
        s.insert(braces[rng() % braces.size()],
                 kDuplicateMembers[rng() % std::size(kDuplicateMembers)]);
      }
      break;
    }
    case 9: {  // a number replaced by another
      std::vector<std::pair<size_t, size_t>> numbers;
      for (size_t i = 0; i < s.size();) {
        // A run starts at a digit or a minus and takes in every following character a number may
        // hold. Strings are not skipped: the time "2021-01-20T10:05:00.000Z" offers the runs
        // 2021-01-20, 10, 05 and 00.000.
        if ((s[i] >= '0' && s[i] <= '9') || s[i] == '-') {
          size_t j = i;
          // strchr also finds the terminator of its set, so a NUL byte in the text would pass for
          // part of a number without the last test.
          while (j < s.size() && std::strchr("0123456789-+.eE", s[j]) != nullptr && s[j] != '\0')
            ++j;
          numbers.push_back({i, j - i});
          i = j;
        } else {
          ++i;
        }
      }
      if (!numbers.empty()) {
        const auto [from, length] = numbers[rng() % numbers.size()];
        // Values at the edges of the number types: 9223372036854775808 is one past the largest
        // int64, 9007199254740993 is 2^53 + 1 and so falls between two doubles, and 7e-46 is just
        // under half the smallest float, so that it rounds to zero where 1.4e-45 does not.
        static const char* const kNumbers[] = {"1e400",
                                               "-1e400",
                                               "1e-400",
                                               "9223372036854775807",
                                               "9223372036854775808",
                                               "-9223372036854775808",
                                               "18446744073709551616",
                                               "123456789012345678901234567890",
                                               "0.1e-5",
                                               "1.5",
                                               "-0",
                                               "-0.0",
                                               "3.4028235677973366e38",
                                               "3.4028235677973362e38",
                                               "1.17549435e-38",
                                               "1.4e-45",
                                               "7e-46",
                                               "16777217",
                                               "9007199254740993",
                                               "1E5",
                                               "2.50",
                                               "0.30000000000000004",
                                               "1e21",
                                               "1e-7",
                                               "4.9e-324",
                                               "2.2250738585072014e-308"};
        s.replace(from, length, kNumbers[rng() % std::size(kNumbers)]);
      }
      break;
    }
    case 10: {  // blanks
      static const char* const kBlanks[] = {" ", "\t", "\r\n", "\n    ", "  "};
      // A blank may also fall inside a string or a token, where it changes the value or breaks the
      // grammar.
      s.insert(at(), kBlanks[rng() % std::size(kBlanks)]);
      break;
    }
  }
}

// ---- the writer alone ---------------------------------------------------------------

std::string RandomText(std::mt19937_64& rng) {
  // Built from pieces rather than single random bytes, so that whole characters, broken sequences
  // such as the first two bytes of a three-byte one, and plain runs all come up often and next to
  // each other.
  static const char* const kPieces[] = {"a",
                                        "Z",
                                        " ",
                                        "\"",
                                        "\\",
                                        "/",
                                        "<",
                                        ">",
                                        "&",
                                        "\n",
                                        "\r",
                                        "\t",
                                        "\b",
                                        "\f",
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "\xc3\xa9",
                                        "\xe2\x80\xa8",
                                        "\xe2\x80\xa9",
                                        "\xf0\x9f\x98\x80",
                                        "\xff",
                                        "\xc0",
                                        "\xed\xa0\x80",
                                        "\xe2\x82",
                                        "\xf4\x90\x80\x80",
                                        "abcdefghijklmnopqrstuvwxyz0123456789",
                                        nullptr};  // a NUL byte
  std::string s;
  // From 0 to 23 pieces, so the empty text is tried too.
  const int pieces = static_cast<int>(rng() % 24);
  for (int i = 0; i < pieces; ++i) {
    const char* piece = kPieces[rng() % std::size(kPieces)];
    if (piece == nullptr) {
      // Added as a char: as a C string, a NUL would read as empty and add nothing.
      s += '\0';
    } else {
      s += piece;
    }
  }
  return s;
}

// Each call compares one random text, as a value and as an object key, and then five numbers. The
// oracle's own output names the number in a failure, since there is no text to show for it.
void CheckWriter(std::mt19937_64& rng, Counts& counts) {
  const std::string text = RandomText(rng);
  if (json::Encode(text) != json_oracle::Encode(text)) Differs("writer: text", text);
  const std::map<std::string, int64_t> keyed = {{text, 1}};
  if (json::Encode(keyed, 2) != json_oracle::Encode(keyed, 2)) Differs("writer: key", text);
  // All 64 bits are random, so NaN, the infinities and subnormal values can occur, but numbers
  // with few digits hardly ever do; `round` supplies those.
  const double d = std::bit_cast<double>(rng());
  // A whole number from -1000000 to 1000000 over a power of ten up to 10^11: a draw of 1123456
  // with exponent 3 gives 123.456. The cast to signed must come before the subtraction, or draws
  // below 1000000 would wrap to huge values.
  const double round = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
                       std::pow(10.0, static_cast<double>(rng() % 12));
  const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
  for (double x : {d, round}) {
    if (json::Encode(x) != json_oracle::Encode(x))
      Differs("writer: double " + json_oracle::Encode(x), "");
    // Narrowed as well, so that floats close to short decimals are met and not just the random
    // bits of `f`.
    const float fx = static_cast<float>(x);
    if (json::Encode(fx) != json_oracle::Encode(fx))
      Differs("writer: float " + json_oracle::Encode(fx), "");
  }
  if (json::Encode(f) != json_oracle::Encode(f))
    Differs("writer: float " + json_oracle::Encode(f), "");
  ++counts.writerChecks;
}

// Decoded as ReplyReader meets it: with room past its end, read where it lies, or without.
std::string WithOrWithoutRoom(const std::string& text, bool room) {
  std::string s;
  // Reserved before the append, so that the buffer keeps at least kReplyPadding bytes free past
  // the text. The string has to reach the reader by move or in place, since a copy need not keep
  // that capacity.
  if (room) s.reserve(text.size() + json::kReplyPadding);
  s.append(text);
  return s;
}

// For reading, not for parsing back: a backslash of the text is left as it is, and output stops
// after 600 bytes of input.
std::string Printable(std::string_view s) {
  std::string out;
  // Unsigned, so that 0xff prints as \xff; as a negative char it would widen to ffffffff.
  for (unsigned char c : s.substr(0, 600)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return s.size() > 600 ? out + "..." : out;
}

}  // namespace

// First every seed is compared unmutated, then random mutations of them until a limit is reached.
// Returns 0 when nothing differed, 1 on a difference and 2 on bad arguments.
int main(int argc, char** argv) {
  size_t iterations = 20000;
  // Zero means no time limit.
  double seconds = 0;
  uint64_t seed = 1;
  std::vector<std::string> seeds = BuiltInSeeds();
  // Taken before --corpus and --reply append theirs, so that an index below it marks a built-in
  // seed.
  const size_t builtIn = seeds.size();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Each option takes a value, so this is tested before the name is looked at: an unknown word
    // at the end of the line is reported as needing one.
    if (value == nullptr) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    // Steps onto the value, which is why the message for an unknown argument goes back to i - 1.
    ++i;
    if (arg == "--iterations") {
      iterations = std::strtoull(value, nullptr, 10);
    } else if (arg == "--seconds") {
      seconds = std::strtod(value, nullptr);
    } else if (arg == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--corpus") {
      // Subdirectories are not entered.
      for (const auto& entry : std::filesystem::directory_iterator(value)) {
        if (entry.is_regular_file()) seeds.push_back(ReadFile(entry.path()));
      }
    } else if (arg == "--reply") {
      seeds.push_back(ReadFile(value));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i - 1]);
      return 2;
    }
  }

  Counts counts;
  // Declared outside the try so that the handler can still report the text being compared.
  std::string current;
  try {
    // Unmutated, the built-in seeds are replies as they come: ReplyReader must take each as
    // some record, or the comparison would never compare ReplyReader with the oracle. (A corpus
    // file may be one it hands on, such as one with invalid UTF-8.)
    for (size_t k = 0; k < seeds.size(); ++k) {
      current = seeds[k];
      for (bool room : {true, false}) {
        // CheckAll stands first in the condition so that seeds from files are compared too; only
        // the demand that ReplyReader take the text is limited to the built-in ones.
        if (!CheckAll(WithOrWithoutRoom(current, room), counts) && k < builtIn) {
          Differs("ReplyReader took an unmutated seed as no record", current);
        }
      }
    }
    std::mt19937_64 rng(seed);
    // Started after the unmutated pass, so --seconds covers the random rounds alone. The clock is
    // read between rounds, and a round under way is finished.
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < iterations; ++i) {
      if (seconds > 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
              seconds) {
        break;
      }
      // A copy, so that mutations never pile up in the seed itself.
      current = seeds[rng() % seeds.size()];
      const int mutations = static_cast<int>(rng() % 4);  // none a quarter of the time
      for (int m = 0; m < mutations; ++m) Mutate(current, rng);
      // Small windows too, so that cuts fall everywhere: in strings, beside tokens, in texts
      // without a comma.
      static const size_t kWindows[] = {16, 64, 200, 1000};
      // The returned value is ignored here: a mutated text may rightly be taken as no record, and
      // only a difference ends the run.
      CheckAll(WithOrWithoutRoom(current, rng() % 2 == 0), counts,
               kWindows[rng() % std::size(kWindows)]);
      CheckWriter(rng, counts);
    }
  } catch (const Failure& f) {
    // Without a text of its own, the failure is shown with the reply of the current round.
    const std::string& text = f.text.empty() ? current : f.text;
    std::fprintf(stderr, "json_differential: seed %llu: %s\ntext (%zu bytes): %s\n",
                 static_cast<unsigned long long>(seed), f.what.c_str(), text.size(),
                 Printable(text).c_str());
    // Written whole and as raw bytes, where the message above is cut and escaped, so that the file
    // can be given back through --reply.
    std::ofstream("json_differential-failure.json", std::ios::binary) << text;
    return 1;
  }
  std::printf(
      "json_differential: seed %llu: %zu texts, %zu decodes: %zu refused by the oracle, %zu taken "
      "by ReplyReader; handed on to Decode though the oracle takes them: %zu for invalid UTF-8, "
      "%zu nested 500 deep or more, %zu else; %zu writer checks: no difference\n",
      static_cast<unsigned long long>(seed), counts.texts, counts.decodes, counts.oracleRefused,
      counts.indexedTook, counts.handedOnUtf8, counts.handedOnDeep, counts.handedOnOther,
      counts.writerChecks);
  // One example of the texts handed on for neither UTF-8 nor depth. These do not fail the run; the
  // example helps to tell why they were not taken.
  if (!counts.firstOther.empty()) {
    std::printf("first handed on else: %s\n", Printable(counts.firstOther).c_str());
  }
  return 0;
}
