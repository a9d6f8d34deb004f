// The one rule by which span conditions (service, operation, duration range, tag conditions,
// error or not, span kind) become a Druid filter; span search and span aggregates both use it.
#pragma once

#include "api_v1/params.h"
#include "druid/filters.h"
#include "platform/result.h"

namespace api_v1 {

// Each condition is and-joined to everything built before it, so the filter nests to the left
// with the first condition innermost. No condition gives no filter (a null pointer).
// The kind is a span kind's name (`server`), sent as its stored `Kind` text. Errors: "Tag
// Operator %s not supported" for a tag operator other than "equals"/"contains", "spanKind param
// is not in correct format" for a kind the parsers would have refused.
platform::Result<druid::FilterPtr> buildFilters(const api_v1::SpanSearchParams& params);
platform::Result<druid::FilterPtr> buildFiltersForSpansAggregates(
    const api_v1::SpanSearchAggregatesParams& params);

}  // namespace api_v1
