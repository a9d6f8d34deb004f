// The Druid SQL client: sends one statement to the broker's SQL endpoint and hands the reply
// body back undecoded. One instance serves every request at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "godruid/exchange.h"
#include "godruid/query_gate.h"
#include "platform/http/beast_client.h"
#include "platform/result.h"

namespace druidQuery {

class SqlClient {
 public:
  std::string Url;                     // broker base URL; the endpoint path is appended as text
  std::string EndPoint;                // empty: "/druid/v2/sql"
  std::string Datasource;              // the spans' datasource, which the statements name
  int64_t Timeout = 0;                 // nanoseconds for one whole exchange; 0: 60 seconds
  size_t MaxReplyBytes = 0;            // a longer reply fails the exchange; 0: no cap
  godruid::QueryGate* gate = nullptr;  // exchanges in flight, shared; none: no cap
  bool QueryContext = false;  // bodies carry an id and the time limit; see ExchangeSettings
  bool Debug = false;         // appends "?pretty" and keeps the last request and reply
  platform::http::BeastClient* transport = nullptr;  // the process's Druid pools; not owned

  // Builds {"query","header":true,"resultFormat"}, logs it at info level, sends it. `decode`,
  // when given, reads a 200 reply's body before it is returned; its failure is the query's.
  boost::asio::awaitable<platform::Result<std::string>> Query(std::string statement,
                                                              std::string resultFormat,
                                                              godruid::ReplyDecoder decode = {});
  boost::asio::awaitable<platform::Result<std::string>> QueryRaw(std::string body);

  // Debug copies of the most recent exchange, each replaced whole under the client's lock.
  std::string LastRequest() const;
  std::string LastResponse() const;

 private:
  boost::asio::awaitable<platform::Result<std::string>> exchange(std::string body,
                                                                 godruid::ReplyDecoder decode);

  mutable std::mutex mu_;
  std::string lastRequest_;
  std::string lastResponse_;
};

}  // namespace druidQuery
