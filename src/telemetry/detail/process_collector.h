#pragma once
// The standard Prometheus process metrics of the own process, read from
// /proc/self at every collection.
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace selvane::telemetry::detail {

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
  static std::vector<std::string> family_names();
};

}  // namespace selvane::telemetry::detail
