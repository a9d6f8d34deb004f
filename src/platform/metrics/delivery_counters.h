// Messages handed to an outside service (analytics events, sign-up notices), counted by what
// became of each: sent, dropped (never tried: a full queue, a rate limit, the process ending) or
// failed (tried and given up on). One counter family per service, with an `outcome` label.
#pragma once

#include <prometheus/counter.h>

#include <string>

namespace platform::metrics {

struct DeliveryCounters {
  prometheus::Counter& sent;
  prometheus::Counter& dropped;
  prometheus::Counter& failed;
};

// Registers the family `name` (once per name; a second call returns the same counters).
DeliveryCounters MakeDeliveryCounters(const std::string& name, const std::string& help);

}  // namespace platform::metrics
