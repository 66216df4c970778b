#pragma once
// The timing every benchmark here reports: the best of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace sx::bench {

// The best of `runs` runs, in seconds; -1 when a run failed.
inline double best_of(int runs, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) {
      std::fprintf(stderr, "a run failed\n");
      return -1;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace sx::bench
