// Which sign-up addresses are relayed: the bounds of the rule, and what it must leave alone.
#include <gtest/gtest.h>

#include <string>

#include "signup/email.h"

namespace {

TEST(IsSignupEmail, RefusesOnlyWhatNoAddressHolds) {
  const std::string domain = "@example.com";
  struct Case {
    std::string email;
    bool valid;
  };
  const Case cases[] = {
      {"ada@example.com", true},
      {"first last@example.com", true},
      {"100%#?@ex.test", true},
      {"a+b&c=d@example.com", true},
      {"j\u00f6rg@b\u00fccher.example", true},  // bytes above 0x7f are not control characters
      {"\"a@b\"@example.com", true},  // a quoted local part may hold "@": the last one counts
      {"a@b", true},
      {std::string(254 - domain.size(), 'a') + domain, true},
      {std::string(255 - domain.size(), 'a') + domain, false},
      {"", false},
      {"example.com", false},
      {"@example.com", false},
      {"ada@", false},
      {"ada@example.com@", false},
      {"ada\n@example.com", false},
      {std::string("ada\0@example.com", 16), false},
      {"ada\x1f@example.com", false},
      {"ada\x7f@example.com", false},
      {"ada\t@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.email));
    EXPECT_EQ(signup::IsSignupEmail(c.email), c.valid);
  }
}

}  // namespace
