// The tree of JSON values: member lookup and equality.
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/json/json.h"

namespace platform::json {

// Members are scanned one by one, so a lookup takes time linear in their number. The pointer leads
// into this object's own vector and dangles once that vector reallocates.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& [k, v] : asObject()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Arrays and objects compare element by element through this same operator, so member order
// counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Number:
      return a.asNumber().value == b.asNumber().value;
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Array:
      return a.asArray() == b.asArray();
    case Value::Kind::Object:
      return a.asObject() == b.asObject();
  }
  return false;
}

}  // namespace platform::json
