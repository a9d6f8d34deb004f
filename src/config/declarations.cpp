/*
 * Builds the constant table that ties each environment variable to its kind, default, bounds and
 * destination in the Settings record. One small constructor per sort of variable fills the fields
 * that sort uses and neutral values elsewhere, and its parameter type makes a table entry's lambda
 * return the member type that kind is read into. Read in settings.cpp walks the table through
 * Declarations, writes the default first and then any set value over it. One default is computed
 * from the host when Read asks for it, not when the table is built.
 */
#include "config/declarations.h"

#include <sys/resource.h>

#include <algorithm>

namespace config {

namespace {

// Connections served at once by default: what the open-file limit allows, with a quarter of it
// (at least 64) kept for what the service opens itself (Druid and analytics exchanges, its log),
// so that a crowd of idle callers never leaves an exchange without a socket. Read after main has
// raised the soft limit to the hard one.
int64_t DefaultMaxConnections() {
  // 0 stands for no usable limit, when the call fails or the limit is infinite. It also keeps
  // RLIM_INFINITY out of the signed arithmetic below.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 0;
  const auto limit = static_cast<int64_t>(files.rlim_cur);
  // The quarter takes over from the fixed 64 above a limit of 256: 1024 reserves 256 and yields
  // 768, while 100 reserves 64 and yields 36. With a limit of 70 only 6 would remain, so the floor
  // of 16 applies and cuts into the reserve.
  const int64_t reserve = std::max<int64_t>(64, limit / 4);
  return std::max<int64_t>(16, limit - reserve);
}

using TextTarget = std::string& (*)(Settings&);
using CountTarget = int64_t& (*)(Settings&);
using SecondsTarget = std::chrono::nanoseconds& (*)(Settings&);
using SwitchTarget = bool& (*)(Settings&);

// The initializers here and below are positional and must follow the member order of Declaration.
// The captureless lambda becomes a plain function pointer at this parameter, which selects the
// variant alternative that Store later asks for by type; a kind paired with another alternative
// would make std::get throw.
constexpr Declaration Text(std::string_view name, std::string_view fallback,
                           std::string_view meaning, TextTarget target) {
  return {name, Kind::Text, fallback, nullptr, 0, 0, {}, false, meaning, target};
}

// Takes no fallback, so an unset secret is the empty string.
constexpr Declaration Secret(std::string_view name, std::string_view meaning, TextTarget target) {
  return {name, Kind::Secret, "", nullptr, 0, 0, {}, false, meaning, target};
}

// The fallback must itself read as a number within min and max: Read discards the outcome of
// storing a default, so a bad one would silently leave the member at its initial value.
constexpr Declaration Count(std::string_view name, std::string_view fallback, int64_t min,
                            int64_t max, std::string_view meaning, CountTarget target) {
  return {name, Kind::Count, fallback, nullptr, min, max, {}, false, meaning, target};
}

// Takes a function instead of text so that the default is worked out during Read. Its result is
// written straight to the member, so min and max bind only a value set in the environment; the 0
// of DefaultMaxConnections gets through although the minimum is 1.
constexpr Declaration HostCount(std::string_view name, int64_t (*fallback)(), int64_t min,
                                int64_t max, std::string_view meaning, CountTarget target) {
  return {name, Kind::Count, "", fallback, min, max, {}, false, meaning, target};
}

// The range fields stay 0 because ReadSeconds has its own bounds, above zero and up to 86400. With
// zeroIsOff a plain "0" is accepted too, but "0.0" is still refused, since the exception is read
// as a whole number.
constexpr Declaration Seconds(std::string_view name, std::string_view fallback,
                              std::string_view meaning, SecondsTarget target,
                              bool zeroIsOff = false) {
  return {name, Kind::Seconds, fallback, nullptr, 0, 0, {}, zeroIsOff, meaning, target};
}

constexpr Declaration Switch(std::string_view name, std::string_view fallback,
                             std::string_view meaning, SwitchTarget target) {
  return {name, Kind::Switch, fallback, nullptr, 0, 0, {}, false, meaning, target};
}

// The first choice is the default, so reordering the list changes it, and the list must not be
// empty. The declaration keeps only a span, so the array has to outlive it.
constexpr Declaration Choice(std::string_view name, std::span<const std::string_view> choices,
                             std::string_view meaning, TextTarget target) {
  return {name, Kind::Choice, choices.front(), nullptr, 0, 0, choices, false, meaning, target};
}

// Has no member to land in. Read must skip this kind before it looks at the target, and the
// fallback is therefore never stored.
constexpr Declaration Outside(std::string_view name, std::string_view fallback,
                              std::string_view meaning) {
  return {name, Kind::Outside, fallback, nullptr, 0, 0, {}, false, meaning, std::monostate{}};
}

// The shifted 1 is 64 bits wide because shifting a 32-bit int by 40, as the next constant does,
// would be undefined.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;
// "console" is the default by standing first.
constexpr std::string_view kLogFormats[] = {"console", "json"};

// In the README's order. Every member of Settings is the target of exactly one of these.
constexpr Declaration kDeclarations[] = {
    Text("DruidClientUrl", "", "Druid broker base URL (scheme, host, port); unset: queries fail",
         [](Settings& s) -> auto& { return s.druid.url; }),
    Text("DruidDatasource", "", "Druid datasource that holds the spans; unset: queries fail",
         [](Settings& s) -> auto& { return s.druid.datasource; }),
    Seconds("DruidTimeout", "60", "limit on one Druid exchange",
            [](Settings& s) -> auto& { return s.druid.timeout; }),
    Secret("AnalyticsApiKey", "project key for usage events; unset: no events are sent",
           [](Settings& s) -> auto& { return s.analytics.apiKey; }),
    Text("AnalyticsEndpoint", "https://us.i.posthog.com", "ingestion base URL of usage events",
         [](Settings& s) -> auto& { return s.analytics.endpoint; }),
    Secret("TelegramBotToken", "bot token for sign-up notices; unset: no notice is sent",
           [](Settings& s) -> auto& { return s.signupNotice.botToken; }),
    Text("TelegramChatId", "", "chat that receives sign-up notices; unset: no notice is sent",
         [](Settings& s) -> auto& { return s.signupNotice.chatId; }),
    Text("TelegramApiUrl", "https://api.telegram.org", "Bot API base URL",
         [](Settings& s) -> auto& { return s.signupNotice.apiUrl; }),
    Count("SignupNoticesPerMinute", "30", 0, INT64_MAX,
          "most sign-up notices sent to the chat per minute; 0: no limit",
          [](Settings& s) -> auto& { return s.signupNotice.perMinute; }),
    Count("DruidMaxReplyBytes", "268435456", 1, kTiB, "most bytes one Druid reply may bring in",
          [](Settings& s) -> auto& { return s.druid.maxReplyBytes; }),
    Switch("DruidQueryContext", "false",
           "Druid bodies carry a query id and the time limit; a lost exchange is cancelled",
           [](Settings& s) -> auto& { return s.druid.queryContext; }),
    Text("DruidUser", "", "with DruidPassword: basic credentials on every Druid request",
         [](Settings& s) -> auto& { return s.druid.user; }),
    Secret("DruidPassword", "the password of DruidUser",
           [](Settings& s) -> auto& { return s.druid.password; }),
    Switch("CountErrors", "false", "the services table and the overview count error spans",
           [](Settings& s) -> auto& { return s.countErrors; }),
    Count("MaxConcurrentQueries", "0", 0, int64_t{1} << 20,
          "most Druid exchanges in flight at once; 0: no limit",
          [](Settings& s) -> auto& { return s.druid.maxConcurrentQueries; }),
    Seconds("HttpHeaderTimeout", "30", "a request's first byte to the end of its header section",
            [](Settings& s) -> auto& { return s.http.headerTimeout; }),
    Seconds("HttpBodyTimeout", "60", "a request's body after its header section",
            [](Settings& s) -> auto& { return s.http.bodyTimeout; }),
    Seconds("HttpIdleTimeout", "120", "a kept-alive connection waiting for its next request",
            [](Settings& s) -> auto& { return s.http.idleTimeout; }),
    Seconds("HttpWriteTimeout", "60", "a reply write that makes no progress",
            [](Settings& s) -> auto& { return s.http.writeTimeout; }),
    HostCount("MaxConnections", DefaultMaxConnections, 1, kGiB,
              "connections served at once; default: the open-file limit less a quarter",
              [](Settings& s) -> auto& { return s.http.maxConnections; }),
    Count("HttpMaxBufferedBytes", "268435456", 0, kTiB,
          "memory that unfinished requests may hold together beyond 64 KiB each",
          [](Settings& s) -> auto& { return s.http.maxBufferedBytes; }),
    Seconds("ReadinessProbeInterval", "5", "between the background probes of the broker's health",
            [](Settings& s) -> auto& { return s.druid.readinessProbeInterval; }),
    Seconds(
        "ShutdownGracePeriod", "0", "the drain a termination signal allows; 0: none",
        [](Settings& s) -> auto& { return s.shutdownGracePeriod; }, true),
    Choice("LogFormat", kLogFormats, "log lines for people (console) or collectors (json)",
           [](Settings& s) -> auto& { return s.log.format; }),
    Count("LogMaxEntryBytes", "65536", 1024, kGiB,
          "most bytes of one log entry's message and field values",
          [](Settings& s) -> auto& { return s.log.maxEntryBytes; }),
    Text("QS_TEST_LISTEN", "0.0.0.0:8080", "for the end-to-end tests only: the listen address",
         [](Settings& s) -> auto& { return s.http.listen; }),
    Outside("TZ", "UTC", "the zone of log times and of the time bounds sent to Druid"),
};

}  // namespace

// The span views an array of static lifetime, so callers may hold it, and the names and texts in
// it, for as long as the process runs.
std::span<const Declaration> Declarations() { return kDeclarations; }

}  // namespace config
