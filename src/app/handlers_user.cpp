// Handler of the sign-up route: ties the address to this process's analytics identity and
// posts it to the team's chat.
#include <string>

#include "app/http_handler.h"
#include "app/signup_notice.h"
#include "constants/constants.h"
#include "platform/log/logger.h"

namespace app {

boost::asio::awaitable<void> APIHandler::user(Request& r, Response& w) {
  // Only the query string counts; the front end sends no body worth reading.
  const std::string& email = r.query("email");
  if (email.empty()) {
    platform::Error error{"Email param is missing"};
    handleError(w, &error, 400);
    co_return;
  }

  // A failed enqueue (queue full) loses one identify; the sign-up itself still succeeds.
  (void)pc.Enqueue(analytics::Identify{
      .DistinctId = distinctId,
      .Properties = {{"email", platform::json::Value(email)}},
  });

  // Without a bot or a chat there is nobody to tell.
  if (constants::TelegramBotToken.empty() || constants::TelegramChatId.empty()) co_return;

  auto reply =
      co_await transport.Get(sendMessageUrl(constants::TelegramApiUrl, constants::TelegramBotToken,
                                            constants::TelegramChatId, email),
                             kSignupNoticeTimeout);
  // Whatever the chat answers, the sign-up has happened; its reply is dropped unread. The
  // transport's error text never repeats the URL, which holds the bot token.
  if (!reply) platform::log::Debug(reply.error().message);
}

}  // namespace app
