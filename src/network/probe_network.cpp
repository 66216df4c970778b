/*
 * Runs the reachability probes side by side, two on threads of their own and the mirror's on the
 * calling thread, then gathers the answers into one record.
 */
#include "network/net_status.hpp"

#include <future>

#include "app/settings.hpp"
#include "download/lines.hpp"
#include "util/hosts.hpp"

namespace sx {

NetStatus probe_network(const Settings& s, const ProbeOptions& opt) {
  std::string hf = hf_endpoint(s.custom_mirror) + "/api/models?limit=1";
  std::string gh = host_github_api() + "/zen";
  std::string mirror = host_hf_mirror() + "/api/models?limit=1";
  // When switched off, the mirror reports true without a request, so that flag alone doesn't prove
  // it answered.
  bool mirror_off = s.hf_mirror == "off";
  // Joined, not detached: the call returns when the slowest probe has.
  auto f_hf = std::async(std::launch::async, [&] { return probe_url(hf, opt); });
  auto f_gh = std::async(std::launch::async, [&] { return probe_url(gh, opt); });
  bool mirror_ok = mirror_off ? true : probe_url(mirror, opt);
  NetStatus n;
  n.hf_ok = f_hf.get();
  n.gh_ok = f_gh.get();
  n.mirror_ok = mirror_ok;
  n.checked = true;
  return n;
}

}  // namespace sx
