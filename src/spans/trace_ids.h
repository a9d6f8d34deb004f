// Trace ids as viewers type them. A stored `TraceId` is lower-case hex, 32 digits for a 128-bit
// id; a 64-bit id may be stored as its 16 digits or as 32 with 16 leading zeros, depending on
// the sender. Viewers copy ids in upper case, or show a 64-bit id in 16 digits whichever way it
// was stored, so a lookup by id asks for every stored form the typed text may stand for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace spans {

// The most hex digits of a trace id (128 bits).
inline constexpr size_t kMaxTraceIdDigits = 32;

// Whether `typed` is a trace id as a viewer may type it: 1 to 32 hex digits of either case.
bool IsTraceIdText(std::string_view typed);

// The stored forms to look for when a viewer types `typed`, the typed text in lower case first;
// then, for up to 16 digits, it zero-padded to 16; for fewer than 32, zero-padded to 32; for 32
// digits of which the first 16 are zeros, the last 16. Each form once. Empty when `typed` is not
// a trace id (IsTraceIdText).
std::vector<std::string> StoredTraceIdForms(std::string_view typed);

}  // namespace spans
