#include "platform/metrics/registry.h"

#include <prometheus/text_serializer.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/metrics/build_info.h"
#include "platform/metrics/process_metrics.h"

namespace platform::metrics {
namespace {

struct Collectables {
  std::mutex mu;  // taken at start-up and by scrapes, never by a request
  std::vector<std::shared_ptr<const prometheus::Collectable>> items;
};

Collectables& Extra() {
  static Collectables* extra = [] {
    auto* made = new Collectables;
    // Every process reports these, whichever modules it runs.
    made->items.push_back(NewProcessMetrics());
    return made;
  }();
  return *extra;
}

}  // namespace

prometheus::Registry& Registry() {
  // Never destroyed: a thread still updating a metric at exit must not meet a freed family.
  static auto* registry = [] {
    auto* made = new prometheus::Registry;
    AddBuildInfo(*made);
    return made;
  }();
  return *registry;
}

void AddCollectable(std::shared_ptr<const prometheus::Collectable> collectable) {
  auto& extra = Extra();
  std::lock_guard lock(extra.mu);
  extra.items.push_back(std::move(collectable));
}

std::string Exposition() {
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  {
    auto& extra = Extra();
    std::lock_guard lock(extra.mu);
    for (const auto& item : extra.items) {
      auto collected = item->Collect();
      families.insert(families.end(), std::make_move_iterator(collected.begin()),
                      std::make_move_iterator(collected.end()));
    }
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace platform::metrics
