// The one Druid client: a native call (a query record, encoded here) and a SQL call (a statement)
// over one exchange with the broker, which holds the pool, the limits, the cancel, the query ids,
// the metrics and the debug copies for both. It describes nothing about replies: each route hands
// the decoder that reads its own reply, which runs once, inside the exchange, so that a reply that
// does not read counts as undecodable. One instance serves every request at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <string>

#include "druid/exchange.h"
#include "druid/query.h"
#include "druid/query_gate.h"
#include "platform/http/beast_client.h"
#include "platform/result.h"

namespace druid {

// The longest indented body sent in debug mode. Each tag condition nests the filter one level
// deeper and the indented form indents every line by its depth, so that form grows with the
// square of the conditions (100 of them made 381 KB, on the wire and in the log, from a 4.8 KB
// request target); a body whose indented form would pass this goes compact, as any body does
// outside debug mode, and without "?pretty". Every ordinary body stays well under it.
inline constexpr size_t kMaxIndentedBodyBytes = size_t{16} << 10;

class Client {
 public:
  std::string Url;                   // broker base URL; the endpoint path is appended as text
  std::string NativeEndPoint;        // empty: "/druid/v2"
  std::string SqlEndPoint;           // empty: "/druid/v2/sql"
  std::string Datasource;            // the spans' datasource, which the queries name
  int64_t Timeout = 0;               // nanoseconds for one whole exchange; 0: 60 seconds
  size_t MaxReplyBytes = 0;          // a longer reply fails the exchange; 0: no cap
  druid::QueryGate* gate = nullptr;  // exchanges in flight, shared; none: no cap
  bool QueryContext = false;         // bodies carry an id and the time limit; see ExchangeSettings
  // Native bodies indented (up to kMaxIndentedBodyBytes), "?pretty", and the last request and
  // reply kept.
  bool Debug = false;
  platform::http::BeastClient* transport = nullptr;  // the process's Druid pools; not owned

  // Encodes `query` (after its setup), logs the body at info level as it is sent, and posts it
  // to the native endpoint. `decode`, when given, reads a 200 reply's body before it is returned;
  // its failure is the query's. The reply body of this very exchange is returned.
  boost::asio::awaitable<platform::Result<std::string>> Native(druid::Query& query,
                                                               ReplyDecoder decode = {});
  // Builds {"query","header":true,"resultFormat"}, logs it at info level, posts it to the SQL
  // endpoint; `decode` as for Native.
  boost::asio::awaitable<platform::Result<std::string>> Sql(std::string statement,
                                                            std::string resultFormat,
                                                            ReplyDecoder decode = {});
  // Posts a body as it is to the endpoint of `kind`, without a decoder.
  boost::asio::awaitable<platform::Result<std::string>> Raw(ExchangeKind kind, std::string body);

  // Debug copies of the most recent exchange of either kind, each replaced whole under the
  // client's lock.
  std::string LastRequest() const;
  std::string LastResponse() const;

 private:
  boost::asio::awaitable<platform::Result<std::string>> exchange(ExchangeKind kind,
                                                                 std::string body,
                                                                 ReplyDecoder decode,
                                                                 bool pretty = true);

  mutable std::mutex mu_;
  std::string lastRequest_;
  std::string lastResponse_;
};

}  // namespace druid
