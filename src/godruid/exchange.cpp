/*
 * Carries one POST to Druid from admission to result: take a slot at the gate, build the URL,
 * send, then turn the reply into a body or an error. A full gate refuses with status 503 before
 * any traffic. In debug mode the request and reply are also copied, cut to a fixed length, into
 * the calling client's strings.
 */
#include "godruid/exchange.h"

#include <utility>

namespace godruid {

std::chrono::nanoseconds ExchangeTimeout(int64_t timeout) {
  return timeout == 0 ? kDefaultTimeout : std::chrono::nanoseconds(timeout);
}

std::string ReplyOverCapMessage(size_t maxReplyBytes) {
  return "Druid reply exceeds DruidMaxReplyBytes (" + std::to_string(maxReplyBytes) + " bytes)";
}

namespace {

void KeepPrefix(std::string& copy, std::string_view text) {
  copy.assign(text.substr(0, kDebugCopyBytes));
}

}  // namespace

std::string ExchangeUrl(const ExchangeSettings& settings) {
  std::string url = settings.url;
  // Joined as plain text: a base URL ending in a slash would give a double slash before "druid".
  url += settings.endPoint.empty() ? settings.defaultEndPoint : settings.endPoint;
  // The broker then indents its JSON reply, which makes the debug copies readable.
  if (settings.debug) url += "?pretty";
  return url;
}

boost::asio::awaitable<platform::Result<std::string>> Exchange(platform::http::Client& transport,
                                                               ExchangeSettings settings,
                                                               DebugCopies copies,
                                                               std::string body) {
  // A refusal returns before the guard below exists, so a slot that was never taken is not given
  // back.
  if (settings.gate != nullptr && !settings.gate->TryEnter()) {
    co_return platform::Fail(kTooManyQueries, 503);
  }
  // Frees the slot on every way out, including an exception or a coroutine destroyed while it
  // waits for the reply.
  struct Leave {
    QueryGate* gate;
    ~Leave() {
      if (gate != nullptr) gate->Leave();
    }
  } leave{settings.gate};
  std::string url = ExchangeUrl(settings);
  if (settings.debug) {
    // Copied before the body is moved into the request, and unlocked before the co_await so that
    // no thread blocks on the mutex for a whole exchange.
    std::lock_guard lock(copies.mu);
    KeepPrefix(copies.lastRequest, body);
  }
  auto reply = co_await transport.Post(std::move(url), "application/json", std::move(body),
                                       ExchangeTimeout(settings.timeout), settings.maxReplyBytes);
  if (!reply) {
    // The transport's cap error is recognised by its exact text and replaced by one naming the
    // setting to raise.
    if (settings.maxReplyBytes > 0 &&
        reply.error().message == platform::http::ReplyOverCapText(settings.maxReplyBytes)) {
      co_return platform::Fail(ReplyOverCapMessage(settings.maxReplyBytes));
    }
    co_return std::unexpected(reply.error());
  }
  if (settings.debug) {
    std::lock_guard lock(copies.mu);
    KeepPrefix(copies.lastResponse, reply->body);
  }
  if (reply->status != 200) {
    co_return platform::Fail(reply->statusText + ": " + reply->body);
  }
  co_return std::move(reply->body);
}

}  // namespace godruid
