// Configuration, read from the environment once while the process loads. Values are taken as
// they are: an unset variable reads as empty (or as the default given here) and nothing is
// validated; a missing broker URL shows up as failing queries, not as a refusal to start.
#pragma once

#include <string>

namespace constants {

// The variable's value, or `fallback` when it is unset.
std::string Env(const char* name, const char* fallback = "");

inline const std::string DruidClientUrl = Env("DruidClientUrl");    // broker base URL
inline const std::string DruidDatasource = Env("DruidDatasource");  // datasource of the spans
inline const std::string AnalyticsApiKey = Env("AnalyticsApiKey");  // PostHog project key; secret
inline const std::string AnalyticsEndpoint = Env("AnalyticsEndpoint", "https://us.i.posthog.com");
inline const std::string TelegramBotToken = Env("TelegramBotToken");  // secret: never logged
inline const std::string TelegramChatId = Env("TelegramChatId");
// Basic credentials for a Druid whose basic-security extension is on; the password is a secret:
// never logged, shown or sent anywhere but in the Authorization header of Druid requests.
inline const std::string DruidUser = Env("DruidUser");
inline const std::string DruidPassword = Env("DruidPassword");
inline const std::string TelegramApiUrl = Env("TelegramApiUrl", "https://api.telegram.org");

// For the end-to-end tests only: a listen address other than the service's fixed 0.0.0.0:8080,
// so that test runs neither collide with each other nor with a running service.
inline const std::string TestListenAddress = Env("QS_TEST_LISTEN");

}  // namespace constants
