// Typed handles on the process registry's counters and gauges, for the modules that count: each
// holds a pointer to the library's series, so that counting is that series' own atomic update
// and no call looks a metric up. They are made at start-up (or, for a counter, the first time
// its labels occur) and live as long as the process.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/labels.h>

#include <string>

namespace platform::metrics {

// Trivially copyable and one pointer wide, so that a table of them may be a table of atomics.
class Counter {
 public:
  Counter() = default;  // no series: only an empty slot of a table
  void Increment() const { series_->Increment(); }
  void Increment(double by) const { series_->Increment(by); }
  explicit operator bool() const { return series_ != nullptr; }

 private:
  friend class CounterFamily;
  explicit Counter(prometheus::Counter* series) : series_(series) {}
  prometheus::Counter* series_ = nullptr;
};

class Gauge {
 public:
  void Increment() const { series_->Increment(); }
  void Decrement() const { series_->Decrement(); }

 private:
  friend Gauge NewGauge(const std::string& name, const std::string& help);
  explicit Gauge(prometheus::Gauge* series) : series_(series) {}
  prometheus::Gauge* series_;
};

class CounterFamily {
 public:
  // The series with these labels; the same labels give the same series. It takes the family's
  // lock, so it belongs to start-up and to a label set's first occurrence, never to every call.
  Counter Add(const prometheus::Labels& labels) const { return Counter(&family_->Add(labels)); }

 private:
  friend CounterFamily NewCounterFamily(const std::string& name, const std::string& help);
  explicit CounterFamily(prometheus::Family<prometheus::Counter>* family) : family_(family) {}
  prometheus::Family<prometheus::Counter>* family_;
};

// Registered in the process's registry, once per name.
CounterFamily NewCounterFamily(const std::string& name, const std::string& help);
// A gauge without labels, registered in the process's registry, once per name.
Gauge NewGauge(const std::string& name, const std::string& help);

}  // namespace platform::metrics
