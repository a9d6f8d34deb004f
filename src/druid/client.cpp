/*
 * Turns a query record or a SQL statement into a request body and runs it through the shared
 * Exchange. Native and Sql build and log their body, Raw takes one as it is, and the three meet in
 * the private exchange, which derives the endpoint and the id member from the kind. Exchange gets
 * the client's lock and debug strings by reference, so the client must outlive the exchanges it
 * has started.
 */
#include "druid/client.h"

#include <utility>

#include "platform/json/json.h"
#include "platform/log/logger.h"

namespace druid {
namespace {

// The body of one SQL request. The header row is always asked for: every caller drops the
// first row, so its position never depends on whether anything matched.
struct SqlQuery {
  std::string query;
  bool header = true;
  std::string resultFormat;
};

}  // namespace
}  // namespace druid

// Stands between the two druid blocks because a specialization belongs outside that namespace, and
// ahead of Sql, whose Encode call needs it.
template <>
struct platform::json::Shape<druid::SqlQuery> {
  static constexpr auto fields = std::make_tuple(
      Member("query", &druid::SqlQuery::query), Member("header", &druid::SqlQuery::header),
      Member("resultFormat", &druid::SqlQuery::resultFormat));
};

namespace druid {

boost::asio::awaitable<platform::Result<std::string>> Client::Native(druid::Query& query,
                                                                     ReplyDecoder decode) {
  // The coroutine starts only when awaited, so the referenced query must still be alive then.
  query.setup();
  auto body = query.encodeBody(Debug ? 2 : 0, kMaxIndentedBodyBytes);
  // A query that does not encode ends here: nothing is logged or sent, and no exchange is counted.
  if (!body) co_return std::unexpected(body.error());
  // Logged as it is sent, compact or indented.
  platform::log::Info(body->text);
  co_return co_await exchange(ExchangeKind::Native, std::move(body->text), std::move(decode),
                              body->indented);
}

boost::asio::awaitable<platform::Result<std::string>> Client::Sql(std::string statement,
                                                                  std::string resultFormat,
                                                                  ReplyDecoder decode) {
  std::string body =
      platform::json::Encode(SqlQuery{std::move(statement), true, std::move(resultFormat)});
  platform::log::Info(body);
  // `pretty` keeps its default of true, so in debug mode a SQL call asks for an indented reply
  // although its own body is compact.
  co_return co_await exchange(ExchangeKind::Sql, std::move(body), std::move(decode));
}

boost::asio::awaitable<platform::Result<std::string>> Client::Raw(ExchangeKind kind,
                                                                  std::string body) {
  // The empty decoder tests false in Exchange, so a 200 reply's body comes back unread.
  co_return co_await exchange(kind, std::move(body), {});
}

boost::asio::awaitable<platform::Result<std::string>> Client::exchange(ExchangeKind kind,
                                                                       std::string body,
                                                                       ReplyDecoder decode,
                                                                       bool pretty) {
  const bool sql = kind == ExchangeKind::Sql;
  // Filled by position: the order must follow the members of ExchangeSettings. The first three are
  // all strings, so swapping them would still compile.
  ExchangeSettings settings{Url,
                            sql ? SqlEndPoint : NativeEndPoint,
                            sql ? "/druid/v2/sql" : "/druid/v2",
                            Timeout,
                            Debug,
                            MaxReplyBytes,
                            gate,
                            !QueryContext ? nullptr
                            : sql         ? "sqlQueryId"
                                          : "queryId",
                            kind,
                            std::move(decode)};
  settings.pretty = pretty;
  co_return co_await Exchange(*transport, std::move(settings), {mu_, lastRequest_, lastResponse_},
                              std::move(body));
}

std::string Client::LastRequest() const {
  // The returned copy is made before the guard lets go, so an exchange replacing the string
  // meanwhile cannot tear it.
  std::lock_guard lock(mu_);
  return lastRequest_;
}

std::string Client::LastResponse() const {
  std::lock_guard lock(mu_);
  return lastResponse_;
}

}  // namespace druid
