// The one reading of a whole value into a tree, for both readers (Reader and ReplyReader), over
// their common cursor interface: peek, the scalar reads and the container steps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/json/internal.h"
#include "platform/json/value.h"

namespace platform::json::internal {

template <class Cursor>
bool ReadValueAt(Cursor& c, Value& out) {
  switch (c.peek()) {
    case Value::Kind::Object: {
      Object obj;
      c.enterObject();
      std::string key;
      while (c.nextMember(key)) {
        Value v;
        if (!ReadValueAt(c, v)) return false;
        obj.emplace_back(std::move(key), std::move(v));
      }
      if (c.failed()) return false;
      out = Value(std::move(obj));
      return true;
    }
    case Value::Kind::Array: {
      Array arr;
      c.enterArray();
      while (c.nextElement()) {
        arr.emplace_back();
        if (!ReadValueAt(c, arr.back())) return false;
      }
      if (c.failed()) return false;
      out = Value(std::move(arr));
      return true;
    }
    case Value::Kind::String: {
      std::string str;
      if (!c.readString(str)) return false;
      out = Value(std::move(str));
      return true;
    }
    case Value::Kind::Bool: {
      bool b = false;
      if (!c.readBool(b)) return false;
      out = Value(b);
      return true;
    }
    case Value::Kind::Number: {
      std::string_view lit;
      if (!c.readNumber(lit)) return false;
      out = Value(Number{NumberValue(lit)});
      return true;
    }
    case Value::Kind::Null:
      if (!c.readNull()) return false;
      out = Value();
      return true;
  }
  return false;
}

}  // namespace platform::json::internal
