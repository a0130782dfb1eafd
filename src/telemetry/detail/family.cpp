/*
 * Wraps one prometheus-cpp family of a chosen kind behind calls that take label values by position
 * and pair them with the label names fixed at construction. The constructor checks the label names
 * and creates only the family matching the kind, so exactly one of the three pointers is set. Each
 * update call acts only when its own pointer is set, so for example set on a counter family does
 * nothing.
 */
#include "telemetry/detail/family.h"

#include <prometheus/check_names.h>

#include <stdexcept>

namespace selvane::telemetry::detail {

Family::Family(FamilyKind kind, const std::string& name, const std::string& help,
               std::vector<std::string> label_names, std::vector<double> bounds)
    : kind_(kind), name_(name), label_names_(std::move(label_names)), bounds_(std::move(bounds)) {
  for (const auto& label : label_names_)
    if (!prometheus::CheckLabelName(label)) throw std::invalid_argument("Invalid label name: " + label);
  switch (kind_) {
    case FamilyKind::IntGauge:
      gauge_ = std::make_shared<prometheus::Family<prometheus::Gauge>>(name, help, prometheus::Labels{});
      break;
    case FamilyKind::IntCounter:
      counter_ = std::make_shared<prometheus::Family<prometheus::Counter>>(name, help, prometheus::Labels{});
      break;
    case FamilyKind::Histogram:
      histogram_ = std::make_shared<prometheus::Family<prometheus::Histogram>>(name, help, prometheus::Labels{});
      break;
  }
}

// Pairs names and values by position and drops extra values. Missing values leave the trailing
// names out, so {"main"} against btc_chain, self_id yields only btc_chain=main.
prometheus::Labels Family::labels(std::initializer_list<std::string_view> values) const {
  prometheus::Labels out;
  auto name = label_names_.begin();
  for (auto value : values) {
    if (name == label_names_.end()) break;
    out.emplace(*name++, std::string(value));
  }
  return out;
}

void Family::inc(std::initializer_list<std::string_view> values) const {
  // Add returns the existing metric for a label set it has already seen, so repeated calls with
  // the same values add to one series.
  if (counter_) counter_->Add(labels(values)).Increment();
  if (gauge_) gauge_->Add(labels(values)).Increment();
}

void Family::add(std::initializer_list<std::string_view> values, std::int64_t delta) const {
  if (gauge_) gauge_->Add(labels(values)).Increment(static_cast<double>(delta));
}

void Family::set(std::initializer_list<std::string_view> values, std::int64_t value) const {
  if (gauge_) gauge_->Add(labels(values)).Set(static_cast<double>(value));
}

void Family::observe(std::initializer_list<std::string_view> values, double value) const {
  if (histogram_) histogram_->Add(labels(values), bounds_).Observe(value);
}

// Returns whichever family was created; a default-constructed Family has none and yields an empty
// pointer.
std::shared_ptr<const prometheus::Collectable> Family::collectable() const {
  if (gauge_) return gauge_;
  if (counter_) return counter_;
  return histogram_;
}

}  // namespace selvane::telemetry::detail
