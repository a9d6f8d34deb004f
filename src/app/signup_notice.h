// The sign-up notice to the team's chat: one GET of the Bot API's sendMessage method.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace app {

// A hung chat service must not hold a sign-up request forever.
inline constexpr std::chrono::seconds kSignupNoticeTimeout{30};

// "<apiUrl>/bot<botToken>/sendMessage?chat_id=<chatId>&text=<text>", both values percent-encoded
// as query values so that "+" or "&" in an address reach the chat as they are. The URL holds
// the bot token: it must never be logged or returned.
std::string sendMessageUrl(std::string_view apiUrl, std::string_view botToken,
                           std::string_view chatId, std::string_view text);

}  // namespace app
