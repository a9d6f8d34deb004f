// The Druid exchange metrics: exchanges by kind (sql, native) and outcome with their durations,
// and the reply bytes read from the broker. All handles are made on first use, once for the
// process, so that an exchange only updates atomics and its own thread's histogram shard.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace druid {

enum class ExchangeKind { Sql, Native };

enum class ExchangeOutcome {
  Ok,              // a 200 reply that decoded
  HttpError,       // a reply other than 200
  TransportError,  // no reply: refused, reset, closed early
  Timeout,         // no whole reply within the exchange's time limit
  Undecodable,     // a 200 reply whose body does not decode
  TooLarge,        // a reply beyond DruidMaxReplyBytes
  Cancelled,       // the caller left before the reply
  // An attempt given up and sent once more on a fresh connection (a reused connection that the
  // broker closed as the request left, or a reply that named another request); the exchange's
  // own outcome is counted as well when it ends.
  Resent,
};

std::string_view KindLabel(ExchangeKind kind);
std::string_view OutcomeLabel(ExchangeOutcome outcome);

// Counts one exchange: its outcome, its time up to the reply (or failure), and the reply bytes
// received (0 without a reply).
void RecordExchange(ExchangeKind kind, ExchangeOutcome outcome, std::chrono::nanoseconds took,
                    size_t replyBytes);

// Makes every series, so that each shows at zero from the first scrape.
void PrepareExchangeMetrics();

}  // namespace druid
