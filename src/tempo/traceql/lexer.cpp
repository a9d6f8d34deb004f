#include "tempo/traceql/lexer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/time_text.h"

namespace tempo::traceql {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isLetter(c) || isDigit(c); }

// An attribute name ends at whitespace or at one of these; everything else (dots, dashes,
// colons, slashes, any byte above ASCII) belongs to it.
bool endsName(char c) {
  return isSpace(c) || std::string_view("{}()=~!<>&|^,").find(c) != std::string_view::npos;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::expected<std::vector<Token>, LexError> run() {
    std::vector<Token> out;
    while (true) {
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      Token t;
      t.position = i_;
      if (i_ >= s_.size()) {
        t.end = i_;
        out.push_back(std::move(t));
        return out;
      }
      if (auto failed = next(t)) return std::unexpected(std::move(*failed));
      t.end = i_;
      out.push_back(std::move(t));
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  bool startsWith(std::string_view p) const { return s_.substr(i_).starts_with(p); }

  LexError fail(size_t position, std::string message) const {
    return LexError{std::move(message), position};
  }

  std::optional<LexError> next(Token& t) {
    const char c = s_[i_];
    // Longest operators first.
    static constexpr std::array<std::pair<std::string_view, Tok>, 27> kOps = {{
        {"!>>", Tok::Structural}, {"!<<", Tok::Structural}, {"&>>", Tok::Structural},
        {"&<<", Tok::Structural}, {"&&", Tok::AndAnd},      {"||", Tok::OrOr},
        {"!=", Tok::Ne},          {"!~", Tok::NotMatch},    {"=~", Tok::Match},
        {">=", Tok::Ge},          {"<=", Tok::Le},          {">>", Tok::Structural},
        {"<<", Tok::Structural},  {"!>", Tok::Structural},  {"!<", Tok::Structural},
        {"&>", Tok::Structural},  {"&<", Tok::Structural},  {"&~", Tok::Structural},
        {"=", Tok::Eq},           {">", Tok::Gt},           {"<", Tok::Lt},
        {"~", Tok::Structural},   {"!", Tok::Bang},         {"{", Tok::LBrace},
        {"}", Tok::RBrace},       {"(", Tok::LParen},       {")", Tok::RParen},
    }};
    for (auto [text, kind] : kOps) {
      if (startsWith(text)) {
        t.kind = kind;
        t.text = text;
        i_ += text.size();
        return std::nullopt;
      }
    }
    if (c == ',') return single(t, Tok::Comma);
    if (c == '|') return single(t, Tok::Pipe);
    if (std::string_view("+-*/%^").find(c) != std::string_view::npos) return single(t, Tok::Arith);
    if (c == '"') return quoted(t);
    if (c == '`') return raw(t);
    if (isDigit(c) || (c == '.' && isDigit(at(i_ + 1)))) return number(t);
    if (c == '.') {
      ++i_;
      t.kind = Tok::Attribute;
      return name(t);
    }
    if (isLetter(c)) return word(t);
    if (c == '&') return fail(i_, "'&' must be '&&'");
    return fail(i_, fmt::format("unexpected character {}", printable(c)));
  }

  static std::string printable(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
  }

  std::optional<LexError> single(Token& t, Tok kind) {
    t.kind = kind;
    t.text = std::string(1, s_[i_++]);
    return std::nullopt;
  }

  std::optional<LexError> word(Token& t) {
    size_t start = i_;
    while (i_ < s_.size() && isWordChar(s_[i_])) ++i_;
    std::string w(s_.substr(start, i_ - start));
    static constexpr std::array<std::string_view, 6> kAttributeScopes = {
        "span", "resource", "event", "link", "instrumentation", "parent"};
    static constexpr std::array<std::string_view, 5> kIntrinsicScopes = {"span", "trace", "event",
                                                                         "link", "instrumentation"};
    if (at(i_) == '.' && std::ranges::find(kAttributeScopes, w) != kAttributeScopes.end()) {
      ++i_;
      t.kind = Tok::Attribute;
      t.scope = std::move(w);
      return name(t);
    }
    if (at(i_) == ':' && std::ranges::find(kIntrinsicScopes, w) != kIntrinsicScopes.end()) {
      ++i_;
      size_t from = i_;
      while (i_ < s_.size() && isWordChar(s_[i_])) ++i_;
      if (i_ == from) return fail(from, fmt::format("intrinsic name expected after '{}:'", w));
      t.kind = Tok::ScopedIntrinsic;
      t.scope = std::move(w);
      t.text = std::string(s_.substr(from, i_ - from));
      return std::nullopt;
    }
    t.kind = Tok::Ident;
    t.text = std::move(w);
    return std::nullopt;
  }

  // An attribute key after its scope's dot: plain runs and double-quoted pieces.
  std::optional<LexError> name(Token& t) {
    size_t start = i_;
    std::string key;
    while (i_ < s_.size() && !endsName(s_[i_])) {
      if (s_[i_] != '"') {
        key.push_back(s_[i_++]);
        continue;
      }
      size_t open = i_++;
      while (true) {
        if (i_ >= s_.size()) return fail(open, "unterminated quoted attribute name");
        char c = s_[i_++];
        if (c == '"') break;
        if (c == '\\') {
          char e = at(i_);
          if (e != '"' && e != '\\') {
            return fail(i_ - 1, "only \\\" and \\\\ escapes are allowed in an attribute name");
          }
          ++i_;
          c = e;
        }
        key.push_back(c);
      }
    }
    if (i_ == start) return fail(start, "attribute name expected");
    t.text = std::move(key);
    return std::nullopt;
  }

  std::optional<LexError> raw(Token& t) {
    size_t open = i_++;
    size_t close = s_.find('`', i_);
    if (close == std::string_view::npos) return fail(open, "unterminated string");
    t.kind = Tok::String;
    t.text = std::string(s_.substr(i_, close - i_));
    i_ = close + 1;
    return std::nullopt;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // `count` digits of `base` at i_, as a number; nullopt when they are not there.
  std::optional<uint32_t> digits(size_t count, int base) {
    uint32_t v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = at(i_ + k);
      int d = isDigit(c)               ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : 99;
      if (d >= base) return std::nullopt;
      v = v * base + d;
    }
    i_ += count;
    return v;
  }

  // A double-quoted string with the escapes of Go's string literals.
  std::optional<LexError> quoted(Token& t) {
    size_t open = i_++;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail(open, "unterminated string");
      char c = s_[i_];
      if (c == '\n') return fail(i_, "newline in string");
      ++i_;
      if (c == '"') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      size_t escape = i_ - 1;
      char e = at(i_++);
      switch (e) {
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        case 'x': {
          auto v = digits(2, 16);
          if (!v) return fail(escape, "invalid \\x escape");
          out.push_back(static_cast<char>(*v));
          break;
        }
        case 'u':
        case 'U': {
          auto v = digits(e == 'u' ? 4 : 8, 16);
          if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
            return fail(escape, fmt::format("invalid \\{} escape", e));
          }
          appendUtf8(out, *v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            --i_;
            auto v = digits(3, 8);
            if (!v || *v > 255) return fail(escape, "invalid octal escape");
            out.push_back(static_cast<char>(*v));
            break;
          }
          return fail(escape, "unknown escape in string");
      }
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    return std::nullopt;
  }

  // A number, or a duration when a unit follows it (pieces may repeat: 1h30m, 1.5s).
  std::optional<LexError> number(Token& t) {
    size_t start = i_;
    __int128 nanos = 0;
    bool duration = false;
    while (true) {
      size_t pieceStart = i_;
      while (isDigit(at(i_))) ++i_;
      size_t intEnd = i_;
      bool fraction = false;
      if (at(i_) == '.' && isDigit(at(i_ + 1))) {
        fraction = true;
        ++i_;
        while (isDigit(at(i_))) ++i_;
      }
      std::string_view piece = s_.substr(pieceStart, i_ - pieceStart);
      const platform::DurationUnit* unit = nullptr;
      for (const auto& u : platform::kDurationUnits) {
        // "ms" is tried before "m"; a unit followed by a letter is a longer word, not a unit.
        if (s_.substr(i_).starts_with(u.text) && !isLetter(at(i_ + u.text.size()))) {
          unit = &u;
          break;
        }
      }
      if (!unit) {
        if (isLetter(at(i_)) || static_cast<unsigned char>(at(i_)) >= 0x80) {
          return fail(i_, "unknown duration unit");
        }
        if (duration) return fail(pieceStart, "a duration piece needs a unit");
        t.text = std::string(piece);
        if (!fraction) {
          int64_t v = 0;
          auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
          if (r.ec != std::errc()) return fail(start, "integer out of range");
          t.kind = Tok::Integer;
          t.integer = v;
        } else {
          double v = 0;
          auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
          if (r.ec != std::errc()) return fail(start, "number out of range");
          t.kind = Tok::Float;
          t.number = v;
        }
        return std::nullopt;
      }
      duration = true;
      i_ += unit->text.size();
      // Whole part exactly, the fraction rounded to the nanosecond.
      __int128 whole = 0;
      for (size_t k = pieceStart; k < intEnd; ++k) {
        whole = whole * 10 + (s_[k] - '0');
        if (whole > std::numeric_limits<int64_t>::max())
          return fail(start, "duration out of range");
      }
      nanos += whole * unit->nanos;
      if (fraction) {
        double f = 0;
        std::string_view frac = s_.substr(intEnd, i_ - unit->text.size() - intEnd);
        std::from_chars(frac.data(), frac.data() + frac.size(), f);  // ".5"
        nanos += static_cast<__int128>(std::llround(f * static_cast<double>(unit->nanos)));
      }
      if (nanos > std::numeric_limits<int64_t>::max()) return fail(start, "duration out of range");
      if (!isDigit(at(i_)) && !(at(i_) == '.' && isDigit(at(i_ + 1)))) break;
    }
    t.kind = Tok::Duration;
    t.integer = static_cast<int64_t>(nanos);
    t.text = std::string(s_.substr(start, i_ - start));
    return std::nullopt;
  }
};

}  // namespace

std::expected<std::vector<Token>, LexError> Lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace tempo::traceql
