#include "signup/notice.h"

#include "platform/http/query_string.h"
#include "platform/log/logger.h"
#include "platform/metrics/delivery_counters.h"

namespace signup {

namespace {

platform::metrics::DeliveryCounters& Counters() {
  static platform::metrics::DeliveryCounters counters = platform::metrics::MakeDeliveryCounters(
      "query_service_signup_notices_total",
      "Sign-up notices to the chat, by outcome: sent, dropped (over SignupNoticesPerMinute) or "
      "failed (no reply, or a reply other than 2xx)");
  return counters;
}

}  // namespace

void PrepareSignupNoticeMetrics() { (void)Counters(); }

boost::asio::awaitable<void> SendSignupNotice(platform::http::Client& transport,
                                              const SignupNotice& notice, std::string_view email) {
  const config::SignupNoticeSettings& chat = notice.chat;
  // Without a bot or a chat there is nobody to tell.
  if (chat.botToken.empty() || chat.chatId.empty()) co_return;
  NoticeLimiter& limiter = *notice.limiter;
  const auto verdict = limiter.Admit(NoticeLimiter::Clock::now());
  if (verdict.report) {
    platform::log::Info("sign-up notices over the limit, dropping",
                        {platform::log::F("dropped", *verdict.report),
                         platform::log::F("perMinute", limiter.PerMinute())});
  }
  if (!verdict.send) {
    Counters().dropped.Increment();
    co_return;
  }
  auto reply = co_await transport.Get(
      sendMessageUrl(chat.apiUrl, chat.botToken, chat.chatId, email), kSignupNoticeTimeout);
  // The reply's body is dropped unread. The transport's error text never repeats the URL, which
  // holds the bot token.
  if (!reply) platform::log::Debug(reply.error().message);
  const bool sent = reply && reply->status >= 200 && reply->status < 300;
  (sent ? Counters().sent : Counters().failed).Increment();
}

std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken,
                           std::string_view chatId, std::string_view text) {
  // A configured base with a trailing slash would otherwise give "//bot…", which the Bot API
  // does not route.
  while (!apiUrl.empty() && apiUrl.back() == '/') apiUrl.remove_suffix(1);
  std::string url(apiUrl);
  url += "/bot";
  url += botToken;
  url += "/sendMessage?chat_id=";
  url += platform::http::EscapeQueryComponent(chatId);
  url += "&text=";
  url += platform::http::EscapeQueryComponent(text);
  return url;
}

}  // namespace signup
