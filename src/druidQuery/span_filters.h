// The one rule by which span conditions (service, operation, duration range, tag conditions,
// error or not, span kind) become a Druid filter; span search and span aggregates both use it.
#pragma once

#include "godruid/filters.h"
#include "model/model.h"
#include "platform/result.h"

namespace druidQuery {

// Each condition is and-joined to everything built before it, so the filter nests to the left
// with the first condition innermost. No condition gives no filter (a null pointer).
// Error: "Tag Operator %s not supported" for a tag operator other than "equals"/"contains".
platform::Result<godruid::FilterPtr> buildFilters(const model::SpanSearchParams& params);
platform::Result<godruid::FilterPtr> buildFiltersForSpansAggregates(
    const model::SpanSearchAggregatesParams& params);

}  // namespace druidQuery
