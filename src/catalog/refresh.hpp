#pragma once
// Once per start: the network status, then a newer catalog from the catalog
// service or the download nodes when one is there.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "network/net_status.hpp"

namespace sx {

struct App;
struct Settings;

struct CatalogRefreshOptions {
  // The catalog service bases; nothing takes them from the build settings.
  std::optional<std::vector<std::string>> service_bases;
  std::chrono::milliseconds request_limit{10000};  // per address, whole body included
  ProbeOptions probe;
};

// The addresses asked, in order: the catalog service, then every download
// line (the preferred one first).
std::vector<std::string> catalog_candidate_urls(const std::vector<std::string>& service_bases,
                                                const Settings& s);

// Probes and publishes "net-status", then looks for a newer catalog: the
// first usable answer ends the search; a newer one is stored as catalog.json
// (the text as received), put in use, and announced as "catalog-updated".
// Every failure is silent. Returns whether the catalog was replaced.
bool catalog_refresh_task(App& app, std::stop_token stop = {}, const CatalogRefreshOptions& opt = {});

}  // namespace sx
