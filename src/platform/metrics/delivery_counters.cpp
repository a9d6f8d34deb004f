/*
 * Registers one counter family in the process registry and takes three series from it, told apart
 * only by the outcome label.
 */
#include "platform/metrics/delivery_counters.h"

#include "platform/metrics/registry.h"

namespace platform::metrics {

DeliveryCounters MakeDeliveryCounters(const std::string& name, const std::string& help) {
  auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(Registry());
  return {family.Add({{"outcome", "sent"}}), family.Add({{"outcome", "dropped"}}),
          family.Add({{"outcome", "failed"}})};
}

}  // namespace platform::metrics
