#include "druid/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "platform/log/logger.h"
#include "platform/uuid.h"

namespace druid {

std::chrono::nanoseconds ExchangeTimeout(int64_t timeout) {
  return timeout == 0 ? kDefaultTimeout : std::chrono::nanoseconds(timeout);
}

std::string ReplyOverCapMessage(size_t maxReplyBytes) {
  return "Druid reply exceeds DruidMaxReplyBytes (" + std::to_string(maxReplyBytes) + " bytes)";
}

ExchangeOutcome OutcomeOfFailure(platform::ErrorKind kind) {
  switch (kind) {
    case platform::ErrorKind::CallerGone:
      return ExchangeOutcome::Cancelled;
    case platform::ErrorKind::UpstreamTimeout:
      return ExchangeOutcome::Timeout;
    case platform::ErrorKind::ReplyTooLarge:
      return ExchangeOutcome::TooLarge;
    case platform::ErrorKind::BadParameter:
    case platform::ErrorKind::NotFound:
    case platform::ErrorKind::Upstream:
    case platform::ErrorKind::Overload:
      break;
  }
  return ExchangeOutcome::TransportError;
}

namespace {

void KeepPrefix(std::string& copy, std::string_view text) {
  copy.assign(text.substr(0, kDebugCopyBytes));
}

// The base URL and the endpoint: where queries are posted and cancelled.
std::string EndpointUrl(const ExchangeSettings& settings) {
  return settings.url + (settings.endPoint.empty() ? settings.defaultEndPoint : settings.endPoint);
}

// Asks Druid to stop a query whose exchange ended without a reply (its caller left, or its time
// ran out): closing the connection alone does not stop it on the data servers. On a task of its
// own, which the ended request's cancellation does not reach.
boost::asio::awaitable<void> CancelAtDruid(platform::http::BeastClient& transport, std::string url,
                                           std::string id) {
  auto reply = co_await transport.Delete(std::move(url), std::chrono::seconds(5));
  if (!reply) {
    platform::log::Info(
        "Druid query not cancelled",
        {platform::log::F("queryId", id), platform::log::F("error", reply.error().message)});
    co_return;
  }
  platform::log::Info("Druid query cancelled",
                      {platform::log::F("queryId", id), platform::log::F("status", reply->status)});
}

}  // namespace

std::string WithQueryContext(std::string body, std::string_view idMember, std::string_view id,
                             int64_t timeoutMs) {
  const size_t close = body.rfind('}');
  if (close == std::string::npos) return body;
  // The id is a UUID and the member a fixed name: neither needs escaping.
  const std::string context = std::string(",\"context\":{\"") + std::string(idMember) + "\":\"" +
                              std::string(id) + "\",\"timeout\":" + std::to_string(timeoutMs) + "}";
  body.insert(close, context);
  return body;
}

std::string CancelUrl(const ExchangeSettings& settings, std::string_view id) {
  return EndpointUrl(settings) + "/" + std::string(id);
}

std::string ExchangeUrl(const ExchangeSettings& settings) {
  std::string url = EndpointUrl(settings);
  // The broker then indents its JSON reply, which makes the debug copies readable.
  if (settings.debug && settings.pretty) url += "?pretty";
  return url;
}

boost::asio::awaitable<platform::Result<std::string>> Exchange(
    platform::http::BeastClient& transport, ExchangeSettings settings, DebugCopies copies,
    std::string body) {
  if (settings.gate != nullptr && !settings.gate->TryEnter()) {
    co_return platform::Fail(kTooManyQueries, platform::ErrorKind::Overload);
  }
  struct Leave {
    QueryGate* gate;
    ~Leave() {
      if (gate != nullptr) gate->Leave();
    }
  } leave{settings.gate};
  std::string url = ExchangeUrl(settings);
  std::string queryId;
  if (settings.contextIdMember != nullptr) {
    if (auto id = platform::NewUuidV4()) {
      queryId = std::move(*id);
      const auto limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(ExchangeTimeout(settings.timeout));
      body = WithQueryContext(std::move(body), settings.contextIdMember, queryId, limit.count());
    }
  }
  if (settings.debug) {
    std::lock_guard lock(copies.mu);
    KeepPrefix(copies.lastRequest, body);
  }
  const auto sent = std::chrono::steady_clock::now();
  platform::http::PostOptions options;
  options.maxReplyBytes = settings.maxReplyBytes;
  if (!queryId.empty()) {
    // Druid names the query it answers; a reply naming another is a stray one on that
    // connection, which must not reach this caller.
    options.idHeader =
        settings.kind == ExchangeKind::Sql ? "X-Druid-SQL-Query-Id" : "X-Druid-Query-Id";
    options.id = queryId;
  }
  options.onResend = [kind = settings.kind, sent](const std::string& why) {
    RecordExchange(kind, ExchangeOutcome::Resent, std::chrono::steady_clock::now() - sent, 0);
    platform::log::Info("Druid request sent once more on a fresh connection",
                        {platform::log::F("error", why)});
  };
  auto reply = co_await transport.Post(std::move(url), "application/json", std::move(body),
                                       ExchangeTimeout(settings.timeout), std::move(options));
  const auto took = std::chrono::steady_clock::now() - sent;
  auto record = [&](ExchangeOutcome outcome) {
    RecordExchange(settings.kind, outcome, took, reply ? reply->body.size() : 0);
  };
  if (!reply && !queryId.empty()) {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          CancelAtDruid(transport, CancelUrl(settings, queryId), queryId),
                          boost::asio::detached);
  }
  if (!reply) {
    const platform::ErrorKind kind = reply.error().kind;
    record(OutcomeOfFailure(kind));
    // The transport's text names bytes; the caller's names the setting that holds the cap.
    if (kind == platform::ErrorKind::ReplyTooLarge) {
      co_return platform::Fail(ReplyOverCapMessage(settings.maxReplyBytes), kind);
    }
    co_return std::unexpected(reply.error());
  }
  if (settings.debug) {
    std::lock_guard lock(copies.mu);
    KeepPrefix(copies.lastResponse, reply->body);
  }
  if (reply->status != 200) {
    record(ExchangeOutcome::HttpError);
    if (reply->status == 401 || reply->status == 403) {
      // The route fails as for any Druid error; this line says where to look.
      platform::log::Error(
          "Druid refused the request's credentials: check the settings DruidUser "
          "and DruidPassword",
          {platform::log::F("status", reply->status)});
    }
    co_return platform::Fail(reply->statusText + ": " + reply->body, platform::ErrorKind::Upstream);
  }
  if (settings.decode) {
    if (auto decoded = settings.decode(reply->body); !decoded) {
      record(ExchangeOutcome::Undecodable);
      // A reply that does not read is Druid's failure, whatever the reader calls it.
      co_return platform::Fail(std::move(decoded.error().message), platform::ErrorKind::Upstream);
    }
  }
  record(ExchangeOutcome::Ok);
  co_return std::move(reply->body);
}

}  // namespace druid
