// The process's metrics: one prometheus-cpp registry that every module adds its families to at
// start-up, the collectables that live beside it (sharded histograms, process figures), and the
// text exposition that the service's `/metrics` answers with.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::metrics {

// The registry of the process. Families are added at start-up; their handles are kept by the
// module that updates them, so that no request looks a metric up.
prometheus::Registry& Registry();

// Collected beside the registry at every scrape, for the life of the process.
void AddCollectable(std::shared_ptr<const prometheus::Collectable> collectable);

// Everything collected, in the Prometheus text format.
std::string Exposition();

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
