#pragma once
// Shared by the benchmarks that compare two ways of doing the same work on a
// machine other jobs share: the sides run interleaved for a number of rounds
// (A B, then B A, so a slow stretch of the machine falls on both), and the
// figures are each side's median, the ratio of the medians and the spread of
// the per-round ratios.  A side's threads can be pinned to a CPU of their
// own (BENCH_PIN), see `Pinning`.

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/anchor.hpp"

namespace bench {

// One run of one side: its throughput (higher is better) and the CPU
// seconds it used.
struct Sample {
  double mib_s = 0;
  double cpu_seconds = 0;
};

struct Side {
  std::string name;
  // Nothing when the run failed.
  std::function<std::optional<Sample>()> run;
};

// User plus system seconds of this process so far.
inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double load_1m() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Where each of the two peers of a run may place its threads.  Threads a
// thread starts inherit its CPU set, so a peer built while its thread is
// pinned (`pinned`) keeps its workers, and a program it spawns, on that CPU.
//
// BENCH_PIN unset or 0: no pinning (the default: on a machine other jobs
// load, a pinned thread cannot move away from a busy CPU).  BENCH_PIN=1: the
// last two CPUs the process may use, when it may use at least four.
// BENCH_PIN=a,b: CPUs a and b.
class Pinning {
 public:
  static Pinning from_env() {
    Pinning p;
    const char* env = std::getenv("BENCH_PIN");
    if (!env || std::string(env) == "0" || std::string(env).empty()) return p;
    const std::string s(env);
    if (const auto comma = s.find(','); comma != std::string::npos) {
      p.cpus_ = {std::atoi(s.c_str()), std::atoi(s.c_str() + comma + 1)};
      return p;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) allowed.push_back(c);
    if (allowed.size() >= 4) p.cpus_ = {allowed[allowed.size() - 2], allowed[allowed.size() - 1]};
    return p;
  }

  bool on() const { return cpus_.has_value(); }
  std::string describe() const {
    return cpus_ ? "cpus " + std::to_string(cpus_->first) + "," + std::to_string(cpus_->second) : "off";
  }
  // The CPU of peer 0 (the server, the receiver) or peer 1 (the client).
  std::optional<int> cpu(int peer) const {
    if (!cpus_) return std::nullopt;
    return peer == 0 ? cpus_->first : cpus_->second;
  }

 private:
  std::optional<std::pair<int, int>> cpus_;
};

// Calls `f` with the calling thread on `cpu` only (nothing: as it is), then
// gives the thread its CPU set back.
template <class F>
decltype(auto) pinned(std::optional<int> cpu, F&& f) {
  if (!cpu) return f();
  cpu_set_t old, one;
  const bool had = sched_getaffinity(0, sizeof old, &old) == 0;
  CPU_ZERO(&one);
  CPU_SET(*cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "cannot pin to cpu %d\n", *cpu);
  struct Back {
    bool had;
    cpu_set_t* old;
    ~Back() {
      if (had) sched_setaffinity(0, sizeof *old, old);
    }
  } back{had, &old};
  return f();
}

// The samples of every round, side by side (a failed run leaves its round's
// slot empty).
struct Rounds {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<Sample>>> by_side;
  int failures = 0;
  double load_before = 0, load_after = 0;

  std::vector<Sample> ok(std::size_t side) const {
    std::vector<Sample> out;
    for (const auto& s : by_side.at(side))
      if (s) out.push_back(*s);
    return out;
  }
  double median_mib_s(std::size_t side) const {
    std::vector<double> v;
    for (const auto& s : ok(side)) v.push_back(s.mib_s);
    return median(v);
  }
  double median_cpu(std::size_t side) const {
    std::vector<double> v;
    for (const auto& s : ok(side)) v.push_back(s.cpu_seconds);
    return median(v);
  }
  // The per-round ratios a / b of the rounds where both ran: of the
  // throughputs, or (`cpu`) of b's CPU seconds to a's.
  std::vector<double> ratios(std::size_t a, std::size_t b, bool cpu = false) const {
    std::vector<double> out;
    for (std::size_t r = 0; r < by_side.at(a).size(); ++r) {
      const auto& x = by_side[a][r];
      const auto& y = by_side[b][r];
      if (!x || !y) continue;
      if (!cpu && y->mib_s > 0) out.push_back(x->mib_s / y->mib_s);
      if (cpu && x->cpu_seconds > 0) out.push_back(y->cpu_seconds / x->cpu_seconds);
    }
    return out;
  }
};

// Runs every side once per round, forwards in even rounds and backwards in
// odd ones, and prints each run to stderr as it ends.
inline Rounds interleave(int rounds, const std::vector<Side>& sides) {
  Rounds out;
  out.load_before = load_1m();
  for (const auto& s : sides) out.names.push_back(s.name);
  out.by_side.assign(sides.size(), std::vector<std::optional<Sample>>(static_cast<std::size_t>(rounds)));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = r % 2 ? sides.size() - 1 - k : k;
      auto s = sides[i].run();
      if (s)
        std::fprintf(stderr, "round %d %s: %.1f MiB/s, %.2f cpu-s\n", r + 1, sides[i].name.c_str(), s->mib_s,
                     s->cpu_seconds);
      else {
        std::fprintf(stderr, "round %d %s: failed\n", r + 1, sides[i].name.c_str());
        ++out.failures;
      }
      out.by_side[i][static_cast<std::size_t>(r)] = s;
    }
  }
  out.load_after = load_1m();
  return out;
}

// METRIC `name` (the ratio of side a's median throughput to side b's),
// `name`_min and `name`_max (the spread of the per-round ratios), `name`_cpu
// (b's median CPU seconds over a's: above 1 when a does the work with less),
// and a line saying how the figures were taken.  CPU seconds swing less than
// wall-clock time when other jobs load the machine.
inline void ratio_metrics(const Rounds& r, std::size_t a, std::size_t b, const char* name, const Pinning& pin) {
  const std::string n(name);
  const double mb = r.median_mib_s(b);
  if (mb > 0 && r.median_mib_s(a) > 0) metric(name, r.median_mib_s(a) / mb, "x");
  const auto per = r.ratios(a, b);
  if (!per.empty()) {
    const auto [lo, hi] = std::minmax_element(per.begin(), per.end());
    metric((n + "_min").c_str(), *lo, "x");
    metric((n + "_max").c_str(), *hi, "x");
  }
  if (r.median_cpu(a) > 0 && r.median_cpu(b) > 0) metric((n + "_cpu").c_str(), r.median_cpu(b) / r.median_cpu(a), "x");
  const auto per_cpu = r.ratios(a, b, true);
  const auto spread = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("-");
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f (%.3f .. %.3f)", median(v), *lo, *hi);
    return std::string(buf);
  };
  std::printf("# %s: %zu rounds with both sides (%s then reversed), per-round ratios %s, of CPU %s, pinning %s, "
              "load %.2f -> %.2f, %d failed runs\n",
              name, per.size(), (r.names.at(a) + "," + r.names.at(b)).c_str(), spread(per).c_str(),
              spread(per_cpu).c_str(), pin.describe().c_str(), r.load_before, r.load_after, r.failures);
}

// The rounds from BENCH_ROUNDS, else `fallback`.
inline int rounds_from_env(int fallback) {
  const char* env = std::getenv("BENCH_ROUNDS");
  const int n = env ? std::atoi(env) : fallback;
  return n > 0 ? n : fallback;
}

}  // namespace bench
