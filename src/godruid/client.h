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

class Client {
 public:
  std::string Url;                     // broker base URL; the endpoint path is appended as text
  std::string EndPoint;                // empty: "/druid/v2"
  int64_t Timeout = 0;                 // nanoseconds for one whole exchange; 0: 60 seconds
  size_t MaxReplyBytes = 0;            // a longer reply fails the exchange; 0: no cap
  godruid::QueryGate* gate = nullptr;  // exchanges in flight, shared; none: no cap
  bool QueryContext = false;  // bodies carry an id and the time limit; see ExchangeSettings
  bool Debug = false;         // indented body, "?pretty", and the last request and reply kept
  platform::http::BeastClient* transport = nullptr;  // the process's Druid pools; not owned

  // Runs `query`; on success its QueryResult holds the decoded reply and the raw reply body of
  // this very exchange is returned.
  boost::asio::awaitable<platform::Result<std::string>> Query(godruid::Query& query);
  boost::asio::awaitable<platform::Result<std::string>> QueryRaw(std::string body);

  std::string LastRequest() const;
  std::string LastResponse() const;

 private:
  boost::asio::awaitable<platform::Result<std::string>> exchange(std::string body,
                                                                 ReplyDecoder decode);

  mutable std::mutex mu_;
  std::string lastRequest_;
  std::string lastResponse_;
};

}  // namespace godruid
