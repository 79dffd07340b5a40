#pragma once
// What a benchmark step cost: wall time and CPU time of this process and its finished
// children (the FFmpeg runs), the latter steady when the machine is busy; and the median of
// rounds run alternately so compared steps see the same load.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tessaro::bench {

inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}
inline double all_cpu() { return cpu_seconds(RUSAGE_CHILDREN) + cpu_seconds(RUSAGE_SELF); }

struct Cost {
  double wall = 0, cpu = 0;
};
inline Cost cost_of(const std::function<void()>& fn) {
  const double cpu0 = all_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), all_cpu() - cpu0};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tessaro::bench
