/*
 * Wraps an SQL statement in a JSON body and posts it through the exchange shared with the native
 * client. Query encodes and logs, QueryRaw sends the caller's body as given and unlogged, and both
 * end in the private exchange, which gathers the settings anew for each call. The mutex covers
 * only the debug copies, so the public settings must be in place before requests run concurrently.
 */
#include "druidQuery/sql_client.h"

#include <utility>

#include "godruid/exchange.h"
#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace druidQuery {
namespace {

// The body of one SQL request. The header row is always asked for: every caller drops the
// first row, so its position never depends on whether anything matched.
struct SqlQuery {
  std::string query;
  bool header = true;
  std::string resultFormat;
};

}  // namespace
}  // namespace druidQuery

// A specialization belongs outside druidQuery and must precede the Encode call that uses it, so
// the namespace is closed here and reopened below.
template <>
struct platform::json::Shape<druidQuery::SqlQuery> {
  static constexpr auto fields =
      std::make_tuple(Member("query", &druidQuery::SqlQuery::query),
                      Member("header", &druidQuery::SqlQuery::header),
                      Member("resultFormat", &druidQuery::SqlQuery::resultFormat));
};

namespace druidQuery {

boost::asio::awaitable<platform::Result<std::string>> SqlClient::Query(
    std::string statement, std::string resultFormat, godruid::ReplyDecoder decode) {
  std::string body =
      platform::json::Encode(SqlQuery{std::move(statement), true, std::move(resultFormat)});
  // Must come before the next line, which moves the body away.
  platform::log::Info(body);
  co_return co_await exchange(std::move(body), std::move(decode));
}

boost::asio::awaitable<platform::Result<std::string>> SqlClient::QueryRaw(std::string body) {
  co_return co_await exchange(std::move(body), {});
}

boost::asio::awaitable<platform::Result<std::string>> SqlClient::exchange(
    std::string body, godruid::ReplyDecoder decode) {
  // Filled by position, so the order here must follow the fields of ExchangeSettings. With
  // QueryContext off the id's name is null.
  godruid::ExchangeSettings settings{Url,
                                     EndPoint,
                                     "/druid/v2/sql",
                                     Timeout,
                                     Debug,
                                     MaxReplyBytes,
                                     gate,
                                     QueryContext ? "sqlQueryId" : nullptr,
                                     godruid::ExchangeKind::Sql,
                                     std::move(decode)};
  // The transport is dereferenced unchecked, so it must be set before the first query. The mutex
  // goes by reference, so this client must outlive the exchange.
  co_return co_await godruid::Exchange(*transport, std::move(settings),
                                       {mu_, lastRequest_, lastResponse_}, std::move(body));
}

// Returns a copy made under the lock; a reference would let the caller read while another request
// overwrites the text.
std::string SqlClient::LastRequest() const {
  std::lock_guard lock(mu_);
  return lastRequest_;
}

std::string SqlClient::LastResponse() const {
  std::lock_guard lock(mu_);
  return lastResponse_;
}

}  // namespace druidQuery
