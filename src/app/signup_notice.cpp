#include "app/signup_notice.h"

#include "platform/http/query_string.h"

namespace app {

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

}  // namespace app
