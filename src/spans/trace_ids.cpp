/*
 * Checks a typed trace id and expands it into the distinct texts it may be stored as. Case is
 * folded first, so that padding, cutting and the duplicate check all work on lower-case text.
 */
#include "spans/trace_ids.h"

#include <algorithm>

namespace spans {

namespace {

constexpr size_t kShortIdDigits = 16;  // a 64-bit id

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `digits` must be at least id.size(), or the unsigned subtraction wraps; both callers check the
// length first.
std::string padded(std::string_view id, size_t digits) {
  return std::string(digits - id.size(), '0').append(id);
}

}  // namespace

bool IsTraceIdText(std::string_view typed) {
  return !typed.empty() && typed.size() <= kMaxTraceIdDigits && std::ranges::all_of(typed, isHex);
}

std::vector<std::string> StoredTraceIdForms(std::string_view typed) {
  if (!IsTraceIdText(typed)) return {};
  std::string id(typed);
  std::ranges::transform(id, id.begin(), lower);
  std::vector<std::string> forms{id};
  auto add = [&forms](std::string form) {
    if (std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  };
  if (id.size() <= kShortIdDigits) add(padded(id, kShortIdDigits));
  if (id.size() < kMaxTraceIdDigits) {
    add(padded(id, kMaxTraceIdDigits));
  } else if (id.find_first_not_of('0') >= kMaxTraceIdDigits - kShortIdDigits) {
    add(id.substr(kMaxTraceIdDigits - kShortIdDigits));
  }
  return forms;
}

}  // namespace spans
