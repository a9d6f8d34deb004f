// The tokens of a TraceQL text. The lexer knows the shapes (numbers, durations, strings,
// attribute names that run up to an operator); which word is a keyword is the parser's concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tempo::traceql {

enum class Tok {
  End,
  LBrace,
  RBrace,
  LParen,
  RParen,
  Comma,
  Pipe,
  AndAnd,
  OrOr,
  Bang,
  Eq,
  Ne,
  Gt,
  Ge,
  Lt,
  Le,
  Match,
  NotMatch,
  Structural,       // >> << ~ !> !< !>> !<< &> &< &>> &<< &~ (text holds which)
  Arith,            // + - * / % ^ (text holds which)
  String,           // text: the value, escapes resolved
  Integer,          // integer
  Float,            // number
  Duration,         // integer: nanoseconds
  Ident,            // a word: keyword, intrinsic or function name
  Attribute,        // scope (span, resource, …; empty for `.key`) and text: the key
  ScopedIntrinsic,  // scope (span, trace, …) and text: the name after the colon
};

struct Token {
  Tok kind = Tok::End;
  size_t position = 0;  // byte offset of its first byte
  size_t end = 0;       // byte offset after its last byte
  std::string text;
  std::string scope;
  int64_t integer = 0;
  double number = 0;
};

struct LexError {
  std::string message;
  size_t position = 0;
};

// The tokens of `text`, ending with one Tok::End.
std::expected<std::vector<Token>, LexError> Lex(std::string_view text);

}  // namespace tempo::traceql
