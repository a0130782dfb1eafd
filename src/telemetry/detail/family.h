#pragma once
// One metric family of the set: an integer gauge, an integer counter or a
// histogram, with its label names fixed at creation. The prometheus-cpp
// family is shared with every registry that lists it.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

namespace selvane::telemetry::detail {

enum class FamilyKind { IntGauge, IntCounter, Histogram };

class Family {
 public:
  Family() = default;
  // Throws std::invalid_argument for a name prometheus-cpp refuses.
  Family(FamilyKind kind, const std::string& name, const std::string& help, std::vector<std::string> label_names,
         std::vector<double> bounds);

  // `values` follow the label names in order.
  void inc(std::initializer_list<std::string_view> values) const;
  void add(std::initializer_list<std::string_view> values, std::int64_t delta) const;
  void set(std::initializer_list<std::string_view> values, std::int64_t value) const;
  void observe(std::initializer_list<std::string_view> values, double value) const;

  const std::string& name() const { return name_; }
  std::shared_ptr<const prometheus::Collectable> collectable() const;

 private:
  prometheus::Labels labels(std::initializer_list<std::string_view> values) const;

  FamilyKind kind_ = FamilyKind::IntGauge;
  std::string name_;
  std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  std::shared_ptr<prometheus::Family<prometheus::Gauge>> gauge_;
  std::shared_ptr<prometheus::Family<prometheus::Counter>> counter_;
  std::shared_ptr<prometheus::Family<prometheus::Histogram>> histogram_;
};

}  // namespace selvane::telemetry::detail
