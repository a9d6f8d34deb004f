/*
 * Registers counter and gauge families in the process registry and wraps the library's objects in
 * handles; a gauge gets its unlabelled series at once.
 */
#include "platform/metrics/handles.h"

#include "platform/metrics/registry.h"

namespace platform::metrics {

CounterFamily NewCounterFamily(const std::string& name, const std::string& help) {
  return CounterFamily(&prometheus::BuildCounter().Name(name).Help(help).Register(Registry()));
}

Gauge NewGauge(const std::string& name, const std::string& help) {
  return Gauge(&prometheus::BuildGauge().Name(name).Help(help).Register(Registry()).Add({}));
}

}  // namespace platform::metrics
