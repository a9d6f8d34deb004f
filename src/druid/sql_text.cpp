/*
 * Quotes text in one pass: it's becomes 'it''s', and empty text becomes ''.
 */
#include "druid/sql_text.h"

namespace druid {

std::string sqlString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace druid
