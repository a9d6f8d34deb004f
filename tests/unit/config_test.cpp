// The settings: the README's table and the declarations name the same variables with the same
// defaults; every declared default reads under its own rules; values that do not read keep the
// default and are named, a secret's value never.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/declarations.h"
#include "config/settings.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Stands a map in for the process environment, so a test sees just the variables it names. An
// absent name gives nullopt, while a name mapped to "" is passed on as an empty string, which lets
// a test tell the two apart.
config::Reading ReadFrom(const std::map<std::string, std::string>& environment) {
  return config::Read([&](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// The rows of the README's table under "## Environment": variable → default cell.
std::map<std::string, std::string> ReadmeSettings() {
  // QS_README is a macro the build has to define as the path of the README. If the file does not
  // open, the check below fails but the function goes on and returns an empty map.
  std::ifstream file(QS_README);
  EXPECT_TRUE(file) << QS_README;
  std::map<std::string, std::string> rows;
  std::string line;
  bool inSection = false;
  while (std::getline(file, line)) {
    // Each second-level heading sets the flag anew, so the next one ends the section. A "### "
    // heading does not match this prefix and leaves the flag as it is.
    if (line.starts_with("## ")) inSection = line == "## Environment";
    // Demanding a backtick right after the pipe skips the table's title row and its dashed
    // separator.
    if (!inSection || !line.starts_with("| `")) continue;
    // "| `Name` | default | meaning |"
    std::vector<std::string> cells;
    // Dropping the leading pipe makes the name cell 0 and the default cell 1. The closing pipe
    // adds no empty cell, because getline finds nothing after it. A pipe inside a cell would split
    // it and shift the ones that follow.
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      // On a cell of spaces alone the search gives npos, so this erases everything; the next line
      // then adds 1 to npos, wraps to 0 and erases nothing more.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    EXPECT_GE(cells.size(), 3u) << line;
    // EXPECT_GE does not stop the function, so this guards the indexing below.
    if (cells.size() < 3) continue;
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    // emplace keeps the first row of a repeated name, and the false it returns reports the second.
    EXPECT_TRUE(rows.emplace(name, cells[1]).second) << "listed twice: " << name;
  }
  return rows;
}

// The value a default cell states: its first word, without backticks or a trailing colon
// ("0: no limit" → "0", "268435456 (256 MiB)" → "268435456"); "none…" states no default.
std::string StatedDefault(std::string cell) {
  std::erase(cell, '`');
  if (cell.starts_with("none")) return "";
  std::string word = cell.substr(0, cell.find(' '));
  if (word.ends_with(':')) word.pop_back();
  return word;
}

// Compares in both directions: the first loop looks up each declaration in the README and collects
// the names, and the second needs that full set to find rows without a declaration.
TEST(Config, TheReadmeTableListsEveryDeclarationWithItsDefault) {
  const auto readme = ReadmeSettings();
  std::set<std::string> declared;
  for (const config::Declaration& d : config::Declarations()) {
    const std::string name(d.name);
    EXPECT_TRUE(declared.insert(name).second) << "declared twice: " << name;
    auto row = readme.find(name);
    if (row == readme.end()) {
      ADD_FAILURE() << name << " is declared but not in the README's table";
      continue;
    }
    // A default that follows the host is described in words there, not stated as a value.
    if (d.hostFallback) continue;
    EXPECT_EQ(StatedDefault(row->second), d.fallback) << name << ": " << row->second;
  }
  for (const auto& [name, cell] : readme) {
    EXPECT_TRUE(declared.contains(name)) << name << " is in the README's table but not declared";
  }
}

TEST(Config, EveryDeclarationHasAMemberOfItsOwnAndADefaultThatReads) {
  config::Settings record;
  // Addresses inside the one record identify the members, so two declarations that write the same
  // member yield the same pointer.
  std::set<const void*> members;
  for (const config::Declaration& d : config::Declarations()) {
    SCOPED_TRACE(std::string(d.name));
    EXPECT_FALSE(d.meaning.empty());
    // A target is either monostate, for no member, or a callable that returns a reference into the
    // record it is given. Both branches must return const void* for visit to have one result type.
    const void* member = std::visit(
        [&](auto target) -> const void* {
          if constexpr (std::is_same_v<decltype(target), std::monostate>) {
            return nullptr;
          } else {
            return &target(record);
          }
        },
        d.target);
    // Holds both ways: an Outside declaration has no member, and each other kind must have one.
    EXPECT_EQ(member == nullptr, d.kind == config::Kind::Outside);
    if (member) {
      EXPECT_TRUE(members.insert(member).second) << "a member written twice";
    }
    // The default, set explicitly, reads as it is.
    if (!d.fallback.empty() && d.kind != config::Kind::Outside) {
      // The list of unreadable names is the evidence here, not the value: a default that failed to
      // read would be replaced by that same default. Empty defaults are left out because an empty
      // value counts as unset.
      const auto reading = ReadFrom({{std::string(d.name), std::string(d.fallback)}});
      EXPECT_TRUE(reading.unreadable.empty()) << "its default " << d.fallback << " does not read";
    }
  }
}

TEST(Config, UnsetReadsAsTheDefaults) {
  const auto [s, unreadable] = ReadFrom({});
  EXPECT_TRUE(unreadable.empty());
  EXPECT_EQ(s.druid.url, "");
  EXPECT_EQ(s.druid.timeout, seconds(60));
  EXPECT_EQ(s.druid.maxReplyBytes, int64_t{256} << 20);
  EXPECT_FALSE(s.druid.queryContext);
  EXPECT_EQ(s.druid.readinessProbeInterval, seconds(5));
  EXPECT_EQ(s.http.listen, "0.0.0.0:8080");
  EXPECT_EQ(s.http.headerTimeout, seconds(30));
  EXPECT_EQ(s.http.idleTimeout, seconds(120));
  EXPECT_EQ(s.http.maxBufferedBytes, int64_t{256} << 20);
  // Just the lower bound is checked, with no fixed number expected.
  EXPECT_GE(s.http.maxConnections, 0);
  EXPECT_EQ(s.analytics.endpoint, "https://us.i.posthog.com");
  EXPECT_EQ(s.signupNotice.apiUrl, "https://api.telegram.org");
  EXPECT_EQ(s.signupNotice.perMinute, 30);
  EXPECT_EQ(s.log.format, "console");
  EXPECT_EQ(s.log.maxEntryBytes, 65536);
  EXPECT_EQ(s.shutdownGracePeriod, nanoseconds::zero());
  // An empty value is unset.
  EXPECT_EQ(ReadFrom({{"QS_TEST_LISTEN", ""}}).settings.http.listen, "0.0.0.0:8080");
}

TEST(Config, ValuesReadByTheirKindOrKeepTheDefaultAndAreNamed) {
  struct Case {
    const char* variable;
    // A plain function pointer is enough because the lambdas below capture nothing.
    const char* text;
    // The field it lands in, as a number of nanoseconds, units, or 0/1.
    int64_t (*field)(const config::Settings&);
    int64_t want;
    // The default as the report prints it, which may differ from how it is written in the
    // environment: 60 seconds appears as "1m0s".
    const char* unreadableDefault;  // nullptr: it reads
  };
  auto timeout = [](const config::Settings& s) -> int64_t { return s.druid.timeout.count(); };
  auto grace = [](const config::Settings& s) -> int64_t { return s.shutdownGracePeriod.count(); };
  auto perMinute = [](const config::Settings& s) { return s.signupNotice.perMinute; };
  auto entry = [](const config::Settings& s) { return s.log.maxEntryBytes; };
  auto context = [](const config::Settings& s) -> int64_t { return s.druid.queryContext; };
  auto json = [](const config::Settings& s) -> int64_t { return s.log.format == "json"; };
  // Several pairs sit on either side of a limit: 86400 reads and 86401 does not, 1024 reads and
  // 1023 does not. For ShutdownGracePeriod, "0" and "0.0" both leave 0 in the field, so the
  // unreadable list alone tells them apart.
  const Case cases[] = {
      // Seconds: positive, a fraction allowed, at most a day.
      {"DruidTimeout", "60", timeout, 60'000'000'000, nullptr},
      {"DruidTimeout", "0.5", timeout, 500'000'000, nullptr},
      {"DruidTimeout", "1.25", timeout, 1'250'000'000, nullptr},
      {"DruidTimeout", "86400", timeout, 86'400'000'000'000, nullptr},
      {"DruidTimeout", "0", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", "-3", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", "2s", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", " 2", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", "1e3", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", "nan", timeout, 60'000'000'000, "1m0s"},
      {"DruidTimeout", "86401", timeout, 60'000'000'000, "1m0s"},
      // A period that may be off: "0" is the default written out.
      {"ShutdownGracePeriod", "0", grace, 0, nullptr},
      {"ShutdownGracePeriod", "2.5", grace, 2'500'000'000, nullptr},
      {"ShutdownGracePeriod", "0.0", grace, 0, "0s"},
      {"ShutdownGracePeriod", "soon", grace, 0, "0s"},
      // Counts: whole, in their range.
      {"SignupNoticesPerMinute", "0", perMinute, 0, nullptr},
      {"SignupNoticesPerMinute", "-1", perMinute, 30, "30"},
      {"SignupNoticesPerMinute", "30/min", perMinute, 30, "30"},
      {"LogMaxEntryBytes", "1024", entry, 1024, nullptr},
      {"LogMaxEntryBytes", "1023", entry, 65536, "65536"},
      {"LogMaxEntryBytes", "1073741825", entry, 65536, "65536"},
      // Switches and choices, as written.
      {"DruidQueryContext", "true", context, 1, nullptr},
      {"DruidQueryContext", "1", context, 1, nullptr},
      {"DruidQueryContext", "yes", context, 0, "false"},
      {"LogFormat", "json", json, 1, nullptr},
      {"LogFormat", "JSON", json, 0, "console"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    const auto reading = ReadFrom({{c.variable, c.text}});
    // Checked for both outcomes; in the unreadable rows the wanted number is the default, such as
    // 30 for "-1" notices per minute.
    EXPECT_EQ(c.field(reading.settings), c.want);
    if (!c.unreadableDefault) {
      EXPECT_TRUE(reading.unreadable.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because indexing an empty list below would be undefined
    // behaviour. A failure here also ends the remaining cases.
    ASSERT_EQ(reading.unreadable.size(), 1u);
    EXPECT_EQ(reading.unreadable[0].variable, c.variable);
    EXPECT_EQ(reading.unreadable[0].value, c.text);
    EXPECT_EQ(reading.unreadable[0].defaultValue, c.unreadableDefault);
  }
}

TEST(Config, SecretsArriveAsTheyAreAndEveryUnreadableValueIsListed) {
  // Three values that read are mixed with two that do not, which shows that one bad value neither
  // stops the reading nor hides the next. The password's colon and inner space must survive
  // unchanged.
  const auto [s, unreadable] = ReadFrom({{"DruidPassword", "p:w d"},
                                         {"AnalyticsApiKey", "phc_1"},
                                         {"TelegramBotToken", "1:tok"},
                                         {"HttpHeaderTimeout", "-1"},
                                         {"MaxConnections", "0"}});
  EXPECT_EQ(s.druid.password, "p:w d");
  EXPECT_EQ(s.analytics.apiKey, "phc_1");
  EXPECT_EQ(s.signupNotice.botToken, "1:tok");
  // Collecting into a set makes the comparison independent of the order in which the values are
  // reported. Equality also proves that none of the three secrets was listed.
  std::set<std::string> named;
  for (const auto& u : unreadable) named.insert(u.variable);
  EXPECT_EQ(named, (std::set<std::string>{"HttpHeaderTimeout", "MaxConnections"}));
}

}  // namespace
