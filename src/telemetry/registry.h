#pragma once
// A Prometheus registry of our own over prometheus-cpp's families and text
// serializer: one family may sit in several registries (each holds a shared
// copy), names are unique per registry, and gathering sorts families by name.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "util/error.h"
#include "util/result.h"

namespace selvane::telemetry {

namespace registry_error {
using EmptyNamespace = util::Unit<"EmptyNamespace", "namespace must not be empty">;
using AlreadyRegistered =
    util::Wrap<"AlreadyRegistered", "Duplicate metrics collector registration attempted: ", util::Message,
               util::NoCause>;
}  // namespace registry_error
struct RegistryError : util::ErrorEnum<RegistryError, registry_error::EmptyNamespace,
                                       registry_error::AlreadyRegistered> {
  using ErrorEnum::ErrorEnum;
};

class MetricRegistry {
 public:
  // A registry whose gathered names carry "<namespace>_" in front; an empty
  // namespace is refused.
  static util::Result<std::unique_ptr<MetricRegistry>, RegistryError> create(
      std::optional<std::string> name_space = std::nullopt);

  // Adds a collector that yields the families named `names`; refused when
  // one of the names is already registered here.
  util::Result<void, RegistryError> add(std::shared_ptr<const prometheus::Collectable> collector,
                                        std::vector<std::string> names);

  // Every family, sorted by name; children sorted by their labels.
  std::vector<prometheus::MetricFamily> gather() const;

 private:
  explicit MetricRegistry(std::optional<std::string> name_space) : namespace_(std::move(name_space)) {}

  std::optional<std::string> namespace_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors_;
  std::set<std::string> names_;
};

// A registry holding the standard process metrics (CPU time, file
// descriptors, memory, start time, threads), as the default registry starts.
std::unique_ptr<MetricRegistry> make_default_registry();

// The process-wide default registry, created on first use.
MetricRegistry& default_registry();

// The Prometheus text exposition format of gathered families.
std::string encode_text(const std::vector<prometheus::MetricFamily>& families);

}  // namespace selvane::telemetry
