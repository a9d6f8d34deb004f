// The service's settings: one record, read from the environment once in main and handed down in
// parts (the Druid client's, the HTTP server's, the analytics client's, the sign-up notice's,
// the logger's). Every variable is declared once, in declarations.cpp, with its type, default,
// range and meaning; the README's table lists the same names and defaults (a unit test holds
// them together).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct DruidSettings {
  std::string url;         // DruidClientUrl: broker base URL; empty: every query fails
  std::string datasource;  // DruidDatasource
  // DruidUser, DruidPassword: basic credentials; the password is a secret, never logged.
  std::string user;
  std::string password;
  std::chrono::nanoseconds timeout{};                 // DruidTimeout: one whole exchange
  bool queryContext = false;                          // DruidQueryContext
  int64_t maxReplyBytes = 0;                          // DruidMaxReplyBytes
  int64_t maxConcurrentQueries = 0;                   // MaxConcurrentQueries; 0: no cap
  std::chrono::nanoseconds readinessProbeInterval{};  // ReadinessProbeInterval
};

struct HttpSettings {
  std::string listen;  // QS_TEST_LISTEN: the listen address, the service's 0.0.0.0:8080 unset
  std::chrono::nanoseconds headerTimeout{};
  std::chrono::nanoseconds bodyTimeout{};
  std::chrono::nanoseconds idleTimeout{};
  std::chrono::nanoseconds writeTimeout{};
  int64_t maxConnections = 0;
  int64_t maxBufferedBytes = 0;
};

struct AnalyticsSettings {
  std::string apiKey;  // AnalyticsApiKey: a secret; empty: no events are sent
  std::string endpoint;
};

struct SignupNoticeSettings {
  std::string botToken;  // TelegramBotToken: a secret; empty: no notice is sent
  std::string chatId;    // empty: no notice is sent
  std::string apiUrl;
  int64_t perMinute = 0;  // SignupNoticesPerMinute; 0: no limit
};

struct LogSettings {
  std::string format;  // LogFormat: "console" or "json"
  int64_t maxEntryBytes = 0;
};

// The members start empty and zero; Read fills every one, with its declared default where the
// variable is unset.
struct Settings {
  DruidSettings druid;
  HttpSettings http;
  AnalyticsSettings analytics;
  SignupNoticeSettings signupNotice;
  LogSettings log;
  bool countErrors = false;                        // CountErrors
  std::chrono::nanoseconds shutdownGracePeriod{};  // ShutdownGracePeriod; 0: end at once
};

// A set value that did not read, and so left its default in place.
struct Unreadable {
  std::string variable;
  std::string value;         // as it was set; empty for a secret, whose value is never shown
  std::string defaultValue;  // the default that holds, as the log line shows it
};

struct Reading {
  Settings settings;
  std::vector<Unreadable> unreadable;
};

// A variable's value; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment.
std::optional<std::string> FromEnvironment(std::string_view name);

// Every declared setting read through `lookup`. An unset or empty variable takes its default; a
// value that does not read (not a number, out of range, not "true"/"false", none of the choices)
// takes the default too and is listed, so that a typo shows at start-up instead of as a limit
// that is not there. Logs nothing itself: the caller first applies the log settings, so that
// every entry has one form.
Reading Read(const Lookup& lookup = FromEnvironment);

// One error line per unreadable value, naming the variable.
void Report(const std::vector<Unreadable>& unreadable);

}  // namespace config
