#pragma once

namespace sx {

// Cached reachability of HuggingFace, GitHub and the mirror.
struct NetStatus {
  bool hf_ok = true;
  bool gh_ok = true;
  bool mirror_ok = true;
  bool checked = false;
  bool operator==(const NetStatus&) const = default;
};

}  // namespace sx
