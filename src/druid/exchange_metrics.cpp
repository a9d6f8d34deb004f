/*
 * Counts the exchanges with the broker and their reply bytes, and times them, by kind and outcome.
 * The first use builds one table holding a series for each pair of labels, indexed by the enum
 * values; after that RecordExchange reaches its series by array lookup, without building label
 * text. PrepareExchangeMetrics forces that build ahead of the first exchange.
 */
#include "druid/exchange_metrics.h"

#include <array>
#include <string>

#include "platform/metrics/handles.h"
#include "platform/metrics/sharded_histogram.h"

namespace druid {
namespace {

constexpr size_t kKinds = 2;
// Both sizes must cover the enumerators, whose values index the arrays from 0; OutcomeLabel names
// eight. An outcome added without raising this would index past the end.
constexpr size_t kOutcomes = 8;

struct Series {
  platform::metrics::Counter exchanges;
  platform::metrics::ShardedHistogramFamily::Series* duration = nullptr;
};

struct ExchangeMetrics {
  std::array<std::array<Series, kOutcomes>, kKinds> series;
  std::array<platform::metrics::Counter, kKinds> replyBytes{};
};

ExchangeMetrics& Metrics() {
  // A function-local static is initialised once: threads arriving during the first call wait for
  // the finished table.
  static ExchangeMetrics* metrics = [] {
    const auto exchanges =
        platform::metrics::NewCounterFamily("query_service_druid_exchanges_total",
                                            "Exchanges with the Druid broker, by kind and outcome");
    const auto bytes = platform::metrics::NewCounterFamily(
        "query_service_druid_reply_bytes_total",
        "Reply body bytes received from the Druid broker, by kind");
    static auto& durations = platform::metrics::NewShardedHistogramFamily(
        "query_service_druid_exchange_duration_seconds",
        "Time from sending a query to the broker to its whole reply (or failure), by kind and "
        "outcome",
        platform::metrics::DurationBuckets());
    auto* made = new ExchangeMetrics;  // never destroyed: exchanges may end at exit
    for (size_t k = 0; k < kKinds; ++k) {
      const std::string kind(KindLabel(static_cast<ExchangeKind>(k)));
      made->replyBytes[k] = bytes.Add({{"kind", kind}});
      for (size_t o = 0; o < kOutcomes; ++o) {
        const std::string outcome(OutcomeLabel(static_cast<ExchangeOutcome>(o)));
        // The histogram's address is kept for the life of the process, so the family must not move
        // a series once added.
        made->series[k][o] = {exchanges.Add({{"kind", kind}, {"outcome", outcome}}),
                              &durations.Add({{"kind", kind}, {"outcome", outcome}})};
      }
    }
    return made;
  }();
  return *metrics;
}

}  // namespace

std::string_view KindLabel(ExchangeKind kind) {
  return kind == ExchangeKind::Sql ? "sql" : "native";
}

std::string_view OutcomeLabel(ExchangeOutcome outcome) {
  // Without a default case, a compiler can warn when a new outcome has no label here.
  switch (outcome) {
    case ExchangeOutcome::Ok:
      return "ok";
    case ExchangeOutcome::HttpError:
      return "http_error";
    case ExchangeOutcome::TransportError:
      return "transport_error";
    case ExchangeOutcome::Timeout:
      return "timeout";
    case ExchangeOutcome::Undecodable:
      return "undecodable";
    case ExchangeOutcome::TooLarge:
      return "too_large";
    case ExchangeOutcome::Cancelled:
      return "cancelled";
    case ExchangeOutcome::Resent:
      return "resent";
  }
  return "";
}

void RecordExchange(ExchangeKind kind, ExchangeOutcome outcome, std::chrono::nanoseconds took,
                    size_t replyBytes) {
  auto& metrics = Metrics();
  const auto k = static_cast<size_t>(kind);
  const Series& series = metrics.series[k][static_cast<size_t>(outcome)];
  series.exchanges.Increment();
  // Converts to seconds, the unit in the metric's name: 1,500,000,000 ns is observed as 1.5.
  series.duration->Observe(std::chrono::duration<double>(took).count());
  if (replyBytes > 0) metrics.replyBytes[k].Increment(static_cast<double>(replyBytes));
}

void PrepareExchangeMetrics() { (void)Metrics(); }

}  // namespace druid
