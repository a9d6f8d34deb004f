// Tag names and values for the search editor's autocomplete: which tags the spans carry per
// scope, and the values one tag takes, as that API names them. What a scope holds here:
// `resource` is `service.name` (the one resource attribute the datasource keeps, as ServiceName);
// `span` the stored tag keys of the window, with the tags the trace view builds from columns
// (view_tags.h); `intrinsic` the fixed list of intrinsics; `event`, `link`, `instrumentation`
// and `trace` nothing, as no such attributes are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"
#include "platform/json/json.h"
#include "platform/result.h"
#include "platform/time_text.h"

namespace tempo {

// The most tag names per scope, and values per tag, one reply holds; a larger `limit` (the data
// source always sends 5000) is taken as this.
inline constexpr int64_t kMaxTagResults = 1000;

// The intrinsics, in the order that API lists them.
const std::vector<std::string_view>& Intrinsics();

enum class TagScope { All, Resource, Span, Intrinsic, Nothing };

struct TagWindow {
  platform::TimePoint start, end;
  int64_t limit = kMaxTagResults;
};

struct TagNamesParams {
  TagWindow window;
  TagScope scope = TagScope::All;
};

// Where the values of one tag come from.
enum class ValueSource {
  Service,         // the ServiceName column
  Name,            // the Name column
  Kind,            // the Kind column, as the kinds' names (the view tag span.kind)
  StatusCode,      // the StatusCode column above 0 (the view tag http.status_code)
  HttpUrl,         // the ExternalHttpUrl column when not empty (the view tag http.url)
  StoredTag,       // the stored tag `key`
  StatusKeywords,  // ok, error, unset (the status intrinsic)
  KindKeywords,    // the six kind keywords (the kind intrinsic)
  ErrorTrue,       // `true`, the one value of the view tag `error`
  Nothing,         // no values: durations, and scopes nothing is stored under
};

struct TagValuesParams {
  TagWindow window;
  ValueSource source = ValueSource::Nothing;
  std::string key;           // the stored tag's key, for StoredTag
  bool alsoService = false;  // an unscoped `.service.name`: the span tag and the resource's
  // A SQL condition on one span from `q`, the values then being those of the spans it keeps;
  // empty when `q` narrows nothing.
  std::string narrowing;
};

// The conditions of a tag-values `q` (a single `{ … }`, often the editor's half-typed text, such
// as `{resource.service.name="cart" && span.http.method=}`) as one SQL condition on a span. A
// whole filter that reads is used as it is. Otherwise the parts joined by `&&` at the top of the
// filter are read one by one and those that do not read are left out, which can only widen the
// values; with a `||` at that level, a second spanset, a pipeline or a metrics stage, or nothing
// that reads, `q` narrows nothing (that API, too, answers the whole list rather than an error).
std::optional<std::string> NarrowingCondition(std::string_view q);

// `start`, `end` (unix seconds; default the hour up to `now`) and `limit` (default and at most
// kMaxTagResults; 0 is the default).
platform::Result<TagWindow> ParseTagWindow(const platform::http::Request& request,
                                           platform::TimePoint now);
// The window and `scope` (span, resource, intrinsic, none or empty, and event, link,
// instrumentation, trace, which hold nothing); any other scope is a 400 `invalid scope: …`.
platform::Result<TagNamesParams> ParseTagNamesRequest(const platform::http::Request& request,
                                                      platform::TimePoint now);
// The window, `q` (as NarrowingCondition reads it) and the tag of the path, percent-decoded once
// more: v1 takes a bare attribute name (`service.name`, `status.code`, `http.method`), v2 a
// TraceQL identifier (`resource.service.name`, `span.http.method`, `.http.method`, `name`,
// `status`, `span:kind`, …); an identifier v2 cannot read is a 400 `please provide a valid
// tagName`.
platform::Result<TagValuesParams> ParseTagValuesRequest(const platform::http::Request& request,
                                                        platform::TimePoint now, bool v2);

// The SQL statement of the stored tag keys in the window, sorted, at most `window.limit`.
std::string TagKeysStatement(std::string_view datasource, const TagWindow& window);
// The statement of the values of `p` when they come from Druid; none for the fixed lists.
std::optional<std::string> TagValuesStatement(std::string_view datasource,
                                              const TagValuesParams& p);

// The names of the span scope: the stored keys read and the view tags' keys, sorted, each
// once, at most `limit`.
std::vector<std::string> SpanTagNames(std::vector<std::string> stored, int64_t limit);

// A typed value as v2 lists it (v1 lists the values alone).
struct TagValue {
  std::string type;  // string, int, bool or keyword
  std::string value;
};

// The values of `p` from the rows of its statement (none read for the fixed lists), in order,
// each once, empty ones left out.
std::vector<TagValue> TagValuesOf(const TagValuesParams& p,
                                  const std::vector<std::vector<platform::json::Value>>& rows);

}  // namespace tempo
