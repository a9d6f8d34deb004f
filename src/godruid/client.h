// The Druid native query client: encodes one query record, sends it to the broker's native
// endpoint and decodes the reply into the record. One instance serves every request at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "godruid/exchange.h"
#include "godruid/query.h"
#include "godruid/query_gate.h"
#include "platform/http/beast_client.h"
#include "platform/result.h"

namespace godruid {

// The longest indented body sent in debug mode. Each tag condition nests the filter one level
// deeper and the indented form indents every line by its depth, so that form grows with the
// square of the conditions (100 of them made 381 KB, on the wire and in the log, from a 4.8 KB
// request target); a body whose indented form would pass this goes compact, as any body does
// outside debug mode, and without "?pretty". Every ordinary body stays well under it.
inline constexpr size_t kMaxIndentedBodyBytes = size_t{16} << 10;

class Client {
 public:
  std::string Url;                     // broker base URL; the endpoint path is appended as text
  std::string EndPoint;                // empty: "/druid/v2"
  std::string Datasource;              // the spans' datasource, which the queries name
  int64_t Timeout = 0;                 // nanoseconds for one whole exchange; 0: 60 seconds
  size_t MaxReplyBytes = 0;            // a longer reply fails the exchange; 0: no cap
  godruid::QueryGate* gate = nullptr;  // exchanges in flight, shared; none: no cap
  bool QueryContext = false;  // bodies carry an id and the time limit; see ExchangeSettings
  // Indented body (up to kMaxIndentedBodyBytes), "?pretty", and the last request and reply kept.
  bool Debug = false;
  platform::http::BeastClient* transport = nullptr;  // the process's Druid pools; not owned

  // Runs `query`; on success its QueryResult holds the decoded reply and the raw reply body of
  // this very exchange is returned.
  boost::asio::awaitable<platform::Result<std::string>> Query(godruid::Query& query);
  boost::asio::awaitable<platform::Result<std::string>> QueryRaw(std::string body);

  std::string LastRequest() const;
  std::string LastResponse() const;

 private:
  boost::asio::awaitable<platform::Result<std::string>> exchange(std::string body,
                                                                 ReplyDecoder decode,
                                                                 bool pretty = true);

  mutable std::mutex mu_;
  std::string lastRequest_;
  std::string lastResponse_;
};

}  // namespace godruid
