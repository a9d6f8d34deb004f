// The one HTTP exchange with the Druid broker, which the Druid client's native and SQL calls
// make alike; they differ only in the default endpoint path, the name of the query id and the
// metrics' kind label. The kind of each failure is set here or by the transport that found it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "druid/exchange_metrics.h"
#include "druid/query_gate.h"
#include "platform/http/beast_client.h"
#include "platform/result.h"

namespace druid {

// Reads a 200 reply's body. It gets the string itself: the reply keeps room past its end that the
// JSON layer's fast reader needs (platform::json::kReplyPadding).
using ReplyDecoder = std::function<platform::Result<void>(const std::string&)>;

struct ExchangeSettings {
  std::string url;              // broker base URL, joined to the endpoint as plain text
  std::string endPoint;         // empty: `defaultEndPoint`
  std::string defaultEndPoint;  // "/druid/v2" or "/druid/v2/sql"
  int64_t timeout = 0;          // nanoseconds; 0: kDefaultTimeout
  bool debug = false;           // "?pretty", and the debug copies below are kept
  size_t maxReplyBytes = 0;     // a longer reply fails the exchange; 0: no cap
  QueryGate* gate = nullptr;    // exchanges in flight; none: no cap
  // The body's context member that names the query ("queryId" native, "sqlQueryId" SQL), when
  // the body is to carry a context: that id and the exchange's time limit, so that Druid stops
  // on its own at the limit and an exchange that ends without a reply is cancelled at Druid by
  // its id. None: the body goes as it is.
  const char* contextIdMember = nullptr;
  ExchangeKind kind = ExchangeKind::Native;  // which exchange metrics it counts in
  // Decodes a 200 reply's body; a failure is the exchange's error, counted as undecodable.
  // None: the body is returned as it came.
  ReplyDecoder decode;
  // With `debug`: "?pretty". Off for a body sent compact for its size (see druid::Client),
  // whose debug form is given up.
  bool pretty = true;
};

// A client's debug copies of its most recent request and reply, replaced under its own lock.
// Each keeps the first kDebugCopyBytes only: enough to read what went wrong, and a big reply is
// not kept resident after its request has ended.
struct DebugCopies {
  std::mutex& mu;
  std::string& lastRequest;
  std::string& lastResponse;
};

inline constexpr size_t kDebugCopyBytes = size_t{64} << 10;

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(60);

// The error of an exchange whose reply went beyond the cap: it names the setting that holds it.
std::string ReplyOverCapMessage(size_t maxReplyBytes);

// The outcome an exchange counts when its transport failed with an error of this kind.
ExchangeOutcome OutcomeOfFailure(platform::ErrorKind kind);

// The limit of one whole exchange: `timeout`, or 60 seconds when it is zero.
std::chrono::nanoseconds ExchangeTimeout(int64_t timeout);

// The URL an exchange is posted to: base URL, endpoint, and "?pretty" in debug mode unless the
// settings turn it off.
std::string ExchangeUrl(const ExchangeSettings& settings);

// The body, a JSON object without a context of its own, with the member
// "context":{"<idMember>":"<id>","timeout":<ms>} added last.
std::string WithQueryContext(std::string body, std::string_view idMember, std::string_view id,
                             int64_t timeoutMs);

// Where a query of these settings is cancelled: the endpoint, then "/<id>".
std::string CancelUrl(const ExchangeSettings& settings, std::string_view id);

// POSTs `body` as application/json. A reply other than 200 is the error
// "<code> <reason>: <body>" (Upstream); a reply beyond the cap is ReplyOverCapMessage
// (ReplyTooLarge); a 200 reply's body is decoded when the settings say how (a failure is
// Upstream, with the reader's text), and returned untouched. A transport failure keeps its kind
// and text. With the gate full nothing is sent: the error is kTooManyQueries (Overload).
boost::asio::awaitable<platform::Result<std::string>> Exchange(
    platform::http::BeastClient& transport, ExchangeSettings settings, DebugCopies copies,
    std::string body);

}  // namespace druid
