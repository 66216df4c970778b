#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"
#include "fit/fit.hpp"
#include "hardware/hardware.hpp"

namespace sx {

// A catalog model with the quantisation recommended on this machine.
struct CatalogRec {
  CatalogModel model;
  std::string quant;
  std::uint64_t bytes = 0;
  Plan plan;  // at context 8192
};

double bits_per_weight(std::string_view label);
// Known from size_gb (exact label), else estimated from the parameters.
std::uint64_t quant_size_bytes(const CatalogModel& m, const std::string& quant);
// Which of the labels to recommend, given each label's plan (same order).
std::size_t pick_quant(const std::vector<std::string>& labels, const std::vector<Plan>& plans);
// Best candidates first: "fast" and quick "ok" plans, then newer releases,
// then the plain tier, then larger models; ties keep their order.
void order_recs(std::vector<CatalogRec>& recs);
// Every catalog model's recommendation, best candidates first.
std::vector<CatalogRec> catalog_fit(const Hardware& hw);
std::vector<CatalogRec> catalog_fit(const Hardware& hw, const std::vector<CatalogModel>& models);
// The JSON array of recommendations with their installed paths.
nlohmann::ordered_json catalog_recs_json(const std::vector<std::pair<CatalogRec, std::optional<std::string>>>& recs);

}  // namespace sx
