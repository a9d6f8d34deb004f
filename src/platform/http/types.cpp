/*
 * Header lookups scan the stored list and compare names without regard to ASCII case, while path
 * variables and query parameters are matched exactly; the query string is parsed on the first
 * lookup and kept for later ones.
 */
#include "platform/http/types.h"

#include <algorithm>

#include "platform/http/query_string.h"

namespace platform::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// The view points into the stored header, so a later set, add or remove can leave it dangling.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (SameName(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(items_, [&](const Header& h) { return SameName(h.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  // The new value goes to the end of the list, not to the old place.
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return SameName(h.name, name); });
}

std::string_view Request::pathVar(std::string_view name) const {
  for (const auto& [k, v] : pathVars) {
    if (k == name) return v;
  }
  return {};
}

const std::string& Request::query(std::string_view name) const {
  // Static, so the reference returned for an absent name stays valid.
  static const std::string kEmpty;
  // Parsed once: a change of rawQuery after the first lookup is not seen.
  if (!queryValues_) queryValues_ = ParseQuery(rawQuery);
  for (const auto& [k, v] : *queryValues_) {
    if (k == name) return v;
  }
  return kEmpty;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
  if (!queryValues_) queryValues_ = ParseQuery(rawQuery);
  std::vector<std::string> values;
  for (const auto& [k, v] : *queryValues_) {
    if (k == name) values.push_back(v);
  }
  return values;
}

}  // namespace platform::http
