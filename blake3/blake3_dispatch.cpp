// Run-time choice of the compression back end from the processor's features.

#include <atomic>

#include "blake3/blake3_impl.hpp"

namespace blake3::detail {
namespace {

// Probes the processor once, lists the usable compression back ends from narrowest to widest, and
// keeps one atomic pointer to the current entry. That pointer starts at the widest and use_backend
// can move it by name. The list is a function-local static, so pointers into it stay valid.
struct Backends {
  Backend list[4];
  std::size_t count = 0;

  Backends() {
    list[count++] = {"portable", 1, hash_many_portable, compress_in_place_portable, compress_xof_portable};
#if defined(BLAKE3_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) list[count++] = {"sse41", 4, hash_many_sse41, compress_in_place_sse41, compress_xof_sse41};
    // Only hash_many is 8-way here; single blocks reuse the SSE4.1 routines, hence both feature
    // tests.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1")) list[count++] = {"avx2", 8, hash_many_avx2, compress_in_place_sse41, compress_xof_sse41};
    // The 16-way path falls back to the 8- and 4-way ones for its remainder.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1"))
      list[count++] = {"avx512", 16, hash_many_avx512, compress_in_place_avx512, compress_xof_avx512};
#endif
  }
};

const Backends& backends() {
  static const Backends b;
  return b;
}

std::atomic<const Backend*>& active() {
  // Portable is always listed, so count - 1 cannot underflow; with three entries it picks index 2,
  // "avx2".
  static std::atomic<const Backend*> a{&backends().list[backends().count - 1]};
  return a;
}

}  // namespace

std::span<const Backend> available_backends() {
  const Backends& b = backends();
  return {b.list, b.count};
}

// Relaxed order is enough because the entries are const and fully built before active() returns.
const Backend& active_backend() { return *active().load(std::memory_order_relaxed); }

// A name not in the list returns false and leaves the current choice unchanged.
bool use_backend(std::string_view name) {
  for (const Backend& b : available_backends()) {
    if (b.name == name) {
      active().store(&b, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace blake3::detail

namespace blake3 {
std::string_view implementation_name() { return detail::active_backend().name; }
}  // namespace blake3
