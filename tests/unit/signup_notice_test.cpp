// The chat notice's URL: where the token goes, and that both query values are escaped.
#include <gtest/gtest.h>

#include "signup/notice.h"

namespace {

// Both rows use the token 1:tok and compare the whole URL. The token goes into the path after /bot
// with its colon unescaped, and the base loses both of its trailing slashes. The ampersand in
// -1001&x must become %26, or the query would end the chat id at -1001.
TEST(SendMessageUrlTest, BuildsTheBotApiCall) {
  struct Case {
    const char* name;
    const char* apiUrl;
    const char* chatId;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {.name = "address with reserved characters",
       .apiUrl = "https://chat.test",
       .chatId = "42",
       .text = "a+b&c=d @x.io",
       .want = "https://chat.test/bot1:tok/sendMessage?chat_id=42&text=a%2Bb%26c%3Dd+%40x.io"},
      {.name = "trailing slashes on the base",
       .apiUrl = "http://127.0.0.1:9/api//",
       .chatId = "-1001&x",
       .text = "u@x.io",
       .want = "http://127.0.0.1:9/api/bot1:tok/sendMessage?chat_id=-1001%26x&text=u%40x.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signup::sendMessageUrl(c.apiUrl, "1:tok", c.chatId, c.text), c.want);
  }
}

}  // namespace
