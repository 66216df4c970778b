/*
 * Looks for a newer catalog online and puts it into use. The candidate addresses are tried in
 * order until one gives a usable catalog; if its version is higher than the current one, it is
 * saved for the next start, swapped in and announced by an event.
 */
#include "catalog/refresh.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "catalog/catalog.hpp"
#include "network/nodes.hpp"
#include "util/atomic_file.hpp"
#include "util/hosts.hpp"
#include "util/http.hpp"
#include "util/paths.hpp"

namespace sx {

// The order of the list is the order of asking: service addresses first, download lines after.
std::vector<std::string> catalog_candidate_urls(const std::vector<std::string>& service_bases,
                                                const Settings& s) {
  std::vector<std::string> out;
  for (const auto& b : service_bases) out.push_back(b + "/catalog.json");
  for (const auto& n : ordered_download_lines(s)) out.push_back(n.url + "/catalog.json");
  return out;
}

bool catalog_refresh_task(App& app, std::stop_token stop, const CatalogRefreshOptions& opt) {
  const Settings s = settings_snapshot(app.state);
  publish_network_status(app, opt.probe);
  if (stop.stop_requested()) return false;

  const std::uint64_t current = catalog_version();
  const auto urls = catalog_candidate_urls(opt.service_bases ? *opt.service_bases : catalog_service_bases(), s);

  HttpClientOptions co;
  co.connect_timeout = opt.request_limit;
  // The limit holds for each request, so several dead addresses in a row can take several times as
  // long.
  co.total_timeout = opt.request_limit;
  auto client = HttpClient::create(co);
  if (!client) return false;

  bool updated = false;
  for (const auto& url : urls) {
    if (stop.stop_requested()) return false;
    HttpRequest req;
    req.url = url;
    // Bodies are capped at 64 MiB, and a stop request can end the fetch part way.
    auto resp = client->fetch(req, 64u << 20, [&] { return stop.stop_requested(); });
    if (!resp || resp->head.status < 200 || resp->head.status > 299) continue;
    auto cat = read_catalog_file(resp->body);
    if (!cat || !catalog_usable(*cat)) continue;
    // The first usable answer ends the search, newer or not.
    if (cat->version > current) {
      // The text as served, so the next start reads exactly what arrived; a
      // failed write still leaves the newer catalog in use for this run.
      (void)write_file_atomic(data_dir() / "catalog.json", resp->body);
      replace_catalog(std::move(*cat));
      updated = true;
    }
    break;
  }
  // Sent after the swap, so the event carries the new version.
  if (updated) app.events.emit("catalog-updated", nlohmann::ordered_json(catalog_version()));
  return updated;
}

}  // namespace sx
