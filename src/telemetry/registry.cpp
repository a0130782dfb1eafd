/*
 * Keeps a mutex-guarded list of collectors and the family names they claim. `add` refuses a name
 * that is already claimed. `gather` collects every collector outside the lock, adds the namespace
 * prefix and sorts families, children and labels, so `encode_text` produces lines in a fixed
 * order. The default registry is built once, starts with the process collector and is never freed.
 */
#include "telemetry/registry.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

#include "telemetry/detail/process_collector.h"

namespace selvane::telemetry {

util::Result<std::unique_ptr<MetricRegistry>, RegistryError> MetricRegistry::create(
    std::optional<std::string> name_space) {
  if (name_space && name_space->empty()) return RegistryError{registry_error::EmptyNamespace{}};
  return std::unique_ptr<MetricRegistry>(new MetricRegistry(std::move(name_space)));
}

// Every name is checked before any is inserted, so a refused add leaves both the names and the
// collectors as they were.
util::Result<void, RegistryError> MetricRegistry::add(std::shared_ptr<const prometheus::Collectable> collector,
                                                      std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  for (const auto& name : names)
    if (names_.contains(name)) return RegistryError{registry_error::AlreadyRegistered{name}};
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<prometheus::MetricFamily> MetricRegistry::gather() const {
  // The list is copied under the lock and collected after the lock is released, so a slow Collect
  // never holds up `add`.
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors;
  {
    std::lock_guard lock(mutex_);
    collectors = collectors_;
  }
  std::vector<prometheus::MetricFamily> families;
  for (const auto& collector : collectors) {
    auto collected = collector->Collect();
    std::move(collected.begin(), collected.end(), std::back_inserter(families));
  }
  for (auto& family : families) {
    // The namespace is applied here and not at `add`, so `names_` holds unprefixed names: with
    // namespace "x", family "up" is gathered as "x_up".
    if (namespace_) family.name = *namespace_ + "_" + family.name;
    for (auto& metric : family.metric) std::sort(metric.label.begin(), metric.label.end());
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return families;
}

std::unique_ptr<MetricRegistry> make_default_registry() {
  // Creating without a namespace cannot be refused, so `value()` here always has a registry to
  // take.
  auto registry = std::move(MetricRegistry::create()).value();
  // A fresh registry holds no names yet, so the addition cannot be refused.
  (void)registry->add(std::make_shared<detail::ProcessCollector>(), detail::ProcessCollector::family_names());
  return registry;
}

MetricRegistry& default_registry() {
  // Never destroyed: families and collectors stay registered until exit.
  static MetricRegistry* registry = make_default_registry().release();
  return *registry;
}

std::string encode_text(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace selvane::telemetry
