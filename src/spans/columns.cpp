#include "spans/columns.h"

namespace spans {

std::string StoredTag(std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(key.size() + 1 + value.size());
  out.append(key).push_back(':');
  out.append(value);
  return out;
}

}  // namespace spans
