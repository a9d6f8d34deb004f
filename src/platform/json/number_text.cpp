// The writer's text forms of numbers (shortest round trip, ECMAScript layout) and of strings
// (JSON escapes, HTML-safe).
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/internal.h"
#include "platform/json/json.h"

namespace platform::json {

namespace {

// ECMAScript Number::toString given the shortest digits and the decimal exponent `n`
// (the value is 0.d1d2...dk × 10^n).
void AppendEcma(std::string& out, bool negative, std::string_view digits, int n) {
  if (negative) out += '-';
  int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits.substr(0, static_cast<size_t>(n)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, end);
  }
}

// Below 2^24 (float) or 2^53 (double) every integer is its own shortest form, and ECMAScript
// writes such an integer with all its digits: the common case of counts and times, without
// the digit search.
template <class F>
constexpr F kExactIntegers = sizeof(F) == 4 ? F(16777216) : F(9007199254740992.0);

template <class F>
void AppendShortestOf(std::string& out, F f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    out += '0';
    return;
  }
  char buf[64];
  if (std::fabs(f) < kExactIntegers<F> && f == std::trunc(f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(f));
    out.append(buf, end);
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // "-d.ddde+xx": the digits without the point, trailing zeros dropped, and the exponent.
  const char* p = buf;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  size_t k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  AppendEcma(out, negative, std::string_view(digits, k), exp + 1);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  unsigned char c = b(i);
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t j = 1; j < n; ++j) {
    if ((b(i + j) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + j) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp < 0xE000) return 0;
  return n;
}

}  // namespace

namespace internal {

void AppendShortest(std::string& out, double d) { AppendShortestOf(out, d); }
void AppendShortest(std::string& out, float f) { AppendShortestOf(out, f); }

}  // namespace internal

using internal::AppendShortest;

std::string FormatDouble(double d) {
  std::string out;
  AppendShortest(out, d);
  return out;
}

std::string FormatFloat(float f) {
  std::string out;
  AppendShortest(out, f);
  return out;
}

// Bytes copied as they stand: printable ASCII but the quote, the backslash and <, >, &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

namespace {

// Eight bytes, one per lane: a lane's top bit is set for a byte that is not plain, and the lowest
// set bit is exact (a borrow only runs upwards from a lane that is itself flagged).
uint64_t NotPlain8(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  const auto zeroLane = [](uint64_t x) { return (x - kOnes) & ~x & kTops; };
  uint64_t flagged = ((v - kOnes * 0x20) & ~v & kTops) | (v & kTops);  // below 0x20, from 0x80
  for (const uint64_t c :
       {uint64_t{'"'}, uint64_t{'\\'}, uint64_t{'<'}, uint64_t{'>'}, uint64_t{'&'}}) {
    flagged |= zeroLane(v ^ (kOnes * c));
  }
  return flagged;
}

}  // namespace

namespace internal {

// Most of a text is runs of such bytes, copied at once: the run is found 16 or 8 bytes a step.
size_t PlainPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison: below 0x20 and from 0x80 up alike.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (const uint64_t flagged = NotPlain8(v); flagged != 0) {
        return i + static_cast<size_t>(std::countr_zero(flagged)) / 8;
      }
    }
  }
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

}  // namespace internal

void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    i += internal::PlainPrefix(s.substr(i));
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

}  // namespace platform::json
