// The sign-up notice to the team's chat: one GET of the Bot API's sendMessage method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/http/client.h"
#include "signup/limit.h"

namespace signup {

// Whom to tell and how often: the bot, the chat and the Bot API's base from the settings, and
// the process's one limiter of SignupNoticesPerMinute (not owned).
struct SignupNotice {
  config::SignupNoticeSettings chat;
  NoticeLimiter* limiter = nullptr;
};

// Tells the team's chat about a sign-up, when a bot and a chat are set (TelegramBotToken,
// TelegramChatId, TelegramApiUrl), and when SignupNoticesPerMinute leaves room for it (see
// signup_limit.h). Whatever the chat answers, the sign-up has happened: a failure is logged at
// debug level, never with the URL. Each notice is counted as sent, dropped or failed.
boost::asio::awaitable<void> SendSignupNotice(platform::http::Client& transport,
                                              const SignupNotice& notice, std::string_view email);

// Makes the notice counters, so that they show at zero from the first scrape.
void PrepareSignupNoticeMetrics();

// A hung chat service must not hold a sign-up request forever.
inline constexpr std::chrono::seconds kSignupNoticeTimeout{30};

// "<apiUrl>/bot<botToken>/sendMessage?chat_id=<chatId>&text=<text>", both values percent-encoded
// as query values so that "+" or "&" in an address reach the chat as they are. The URL holds
// the bot token: it must never be logged or returned.
std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken,
                           std::string_view chatId, std::string_view text);

}  // namespace signup
