// Handler of the sign-up route: ties the address to this process's analytics identity and
// posts it to the team's chat.
#include <string>

#include "app/http_handler.h"
#include "app/signup_email.h"
#include "app/signup_notice.h"

namespace app {

boost::asio::awaitable<void> APIHandler::user(Request& r, Response& w) {
  // Only the query string counts; the front end sends no body worth reading.
  const std::string& email = r.query("email");
  if (email.empty()) {
    platform::Error error{"Email param is missing", platform::ErrorKind::BadParameter};
    handleError(w, &error);
    co_return;
  }
  // Refused before anything is sent: the address reaches analytics and the chat as it came.
  if (!IsSignupEmail(email)) {
    platform::Error error{"Email param is not valid", platform::ErrorKind::BadParameter};
    handleError(w, &error);
    co_return;
  }

  // A failed enqueue (queue full) loses one identify; the sign-up itself still succeeds.
  (void)pc.Enqueue(analytics::Identify{
      .DistinctId = distinctId,
      .Properties = {{"email", platform::json::Value(email)}},
  });

  co_await SendSignupNotice(transport, signupNotice, email);
}

}  // namespace app
