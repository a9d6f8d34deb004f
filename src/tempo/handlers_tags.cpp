// The tag-name and tag-value routes under /tempo, v1 and v2.
#include <set>

#include "replies/replies.h"
#include "tempo/handlers.h"
#include "tempo/queries.h"
#include "tempo/replies.h"
#include "tempo/tags.h"

namespace tempo {

using replies::Family;
using replies::handleError;

namespace {

using Rows = std::vector<std::vector<platform::json::Value>>;

// One list per scope, kept apart so that TagNamesV2 can send a section for each while TagNamesV1
// merges them. A scope that was not asked for stays empty.
struct ScopedNames {
  std::vector<std::string> resource, span, intrinsic;
};

// The names of every scope `p` asks for; the span scope's read from Druid.
Async<ScopedNames> tagNames(druid::Client& client, const TagNamesParams& p) {
  ScopedNames names;
  const bool all = p.scope == TagScope::All;
  if (all || p.scope == TagScope::Resource) names.resource = {"service.name"};
  if (all || p.scope == TagScope::Intrinsic) {
    for (auto name : Intrinsics()) names.intrinsic.emplace_back(name);
    // This list is cut on its own, so for TagScope::All the three lists together may still pass
    // the limit; TagNamesV1 cuts its merged list once more.
    if (static_cast<int64_t>(names.intrinsic.size()) > p.window.limit)
      names.intrinsic.resize(p.window.limit);
  }
  if (all || p.scope == TagScope::Span) {
    // Only the span scope costs a query: a request for just the resource or the intrinsic scope is
    // answered without Druid.
    auto rows = co_await RunStatement(client, TagKeysStatement(client.Datasource, p.window));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<std::string> stored;
    // An empty row or a first cell that is not a text, such as a null, is skipped and does not
    // fail the reply.
    for (const auto& row : *rows) {
      if (!row.empty() && row[0].kind() == platform::json::Value::Kind::String)
        stored.push_back(row[0].asString());
    }
    names.span = SpanTagNames(std::move(stored), p.window.limit);
  }
  co_return names;
}

// When TagValuesStatement gives no statement, Druid is not asked and TagValuesOf makes the values
// from `p` and no rows. An error from Druid ends the read before that point.
Async<std::vector<TagValue>> tagValues(druid::Client& client, const TagValuesParams& p) {
  Rows rows;
  if (auto statement = TagValuesStatement(client.Datasource, p)) {
    auto read = co_await RunStatement(client, std::move(*statement));
    if (!read) co_return std::unexpected(read.error());
    rows = std::move(*read);
  }
  co_return TagValuesOf(p, rows);
}

}  // namespace

boost::asio::awaitable<void> TagNamesV1(druid::Client& client, Request& request,
                                        Response& response) {
  auto params = ParseTagNamesRequest(request, platform::Now());
  if (handleError(response, params, Family::Tempo)) co_return;
  auto names = co_await tagNames(client, *params);
  if (handleError(response, names, Family::Tempo)) co_return;
  TagNamesReply reply;
  // This form lists the attributes; the intrinsics only when they are asked for by scope.
  if (params->scope == TagScope::Intrinsic) {
    reply.tagNames = std::move(names->intrinsic);
  } else {
    // The set sorts the names and drops duplicates: a span attribute that is also called
    // `service.name` is listed once.
    std::set<std::string> merged(names->span.begin(), names->span.end());
    merged.insert(names->resource.begin(), names->resource.end());
    reply.tagNames.assign(merged.begin(), merged.end());
    // The merge can pass the limit again: 100 span names and `service.name` make 101, and at a
    // limit of 100 the last in sorted order is dropped.
    if (static_cast<int64_t>(reply.tagNames.size()) > params->window.limit)
      reply.tagNames.resize(params->window.limit);
  }
  replies::writeJSON(response, request, reply);
}

boost::asio::awaitable<void> TagNamesV2(druid::Client& client, Request& request,
                                        Response& response) {
  auto params = ParseTagNamesRequest(request, platform::Now());
  if (handleError(response, params, Family::Tempo)) co_return;
  auto names = co_await tagNames(client, *params);
  if (handleError(response, names, Family::Tempo)) co_return;
  TagScopesReply reply;
  const bool all = params->scope == TagScope::All;
  // These tests mirror the ones in tagNames and must change with them. A scope that was asked for
  // gets its entry even when its list is empty, while the others get none.
  if (all || params->scope == TagScope::Resource)
    reply.scopes.push_back({"resource", std::move(names->resource)});
  if (all || params->scope == TagScope::Span)
    reply.scopes.push_back({"span", std::move(names->span)});
  if (all || params->scope == TagScope::Intrinsic)
    reply.scopes.push_back({"intrinsic", std::move(names->intrinsic)});
  replies::writeJSON(response, request, reply);
}

boost::asio::awaitable<void> TagValuesV1(druid::Client& client, Request& request,
                                         Response& response) {
  auto params = ParseTagValuesRequest(request, platform::Now(), false);
  if (handleError(response, params, Family::Tempo)) co_return;
  auto values = co_await tagValues(client, *params);
  if (handleError(response, values, Family::Tempo)) co_return;
  TagValuesV1Reply reply;
  // This form has no place for a value's type, so only the text is kept; TagValuesV2 sends both.
  for (auto& v : *values) reply.tagValues.push_back(std::move(v.value));
  replies::writeJSON(response, request, reply);
}

boost::asio::awaitable<void> TagValuesV2(druid::Client& client, Request& request,
                                         Response& response) {
  auto params = ParseTagValuesRequest(request, platform::Now(), true);
  if (handleError(response, params, Family::Tempo)) co_return;
  auto values = co_await tagValues(client, *params);
  if (handleError(response, values, Family::Tempo)) co_return;
  TagValuesV2Reply reply;
  for (auto& v : *values) reply.tagValues.push_back({std::move(v.type), std::move(v.value)});
  replies::writeJSON(response, request, reply);
}

}  // namespace tempo
