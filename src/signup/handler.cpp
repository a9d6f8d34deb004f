// Handler of the sign-up route: ties the address to this process's analytics identity and
// posts it to the team's chat.
#include "signup/handler.h"

#include <string>

#include "replies/replies.h"
#include "signup/email.h"
#include "signup/notice.h"

namespace signup {

boost::asio::awaitable<void> Handler::user(Request& request, Response& response) {
  // Only the query string counts; the front end sends no body worth reading.
  const std::string& email = request.query("email");
  if (email.empty()) {
    platform::Error error{"Email param is missing", platform::ErrorKind::BadParameter};
    replies::handleError(response, &error);
    co_return;
  }
  // Refused before anything is sent: the address reaches analytics and the chat as it came.
  if (!IsSignupEmail(email)) {
    platform::Error error{"Email param is not valid", platform::ErrorKind::BadParameter};
    replies::handleError(response, &error);
    co_return;
  }

  // A failed enqueue (queue full) loses one identify; the sign-up itself still succeeds.
  (void)pc.Enqueue(analytics::Identify{
      .DistinctId = distinctId,
      .Properties = {{"email", platform::json::Value(email)}},
  });

  co_await SendSignupNotice(transport, signupNotice, email);
}

void RegisterRoutes(platform::http::Router& router, Handler& handler) {
  router.Handle("POST", "/api/v1/user", [&handler](Request& request, Response& response) {
    return handler.user(request, response);
  });
}

}  // namespace signup
