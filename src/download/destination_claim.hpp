#pragma once
// The targets a running download call writes: a second call for one of them
// would write into the same partial file.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/downloader.hpp"

namespace sx {

class DestinationClaim {
 public:
  // Nothing when one of the targets is held by another call. A call that has
  // been paused is still letting go: it is waited for up to `wait`.
  static std::optional<DestinationClaim> take(const std::vector<DownloadFile>& files,
                                              const CancelFlag& cancel,
                                              std::chrono::milliseconds wait);
  DestinationClaim(DestinationClaim&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }
  DestinationClaim(const DestinationClaim&) = delete;
  ~DestinationClaim();

 private:
  explicit DestinationClaim(std::set<std::string> k) : keys_(std::move(k)) {}
  std::set<std::string> keys_;
};

}  // namespace sx
