// Timing helpers of the service benches: milliseconds since a moment, a run of timed calls and
// its median and 99th percentile.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace mwk::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Spread {
  double p50, p99;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline std::vector<double> timed(int n, const std::function<void()>& body) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    body();
    out.push_back(ms_since(t0));
  }
  return out;
}

}  // namespace mwk::bench
