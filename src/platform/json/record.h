// How a record declares its JSON shape (see json.h), and the traits that walk the declaration.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json/value.h"

namespace platform::json {

// Record declarations.

enum Omit { Always = 0, OmitEmpty = 1 };

template <class T, class M>
struct MemberDecl {
  std::string_view key;
  M T::* ptr;
  Omit omit;
};

template <class T, class M>
constexpr MemberDecl<T, M> Member(std::string_view key, M T::* ptr, Omit omit = Always) {
  return {key, ptr, omit};
}

// Specialise with `static constexpr auto fields = std::make_tuple(Member(...), ...);`
template <class T>
struct Shape;

template <class T, class = void>
struct HasShape : std::false_type {};
template <class T>
struct HasShape<T, std::void_t<decltype(Shape<T>::fields)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Whether an `OmitEmpty` member is left out: empty text, zero, false, an empty list or map, an
// absent value or reference. A record held by value is never empty.
template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (std::is_same_v<M, Value>) {
    return m.isNull();
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    return m.empty();
  } else if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
    return !m;
  } else {
    return false;
  }
}

}  // namespace platform::json
