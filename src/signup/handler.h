// The sign-up feature's one route, POST /api/v1/user: its handler object and its registration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "analytics/client.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/types.h"
#include "signup/notice.h"

namespace signup {

using platform::http::Request;
using platform::http::Response;

struct Handler {
  analytics::Client& pc;
  std::string distinctId;
  platform::http::Client& transport;  // the shared outbound pool, for the chat notice
  SignupNotice signupNotice;

  boost::asio::awaitable<void> user(Request& request, Response& response);
};

void RegisterRoutes(platform::http::Router& router, Handler& handler);

}  // namespace signup
